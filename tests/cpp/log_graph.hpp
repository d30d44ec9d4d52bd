// A small compiled graph for checkpoint tests: __start__ -> a -> b ->
// __end__, channels "log" (append) and "route" (overwrite). Each node
// appends its name to "log" unless given a body of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tarnel/graph/engine.hpp"

namespace log_graph {

using Body = std::function<void(const tarnel::graph::NodeInput&)>;

class LogNode : public tarnel::graph::GraphNode {
 public:
  LogNode(std::string name, Body before) : name_(std::move(name)), before_(std::move(before)) {}
  asio::awaitable<tarnel::graph::NodeResult> run(tarnel::graph::NodeInput input) override {
    if (before_) before_(input);
    tarnel::graph::NodeResult r;
    r.writes.push_back(
        tarnel::graph::ChannelWrite{"log", tarnel::json(name_), tarnel::graph::ChannelWrite::Mode::REDUCE, nullptr});
    co_return r;
  }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  Body before_;
};

inline tarnel::json append_reducer(const tarnel::json& cur, const tarnel::json& upd) {
  tarnel::json out = cur.is_array() ? cur : tarnel::json::array();
  if (upd.is_array()) {
    for (const auto& x : upd) out.push_back(x);
  } else {
    out.push_back(upd);
  }
  return out;
}

// `before_b` runs at the start of node b (to block or interrupt it).
inline std::unique_ptr<tarnel::graph::GraphEngine> make_engine(std::shared_ptr<tarnel::graph::CheckpointStore> store,
                                                               Body before_b = nullptr) {
  tarnel::graph::Topology g;
  g.name = "log";
  g.channels.push_back({"log", "append", append_reducer, tarnel::json::array()});
  g.channels.push_back({"route", "overwrite", nullptr, tarnel::json("")});
  g.nodes.push_back({"a", "log", tarnel::json::object(), std::nullopt, std::make_shared<LogNode>("a", nullptr)});
  g.nodes.push_back({"b", "log", tarnel::json::object(), std::nullopt, std::make_shared<LogNode>("b", before_b)});
  g.edges.push_back({"__start__", "a"});
  g.edges.push_back({"a", "b"});
  g.edges.push_back({"b", "__end__"});
  auto t = std::make_shared<tarnel::graph::Topology>(std::move(g));
  t->build_indexes();
  return std::make_unique<tarnel::graph::GraphEngine>(std::move(t), std::move(store));
}

inline tarnel::graph::RunConfig config(const std::string& thread) {
  tarnel::graph::RunConfig c;
  c.thread_id = thread;
  return c;
}

}  // namespace log_graph
