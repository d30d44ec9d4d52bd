// The tool gate: ToolGateContext, ToolDecision and python_tool_gate, the
// engine gate that calls a Python function. Also the describer that gives a
// failed Python tool call its message text.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bindings/common/prelude.hpp"
#include "bindings/common/python_refs.hpp"
#include "bindings/common/python_result.hpp"
#include "bindings/graph/tool_area.hpp"

#include "tarnel/graph/engine.hpp"
#include "tarnel/tools/tool.hpp"
#include "tarnel/tools/tool_gate.hpp"
#include "tarnel/tools/tool_policy.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::ToolCall;
using tarnel::ToolDecision;
using tarnel::ToolGateContext;

// Passed to cast_python_result together with the label "the tool gate" when the gate's return
// value is read as a ToolDecision.
constexpr const char* kGateAnswers =
    "a gate is a plain function that answers each call with ToolDecision.allow(), ToolDecision.deny(reason) or "
    "ToolDecision.interrupt(reason)";

// One consultation: copies of the call and the context go to the gate under
// the interpreter lock; its verdict comes back as an engine record.
asio::awaitable<ToolDecision> consult_python_gate(py_holder gate, ToolCall call, ToolGateContext context) {
  // The decision lives outside the locked block so the interpreter lock is released, and the
  // temporary Python objects are destroyed while it is still held, before the coroutine returns.
  ToolDecision decision;
  {
    callback_gil gil;
    // Casting an rvalue moves the call and the context into new Python objects, so the gate gets
    // its own objects and no references into engine state.
    py::object py_call = py::cast(std::move(call));
    py::object py_context = py::cast(std::move(context));
    py::object verdict = call_python(*gate, {py_call, py_context});
    decision = cast_python_result<ToolDecision>(verdict, "the tool gate", kGateAnswers);
  }
  co_return decision;
}

tarnel::ToolGate python_tool_gate(py_holder gate) {
  // Each invocation passes its own copy of the holder into the coroutine, whose by-value
  // parameters live in its frame, so the awaitable does not depend on the lambda that started it.
  return [gate = std::move(gate)](ToolCall call, ToolGateContext context) {
    return consult_python_gate(gate, std::move(call), std::move(context));
  };
}

// str() of a Python error raised by a tool; other errors keep what().
std::optional<std::string> describe_python_error(const std::exception_ptr& error) {
  // Rethrowing is how the stored exception's dynamic type is tested, one catch clause per kind.
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    // Never left to e.what(): it takes the lock through a guard that cannot
    // survive the interpreter ending the thread.
    if (interpreter_finalizing()) return "Python error (not described: the interpreter is exiting)";
    // The lock is taken only after the finalizing check; building str() of the exception value
    // needs it.
    gil_acquire gil;
    try {
      // The text is whatever str() of the raised exception gives, e.g. a ValueError("bad id")
      // yields "bad id".
      return py::str(e.value()).cast<std::string>();
    } catch (py::error_already_set&) {
      // If str() itself raises, or its result cannot become a std::string, nullopt leaves the
      // message to the caller's default instead of letting a second error escape.
      return std::nullopt;
    } catch (py::cast_error&) {
      return std::nullopt;
    }
  } catch (...) {
    // Exceptions that are not Python errors also give nullopt.
    return std::nullopt;
  }
}

constexpr const char* kResumeValueDoc =
    "The human's answer from engine.resume(). None until someone has actually answered, which is how a gate tells "
    "\"nobody has been asked yet\" from \"the answer was no\", and so avoids interrupting forever.";
constexpr const char* kAllowDoc =
    "Run the tool. Passing a dict rewrites the tool's arguments: that is how ambient values (tenant, thread, "
    "credentials) are injected without every tool having to know about them.";
constexpr const char* kDenyDoc =
    "Do not run the tool. The reason goes back to the model as the tool's result, so it can react instead of asking "
    "for the same tool again on the next turn.";
constexpr const char* kInterruptDoc =
    "Do not run the tool, and pause the whole run for a human. The payload surfaces at RunResult.interrupt_value "
    "under the key \"value\" for rendering a prompt; answer with engine.resume(thread_id, ...), and the gate reads "
    "the answer back on ToolGateContext.resume_value.";
constexpr const char* kSetToolGateDoc =
    "Intercept every tool call before it runs.\n\n"
    "gate(call, gctx) -> ToolDecision is consulted for every call in a batch before any tool runs, so an Interrupt "
    "has no side effects to undo and the resumed node cannot double-apply a sibling's effects. The gate lives on the "
    "engine rather than on RunConfig because resume() builds its own RunConfig: a per-run gate would vanish the "
    "moment a human answered the very prompt it raised, and the dangerous tool would run unchecked. Set it once and "
    "it holds for every run and resume; pass None to remove it.";

}  // namespace

void register_tool_gate(py::module_& m) {
  // The describer is installed process-wide each time this registration runs, before any tool can
  // fail.
  tarnel::set_tool_error_describer(&describe_python_error);

  py::class_<ToolGateContext, std::shared_ptr<ToolGateContext>>(m, "ToolGateContext",
                                                                "What a tool gate is told about the run it is gating.")
      .def_property_readonly(
          "resume_value",
          [](const ToolGateContext& c) -> py::object {
            // An absent resume_value reads as None rather than as a converted json value.
            return c.resume_value ? json_to_py(*c.resume_value) : py::none();
          },
          kResumeValueDoc)
      .def_property_readonly("thread_id", [](const ToolGateContext& c) { return c.thread_id; })
      .def_property_readonly("step", [](const ToolGateContext& c) { return c.step; });

  // The Kind enum is registered inside the ToolDecision scope, so Python reaches it as
  // ToolDecision.Kind.
  py::class_<ToolDecision, std::shared_ptr<ToolDecision>> decision(
      m, "ToolDecision",
      "A gate's verdict on one tool call: Allow (optionally with rewritten arguments), Deny (the model is told why), "
      "or Interrupt (pause and ask a human).");
  py::enum_<ToolDecision::Kind>(decision, "Kind")
      .value("Allow", ToolDecision::Kind::Allow)
      .value("Deny", ToolDecision::Kind::Deny)
      .value("Interrupt", ToolDecision::Kind::Interrupt);
  // No constructor is bound, so the three static factories are the only way Python can build a
  // decision; kind and reason are read-only afterwards.
  decision.def_property_readonly("kind", [](const ToolDecision& d) { return d.kind; })
      .def_property_readonly("reason", [](const ToolDecision& d) { return d.reason; })
      .def_static(
          "allow",
          [](py::object args) {
            ToolDecision d;
            d.kind = ToolDecision::Kind::Allow;
            // None leaves args unset, which is not the same as passing an empty dict: an empty
            // dict is converted and stored as the new arguments.
            if (!args.is_none()) d.args = py_to_json(args);
            return d;
          },
          py::arg("args") = py::none(), kAllowDoc)
      .def_static(
          "deny",
          [](std::string reason) {
            ToolDecision d;
            d.kind = ToolDecision::Kind::Deny;
            d.reason = std::move(reason);
            return d;
          },
          py::arg("reason"), kDenyDoc)
      .def_static(
          "interrupt",
          [](std::string reason, py::object payload) {
            ToolDecision d;
            d.kind = ToolDecision::Kind::Interrupt;
            d.reason = std::move(reason);
            // As with allow, None leaves payload unset rather than storing a json null.
            if (!payload.is_none()) d.payload = py_to_json(payload);
            return d;
          },
          py::arg("reason"), py::arg("payload") = py::none(), kInterruptDoc);
}

void def_engine_tool_methods(GraphEngineClass& cls) {
  cls.def(
      "set_tool_gate",
      [](const std::shared_ptr<tarnel::graph::GraphEngine>& engine, py::object gate) {
        // None installs an empty ToolGate, which removes any gate set before.
        if (gate.is_none()) {
          engine->set_tool_gate(tarnel::ToolGate());
          return;
        }
        held_by owned(engine);
        // The Python callable is stored through hold_py and wrapped by python_tool_gate, so each
        // consultation calls it under the interpreter lock.
        engine->set_tool_gate(python_tool_gate(hold_py(gate)));
      },
      py::arg("gate"), kSetToolGateDoc);
  cls.def("set_tool_execution_controller", &tarnel::graph::GraphEngine::set_tool_execution_controller,
          py::arg("controller"),
          "Install the host-owned tool execution controller. Its policies survive run() and resume(); configure before "
          "concurrent use. Pass None to restore the conservative process-default policy.");
}

}  // namespace tarnel::pybind
