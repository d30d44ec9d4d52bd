// NodeResult and CancelToken.
#include "bindings/common/prelude.hpp"
#include "bindings/graph_values/node_area.hpp"

#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/values/node_result.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::CancelToken;
using tarnel::graph::ChannelWrite;
using tarnel::graph::Command;
using tarnel::graph::NodeResult;
using tarnel::graph::Send;
using ChannelWriteList = tarnel::stable_vector<ChannelWrite>;
using SendList = tarnel::stable_vector<Send>;

// None means no Command. Any other value is cast and copied into the optional.
std::optional<Command> command_from(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return value.cast<Command>();  // cast error (RuntimeError) for anything else
}

}  // namespace

void register_node_result(py::module_& m) {
  py::class_<NodeResult, std::shared_ptr<NodeResult>> cl(
      m, "NodeResult",
      "Full node return shape: writes + optional Command (routing override) + optional Sends (dynamic fan-out). "
      "Construct one explicitly when emitting Command/Send; for writes-only nodes, just return a list of "
      "ChannelWrite from run(input).");
  // writes and sends are copied into the new result, and command goes through command_from, so
  // None leaves it empty.
  cl.def(py::init([](const ChannelWriteList& writes, py::object command, const SendList& sends) {
           auto r = std::make_shared<NodeResult>();
           r->command = command_from(command);
           r->writes = writes;
           r->sends = sends;
           return r;
         }),
         py::arg("writes") = ChannelWriteList(), py::arg("command") = py::none(), py::arg("sends") = SendList());
  // Reading writes gives a live view that shares the NodeResult. Assigning copies the new list in.
  cl.def_property(
      "writes", [](const std::shared_ptr<NodeResult>& self) { return live_list_view(self, &NodeResult::writes); },
      [](NodeResult& self, const ChannelWriteList& writes) { self.writes = writes; });
  // The getter returns a fresh copy on each access. After c = r.command; c.goto_node = "x", r is
  // unchanged until r.command = c is assigned.
  cl.def_property(
      "command",
      [](const NodeResult& self) -> py::object {
        if (!self.command) return py::none();
        return py::cast(std::make_shared<Command>(*self.command));
      },
      [](NodeResult& self, py::object value) { self.command = command_from(value); });
  cl.def_property(
      "sends", [](const std::shared_ptr<NodeResult>& self) { return live_list_view(self, &NodeResult::sends); },
      [](NodeResult& self, const SendList& sends) { self.sends = sends; });
}

// A shared_ptr holder lets one token be shared by Python callers and the engine's run.
void register_cancel_token(py::module_& m) {
  py::class_<CancelToken, std::shared_ptr<CancelToken>>(
      m, "CancelToken",
      "Cooperative cancel handle for an in-flight run. Callers may attach one to ``RunConfig.cancel_token``; nodes "
      "read ``input.ctx.cancel_token`` and pass it as ``request.cancel_token`` to a typed provider request or poll "
      "``is_cancelled()`` for their own loops.")
      .def(py::init<>())
      .def("is_cancelled", &CancelToken::is_cancelled, "Lock-free polling read of the cancel flag.")
      .def("cancel", &CancelToken::cancel, "Request cancellation. Thread-safe, idempotent.");
}

}  // namespace tarnel::pybind
