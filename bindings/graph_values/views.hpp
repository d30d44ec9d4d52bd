// Python views of the state, context and input of one node call.
//
// A view refers to engine records owned by the executor for the duration of
// one call. Every view of a call shares one scope, which the code that made
// the views closes before the call returns; a view used after that raises
// RuntimeError instead of reading freed memory.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "tarnel/graph/node.hpp"
#include "tarnel/graph/state.hpp"

namespace tarnel::pybind {

namespace py = pybind11;

// Opened by the maker of a call's views, closed when the call returns. Read
// and written with the interpreter lock held only.
struct ViewScope {
  bool open = true;
};

// A scope closed when this guard goes (with the interpreter lock held).
class view_scope_guard {
 public:
  view_scope_guard() : scope_(std::make_shared<ViewScope>()) {}
  ~view_scope_guard() { scope_->open = false; }
  view_scope_guard(const view_scope_guard&) = delete;
  view_scope_guard& operator=(const view_scope_guard&) = delete;
  const std::shared_ptr<ViewScope>& scope() const noexcept { return scope_; }

 private:
  std::shared_ptr<ViewScope> scope_;
};

// A GraphState view valid while `scope` is open (conditions use it too).
py::object make_graph_state_view(const tarnel::graph::GraphState& state, std::shared_ptr<ViewScope> scope);
// A NodeInput view over `input`, valid while `scope` is open.
py::object make_node_input_view(const tarnel::graph::NodeInput& input, std::shared_ptr<ViewScope> scope);

void register_graph_state(py::module_& m);  // GraphState
void register_run_context(py::module_& m);  // RunContext
void register_node_input(py::module_& m);   // NodeInput

}  // namespace tarnel::pybind
