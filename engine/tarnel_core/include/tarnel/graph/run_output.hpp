// What a run returns as its final state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/values/channel_value.hpp"
#include "tarnel/json.hpp"

namespace tarnel::graph {

// The run's final channels as JSON: {"channels": {name: {"value", "version"}},
// "global_version", "_tarnel": {"safe_point", "max_steps_exhausted"}}.
// A run keeps the values it ended with and the JSON is made on first read
// (thread-safe), because most runs are read through a few keys or not at all.
class RunOutput {
 public:
  struct Channel {
    std::string name;
    ChannelValue value;
    std::uint64_t version = 0;
  };

  RunOutput();
  // Records made from JSON (nested runs, tests) keep it as it is.
  RunOutput(json value);  // NOLINT(google-explicit-constructor)
  RunOutput(std::vector<Channel> channels, bool safe_point, bool exhausted);

  const json& get() const;
  operator const json&() const { return get(); }  // NOLINT(google-explicit-constructor)
  template <class K>
  const json& operator[](K&& key) const {
    return get()[std::forward<K>(key)];
  }
  template <class K>
  bool contains(K&& key) const {
    return get().contains(std::forward<K>(key));
  }
  template <class K, class T>
  auto value(K&& key, T&& fallback) const {
    return get().value(std::forward<K>(key), std::forward<T>(fallback));
  }
  bool is_object() const { return get().is_object(); }

 private:
  struct State {
    std::vector<Channel> channels;
    bool safe_point = false;
    bool exhausted = false;
    bool lazy = false;  // false: `value` was given
    std::once_flag made;
    json value;
  };
  // Shared so a result stays cheap to move and copy; never changed after the
  // JSON is made.
  std::shared_ptr<State> state_;
};

}  // namespace tarnel::graph
