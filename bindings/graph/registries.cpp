// The reducer, condition and graph registries, with Python callables as
// reducers and conditions, and export_schema.
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_refs.hpp"
#include "bindings/common/python_result.hpp"
#include "bindings/graph_values/views.hpp"
#include "bindings/graph/graph_area.hpp"
#include "bindings/graph_values/node_area.hpp"
#include "bindings/graph_values/python_slots.hpp"

#include "tarnel/graph/registry.hpp"
#include "tarnel/graph/state.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::graph::Condition;
using tarnel::graph::ConditionRegistry;
using tarnel::graph::GraphRegistry;
using tarnel::graph::GraphState;
using tarnel::graph::NodeFactory;
using tarnel::graph::Reducer;
using tarnel::graph::ReducerRegistry;

// Binds the reducer, condition and graph registries and export_schema. Python reducers and
// conditions become native callables in two ways. Process-wide ones are kept by name in the
// module's _python_reducers and _python_conditions dicts and fetched at each call, while ones
// registered on a GraphRegistry capture the callable itself. Each slot calls Python under the
// interpreter lock. A reducer gets decoded current and incoming values and returns a value to
// encode, and a condition gets a state view and must return a route key string. The static
// register methods write the dict entry first and then wire the native slot.
constexpr SlotKind kReducerSlot{"_python_reducers", "reducer", "ReducerRegistry", "reducer", "reducer"};
constexpr SlotKind kConditionSlot{"_python_conditions", "condition", "ConditionRegistry", "condition", "condition"};

// Decodes both JSON values into Python, calls fn(current, incoming) and encodes what it returns
// back into JSON.
json call_reducer(py::handle fn, const json& current, const json& incoming) {
  py::object py_incoming = json_to_py(incoming);
  py::object py_current = json_to_py(current);
  return py_to_json(call_python(fn, {py_current, py_incoming}));
}

// The state view is made with the guard's scope, which lives until this function returns; the
// callable's result must cast to std::string, the route key.
std::string call_condition(py::handle fn, const std::string& name, const GraphState& state) {
  view_scope_guard scope;
  py::object view = make_graph_state_view(state, scope.scope());
  return cast_python_result<std::string>(call_python(fn, {view}), "condition '" + name + "'",
                                         "a condition returns the key of one of its edge's routes");
}

// Process-wide slots hold only the name, so replacing or deleting the
// dictionary entry takes effect at the next call.
Reducer global_reducer_slot(std::string name) {
  // Because only the name is captured, the callable is fetched at every call:
  // register_reducer('sum', f) followed later by register_reducer('sum', g) makes this same slot
  // call g from then on.
  return [name = std::move(name)](const json& current, const json& incoming) {
    callback_gil gil;
    return call_reducer(registered_callable(kReducerSlot, name), current, incoming);
  };
}

Condition global_condition_slot(std::string name) {
  // The second argument is ignored; only the state reaches the Python callable.
  return [name = std::move(name)](const GraphState& state, const json&) {
    callback_gil gil;
    return call_condition(registered_callable(kConditionSlot, name), name, state);
  };
}

// Scoped slots hold the callable itself; copies share one GIL-safe holder.
Reducer scoped_reducer_slot(const py::function& fn) {
  py_holder held = make_gil_safe(fn);
  // The slot consults no dictionary, so later changes to the module-level dicts never reach it.
  return [held](const json& current, const json& incoming) {
    callback_gil gil;
    return call_reducer(*held, current, incoming);
  };
}

Condition scoped_condition_slot(std::string name, const py::function& fn) {
  py_holder held = make_gil_safe(fn);
  // The name is kept only for the label call_condition attaches to a bad result.
  return [name = std::move(name), held](const GraphState& state, const json&) {
    callback_gil gil;
    return call_condition(*held, name, state);
  };
}

constexpr const char* kReducerRegistryDoc =
    "Singleton registry mapping reducer names to merge functions.\n"
    "\n"
    "Built-in reducers are \"overwrite\" and \"append\"; register custom Python reducers with\n"
    "register_reducer(). The callable is invoked as fn(current, incoming) and returns the merged\n"
    "value; current and incoming are Python objects (dict, list or scalar) decoded from the\n"
    "channel JSON.";

constexpr const char* kRegisterReducerDoc =
    "Register a Python callable as a reducer.\n"
    "\n"
    "The callable is invoked as reducer(current, incoming), both decoded from JSON into Python\n"
    "objects, and must return a JSON-serialisable result. Re-registering an existing name\n"
    "replaces the previous reducer.\n"
    "\n"
    "Example::\n"
    "\n"
    "    ReducerRegistry.register_reducer(\"sum\", lambda current, incoming: (current or 0) + incoming)\n"
    "\n"
    "after which a channel can declare {\"reducer\": \"sum\"}.";

constexpr const char* kConditionRegistryDoc =
    "Singleton registry mapping conditional-edge condition names to predicate functions.\n"
    "\n"
    "Built-in conditions are \"has_tool_calls\" and \"route_channel\"; register custom Python\n"
    "conditions with register_condition(). The callable is invoked as fn(state) and returns a str\n"
    "that must be one of the keys of the conditional edge's `routes` map.";

constexpr const char* kRegisterConditionDoc =
    "Register a Python callable as a condition.\n"
    "\n"
    "The callable is invoked as condition(state) with a GraphState wrapper (inspect it with\n"
    "state.get(channel) and state.get_messages()) and must return a string key matching one of\n"
    "the routes of the conditional edge.\n"
    "\n"
    "Example::\n"
    "\n"
    "    ConditionRegistry.register_condition(\n"
    "        \"is_long\", lambda state: \"long\" if len(state.get_messages()) > 10 else \"short\")";

}  // namespace

void register_export_schema(py::module_& m) {
  m.def(
      "export_schema",
      [](const GraphRegistry* registry) {
        // A None registry arrives as a null pointer and selects the NodeFactory singleton's
        // schema; otherwise that registry's effective schema is returned.
        return json_to_py(registry ? registry->export_effective_schema() : NodeFactory::instance().export_schema());
      },
      py::arg("registry") = py::none(),
      "Return the topology schema for the selected registry (or the legacy global palette).");
}

void register_registries(py::module_& m) {
  // The registry owns the callables registered with it (python_refs.hpp).
  py::class_<GraphRegistry, std::shared_ptr<GraphRegistry>>(m, "GraphRegistry", collected())
      .def(py::init([](bool global_fallback) {
             // global_fallback True picks Fallback::Global, and the default False picks
             // SelfContained.
             return std::make_shared<GraphRegistry>(global_fallback ? GraphRegistry::Fallback::Global
                                                                    : GraphRegistry::Fallback::SelfContained);
           }),
           py::arg("global_fallback") = false)
      .def(
          "register_type",
          [](const std::shared_ptr<GraphRegistry>& self, const std::string& type, const py::function& factory) {
            held_by owned(self);
            register_scoped_python_node(*self, type, factory);
          },
          py::arg("type"), py::arg("factory"))
      .def(
          "register_reducer",
          [](const std::shared_ptr<GraphRegistry>& self, const std::string& name, const py::function& reducer) {
            held_by owned(self);
            // The slot captures the function, not its name, so this registration is independent of
            // the module-level dicts.
            self->register_reducer(name, scoped_reducer_slot(reducer));
          },
          py::arg("name"), py::arg("reducer"))
      .def(
          "register_condition",
          [](const std::shared_ptr<GraphRegistry>& self, const std::string& name, const py::function& condition) {
            held_by owned(self);
            self->register_condition(name, scoped_condition_slot(name, condition));
          },
          py::arg("name"), py::arg("condition"))
      .def("export_schema", [](const GraphRegistry& self) { return json_to_py(self.export_effective_schema()); });

  // Both process-wide dicts start empty at each module initialisation; the global slots read them
  // by name.
  m.attr("_python_reducers") = py::dict();
  m.attr("_python_conditions") = py::dict();

  m.def(
      "_register_python_reducer_internal",
      [](const std::string& name) { ReducerRegistry::instance().register_reducer(name, global_reducer_slot(name)); },
      py::arg("name"),
      "Internal: wires the engine ReducerRegistry slot for `name` to the Python callable in "
      "_python_reducers[name]. Called by ReducerRegistry.register_reducer.");
  m.def(
      "_register_python_condition_internal",
      [](const std::string& name) {
        // Only the name is wired here; the callable must already be in _python_conditions, where
        // register_condition puts it first.
        ConditionRegistry::instance().register_condition(name, global_condition_slot(name));
      },
      py::arg("name"),
      "Internal: wires the engine ConditionRegistry slot for `name` to the Python callable in "
      "_python_conditions[name]. Called by ConditionRegistry.register_condition.");

  // Captured by the static methods below, so they reach the dicts and internal functions through
  // module attributes at call time.
  py::object module = m;
  // py::nodelete keeps the Python wrapper from ever destroying the singleton that instance()
  // returns.
  py::class_<ReducerRegistry, std::unique_ptr<ReducerRegistry, py::nodelete>>(m, "ReducerRegistry",
                                                                              kReducerRegistryDoc)
      .def_static(
          "register_reducer",
          [module](const std::string& name, const py::function& reducer) {
            py::object entries = module.attr("_python_reducers");
            // The entry is written before the slot is wired, so the slot finds the callable on its
            // first run.
            entries[py::str(name)] = reducer;
            module.attr("_register_python_reducer_internal")(py::str(name));
          },
          py::arg("name"), py::arg("reducer"), kRegisterReducerDoc)
      .def_static(
          "instance", []() { return &ReducerRegistry::instance(); }, py::return_value_policy::reference,
          "Return the singleton ReducerRegistry instance.");

  py::class_<ConditionRegistry, std::unique_ptr<ConditionRegistry, py::nodelete>>(m, "ConditionRegistry",
                                                                                  kConditionRegistryDoc)
      .def_static(
          "register_condition",
          [module](const std::string& name, const py::function& condition) {
            py::object entries = module.attr("_python_conditions");
            entries[py::str(name)] = condition;
            // Called through the module attribute, so a replaced
            // _register_python_condition_internal is the one used.
            module.attr("_register_python_condition_internal")(py::str(name));
          },
          py::arg("name"), py::arg("condition"), kRegisterConditionDoc)
      .def_static(
          "instance", []() { return &ConditionRegistry::instance(); }, py::return_value_policy::reference,
          "Return the singleton ConditionRegistry instance.");
}

}  // namespace tarnel::pybind
