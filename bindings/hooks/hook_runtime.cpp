// The hook runtime over Python callables: one target per target id, their
// contracts, and the backend that calls the callable under the interpreter
// lock on the runtime's hook threads.
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_refs.hpp"
#include "bindings/common/python_errors.hpp"
#include "bindings/common/strict_sequence.hpp"
#include "bindings/hooks/hooks_area.hpp"

#include <limits>
#include <map>

#include "tarnel/hooks/runtime.hpp"
#include "tarnel/support/shutdown.hpp"

namespace tarnel::pybind {

namespace {

// A Tool that only names a hook target. Contracts point at it for its name and definition, while
// calls of the target go through the execution backend.
class PythonHookTarget : public tarnel::Tool {
 public:
  explicit PythonHookTarget(std::string target_id) : target_id_(std::move(target_id)) {}
  tarnel::ChatTool get_definition() const override {
    tarnel::ChatTool tool;
    tool.name = target_id_;
    tool.description = "Python lifecycle Hook target";
    tool.parameters = tarnel::json{{"type", "object"}};
    return tool;
  }
  std::string execute(const tarnel::json&) override {
    throw std::logic_error("Python Hook targets execute only through HookExecutionBackend");
  }
  std::string get_name() const override { return target_id_; }

 private:
  std::string target_id_;
};

// Member order matters: the runtime goes first, so nothing that can still
// look a target up outlives it.
struct PythonHookRuntimeOwner {
  std::vector<std::unique_ptr<PythonHookTarget>> targets;
  std::shared_ptr<tarnel::HookRuntime> runtime;
};

using ContractMap = std::map<std::string, tarnel::HookTargetContract, std::less<>>;

// Calls the target's callable; every Python error becomes the receipt's text.
tarnel::HookExecutionReceiptData call_python_hook(const py_holder& callbacks, const tarnel::HookInvocation& inv,
                                                  const tarnel::RuntimeEvent& event, std::uint32_t attempt) {
  // Stays empty when the callable returned without a Python error. Its return value is ignored.
  std::optional<std::string> error;
  try {
    // The inner handler reads a Python error's text while the lock is still held. The outer one
    // turns an InterpreterShutdown raised in this block into the receipt's error instead of
    // letting it escape.
    callback_gil gil;
    try {
      // The callable is looked up by target id at each call. A lookup or call that raises fails
      // the receipt.
      py::object fn = held_object(callbacks)[py::str(inv.target_id)];
      py::object input = json_to_py(inv.input), type = py::str(event.type), data = json_to_py(event.data);
      // Called as fn(input, event_type, event_data), with the invocation input and the event data
      // converted from JSON.
      call_python(fn, {input, type, data});
    } catch (py::error_already_set& e) {
      error = e.what();
    }
  } catch (const tarnel::support::InterpreterShutdown& e) {
    error = e.what();
  }
  // On success the text is "python hook completed" and the last field is empty. On failure both
  // carry the Python error's text.
  std::string text = error.value_or("python hook completed");
  return {inv.invocation_id, attempt,   error ? tarnel::HookExecutionState::Failed : tarnel::HookExecutionState::Succeeded,
          inv.invocation_id, true,      !error,
          text,              error.value_or("")};
}

asio::awaitable<tarnel::HookExecutionAttempt> python_hook_attempt(py_holder callbacks, tarnel::HookInvocation inv,
                                                                  tarnel::RuntimeEvent event, std::uint32_t attempt,
                                                                  tarnel::ToolExecutionContext) {
  // There is no suspension before co_return, so the Python call holds the thread that awaits this
  // attempt for as long as it runs.
  auto data = call_python_hook(callbacks, inv, event, attempt);
  co_return tarnel::HookExecutionAttempt{tarnel::HookExecutionReceipt::create(std::move(data)), {}};
}

std::chrono::milliseconds checked_timeout(std::uint64_t timeout_ms) {
  // Zero is refused, and so is any value above the int64 maximum. For example, the default 30000
  // gives 30 seconds.
  if (timeout_ms == 0) throw std::invalid_argument("Hook timeout_ms must be positive");
  if (timeout_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw std::invalid_argument("Hook timeout_ms is out of range");
  return std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

std::shared_ptr<tarnel::HookRuntime> create_hook_runtime(Sequence<tarnel::HookDefinition> given,
                                                         py::dict callbacks, std::uint64_t timeout_ms) {
  const std::vector<tarnel::HookDefinition> definitions = std::move(given.items);
  auto timeout = checked_timeout(timeout_ms);
  auto owner = std::make_shared<PythonHookRuntimeOwner>();
  auto contracts = std::make_shared<ContractMap>();
  std::map<std::string, std::set<std::string>> capabilities;
  std::map<std::string, tarnel::ToolEffectClass> effects;
  for (const auto& definition : definitions) {
    const auto& d = definition.data();
    // Every definition must have a callback, and this is checked before anything is built. Extra
    // callbacks with no definition are allowed.
    if (!callbacks.contains(py::str(d.target_id)))
      throw std::invalid_argument("Missing Python Hook callback for target: " + d.target_id);
    // Definitions that share a target id are merged. The target's capabilities are their union,
    // and its effect is the greatest of their effect values.
    capabilities[d.target_id].insert(d.required_capabilities.begin(), d.required_capabilities.end());
    auto& effect = effects[d.target_id];  // Unknown (0) for a new target
    effect = std::max(effect, d.effect);
  }
  // Makes one PythonHookTarget per distinct target id, in sorted id order. Contracts keep raw
  // pointers to them, which stay valid because the owner outlives every holder of the runtime.
  for (const auto& [target_id, caps] : capabilities) {
    owner->targets.push_back(std::make_unique<PythonHookTarget>(target_id));
    (*contracts)[target_id] = tarnel::HookTargetContract{owner->targets.back().get(), caps, effects[target_id]};
  }
  // The lookup owns a share of the contract map, so the map lives as long as the registry keeps
  // the lookup.
  auto lookup = [contracts](std::string_view id) -> std::optional<tarnel::HookTargetContract> {
    auto it = contracts->find(id);
    if (it == contracts->end()) return std::nullopt;
    return it->second;
  };
  auto registry = std::make_shared<tarnel::HookRegistry>(lookup, std::set<std::string>{});
  // Admission comes after every contract exists, so each definition's target is found.
  for (const auto& definition : definitions) registry->admit(definition);
  held_by owned;
  py_holder held = hold_py(callbacks);
  // Every attempt of every target goes through this one backend, which carries its own share of
  // the callbacks holder.
  tarnel::HookExecutionBackend backend = [held](const tarnel::HookInvocation& inv, const tarnel::RuntimeEvent& event,
                                                std::uint32_t attempt, tarnel::ToolExecutionContext context) {
    return python_hook_attempt(held, inv, event, attempt, std::move(context));
  };
  auto journal = std::make_shared<tarnel::InMemoryHookJournal>();
  auto runner = std::make_shared<tarnel::MandatoryHookRunner>(journal, registry, std::move(backend),
                                                              tarnel::HookArtifactFunction{}, "hook-backend-runner");
  owner->runtime = std::make_shared<tarnel::HookRuntime>(std::move(runner), timeout);
  // Every holder of the runtime keeps the whole owner alive; the runtime's
  // Python object owns the callbacks (python_refs.hpp).
  std::shared_ptr<tarnel::HookRuntime> runtime(owner, owner->runtime.get());
  owned.adopt(runtime);
  return runtime;
}

// Created once per process and never released.
PyObject* blocked_type = nullptr;

void translate_hook_boundary_blocked(std::exception_ptr pointer) {
  try {
    std::rethrow_exception(pointer);
  } catch (const tarnel::HookBoundaryBlocked& error) {
    // Raised in Python as the module's HookBoundaryBlocked with the error's message. Any other
    // exception leaves this translator and goes on to the next one.
    set_python_error(blocked_type, error.message());
  }
}

}  // namespace

void register_hook_runtime(py::module_& m) {
  py::class_<tarnel::HookRuntime, std::shared_ptr<tarnel::HookRuntime>>(m, "HookRuntime", collected());
  // The type is made and stored before the translator is registered, so the translator never reads
  // a null blocked_type.
  blocked_type = new_exception_type(dotted_name_in(m, "HookBoundaryBlocked"), PyExc_Exception).release().ptr();
  m.add_object("HookBoundaryBlocked", py::handle(blocked_type));
  py::register_exception_translator(&translate_hook_boundary_blocked);
  m.def("create_hook_runtime", &create_hook_runtime, py::arg("definitions"), py::arg("callbacks"),
        py::arg("timeout_ms") = 30000, "Create a mandatory lifecycle Hook runtime backed by Python callbacks.");
}

}  // namespace tarnel::pybind
