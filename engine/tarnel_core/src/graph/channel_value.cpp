#include "tarnel/graph/channel_value.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnel::graph {

// A plain value, or a chain with its JSON form made on demand. The JSON form
// lives here, not in the chunk, so later values never keep it alive.
struct ChannelValue::Rep {
  json plain;
  std::shared_ptr<const Chunk> tail;
  mutable std::once_flag joined_once;
  mutable json joined;

  explicit Rep(json v) : plain(std::move(v)) {}
  explicit Rep(std::shared_ptr<const Chunk> t) : tail(std::move(t)) {}

  const json& value() const {
    if (!tail) return plain;
    std::call_once(joined_once, [this] { joined = join(); });
    return joined;
  }

  json join() const {
    json out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    items.reserve(tail->size);
    chain_for_each(tail.get(), [&](const json& item) { items.push_back(item); });
    return out;
  }
};

namespace {

std::vector<json> items_of(const json& incoming) {
  if (!incoming.is_array()) return {incoming};
  return std::vector<json>(incoming.begin(), incoming.end());
}

}  // namespace

ChannelValue::ChannelValue() : ChannelValue(json()) {}

ChannelValue::ChannelValue(json value) : rep_(std::make_shared<const Rep>(std::move(value))) {}

ChannelValue::ChannelValue(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

const json& ChannelValue::get() const { return rep_->value(); }

ChannelValue ChannelValue::appended(const json& incoming) const {
  std::shared_ptr<const Chunk> base = rep_->tail;
  if (!base) {
    const json& current = rep_->plain;
    if (!current.is_null() && !current.is_array())
      throw std::runtime_error(std::string("reducer 'append' needs an array as the channel's current value, got ") +
                               current.type_name());
    // A plain list (a default, a checkpoint, an overwrite) becomes the
    // chain's first chunk once; appends after it share it.
    if (current.is_array() && !current.empty()) base = chain_append<json>(nullptr, items_of(current));
  }
  return ChannelValue(std::make_shared<const Rep>(chain_append(std::move(base), items_of(incoming))));
}

bool ChannelValue::is_empty_or_null() const {
  if (rep_->tail) return rep_->tail->size == 0;
  return rep_->plain.is_null() || (rep_->plain.is_array() && rep_->plain.empty());
}

const json* ChannelValue::find_last(const std::function<bool(const json&)>& match) const {
  if (rep_->tail) return chain_find_last(rep_->tail.get(), match);
  return find_last_item(rep_->plain, match);
}

const json* find_last_item(const json& list, const std::function<bool(const json&)>& match) {
  if (!list.is_array()) return nullptr;
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (match(*it)) return &*it;
  return nullptr;
}

}  // namespace tarnel::graph
