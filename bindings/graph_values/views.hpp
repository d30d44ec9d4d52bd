// Python views of the state, context and input of one node call.
//
// A view refers to engine records owned by the executor for the duration of
// one call. Every view of a call shares one scope, which the code that made
// the views closes before the call returns; a view used after that raises
// RuntimeError instead of reading freed memory.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/common/py_holder.hpp"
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

struct NodeInputView;

// The NodeInput views of one node's calls. Making a bound instance (and its
// GraphState) and dropping it again costs more than a short node body, so a
// view that nothing kept after its call (no other reference, no weak
// reference) is pointed at the next call instead. A view that was kept stays
// closed and the next call gets a new one. Used with the interpreter lock
// held only; the spare view is dropped under the lock.
class NodeInputViews {
 public:
  struct View {
    py::object object;
    NodeInputView* record;  // inside `object`, owned by it
  };
  NodeInputViews();  // requires the interpreter lock
  // A view of `input`, valid while `scope` is open.
  View take(const tarnel::graph::NodeInput& input, std::shared_ptr<ViewScope> scope);
  // Ends the caller's use of a view from take(); kept when nothing else holds it.
  void give_back(View view);

 private:
  py_holder spare_;              // None or a view nothing else holds
  NodeInputView* spare_view_ = nullptr;  // the record inside spare_, owned by it
};

// A GraphState view valid while `scope` is open (conditions use it too).
py::object make_graph_state_view(const tarnel::graph::GraphState& state, std::shared_ptr<ViewScope> scope);

void register_graph_state(py::module_& m);  // GraphState
void register_run_context(py::module_& m);  // RunContext
void register_node_input(py::module_& m);   // NodeInput

}  // namespace tarnel::pybind
