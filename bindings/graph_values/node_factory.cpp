// Node types made by Python factories: globally through NodeFactory and the
// module dictionary _python_factories, or scoped to a GraphRegistry.
#include "bindings/common/prelude.hpp"
#include "bindings/graph_values/node_area.hpp"
#include "bindings/graph_values/python_node.hpp"
#include "bindings/graph_values/python_slots.hpp"

#include "tarnel/graph/node_context.hpp"
#include "tarnel/graph/registry.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::graph::GraphNode;
using tarnel::graph::NodeContext;
using tarnel::graph::NodeFactory;

// Calls factory(name, config, ctx) and wraps what it returns. Requires the
// interpreter lock.
std::unique_ptr<GraphNode> make_python_node(py::handle factory, const std::string& name, const json& config,
                                            const NodeContext& ctx) {
  // Every argument is converted before the call. py::str raises if name is not valid UTF-8, so the
  // factory never runs in that case.
  py::object py_config = json_to_py(config);
  py::str py_name(name);  // strict UTF-8
  // ctx is copied into a new shared NodeContext, so nothing the factory does to its argument
  // reaches the engine's context.
  py::object py_ctx = py::cast(std::make_shared<NodeContext>(ctx));
  return own_python_node(call_python(factory, {py_name, py_config, py_ctx}));
}

// The engine-side creator of a globally registered Python node type: holds
// the type name only and finds the factory in _python_factories at every
// call, so replacing the dictionary entry takes effect at once.
tarnel::graph::NodeCreator global_creator(std::string type) {
  // type is captured by value, and the factory is looked up at each call. Registering "x" with f
  // and then again with g makes the next compile use g.
  return [type = std::move(type)](const std::string& name, const json& config,
                                  const NodeContext& ctx) -> std::unique_ptr<GraphNode> {
    // The interpreter lock is taken before any Python object is touched, since the engine calls
    // creators from its own code.
    callback_gil gil;
    static constexpr SlotKind kSlot{"_python_factories", "node type", "NodeFactory", "factory", "type"};
    py::object factory = registered_callable(kSlot, type);
    return make_python_node(factory, name, config, ctx);
  };
}

}  // namespace

void register_scoped_python_node(tarnel::graph::GraphRegistry& registry, const std::string& type,
                                 py::function factory) {
  // The factory is held through make_gil_safe, so every copy of the creator the registry keeps
  // shares one reference to it.
  py_holder held = make_gil_safe(factory);
  registry.register_type(type, [held](const std::string& name, const json& config,
                                      const NodeContext& ctx) -> std::unique_ptr<GraphNode> {
    callback_gil gil;
    return make_python_node(*held, name, config, ctx);
  });
}

void register_node_factory(py::module_& m) {
  // The dictionary is created empty at module setup. register_type writes into it and
  // global_creator reads from it.
  m.attr("_python_factories") = py::dict();

  m.def(
      "_register_python_factory_internal",
      [](const std::string& type) { NodeFactory::instance().register_type(type, global_creator(type)); },
      py::arg("type"),
      "Internal: wires the engine NodeFactory entry for `type` to the Python callable in "
      "_python_factories[type]. Called by NodeFactory.register_type after the dict slot is populated.");

  // The nodelete holder means Python never deletes the engine's singleton.
  py::class_<NodeFactory, std::unique_ptr<NodeFactory, py::nodelete>> cl(
      m, "NodeFactory",
      "Registry of node-type factories used by GraphEngine.compile() to instantiate nodes by their JSON \"type\".\n"
      "\n"
      "Built-in types are \"llm_call\", \"tool_dispatch\", \"intent_classifier\" and \"subgraph\"; register "
      "custom Python node types with NodeFactory.register_type().");
  // The module is captured so that the static register_type can reach _python_factories and the
  // internal wiring function.
  py::object module = m;
  cl.def_static(
      "register_type",
      [module](const std::string& type, const py::function& factory) {
        // The dictionary entry is written before the engine entry is wired. Registering a type
        // again replaces the entry and registers the creator again.
        py::dict factories = as_dict(module.attr("_python_factories"));
        factories[py::str(type)] = factory;
        module.attr("_register_python_factory_internal")(py::str(type));
      },
      py::arg("type"), py::arg("factory"),
      "Register a Python callable as the factory for a node type. The callable is invoked as "
      "`factory(name, config_dict, ctx)` during GraphEngine.compile() and must return a tarnel_engine.GraphNode "
      "subclass instance.");
  // The reference policy returns the singleton without handing ownership to Python.
  cl.def_static(
      "instance", []() { return &NodeFactory::instance(); }, py::return_value_policy::reference,
      "Return the singleton NodeFactory instance.\n"
      "\n"
      "It exists for parity with the engine's own interface; using the static register_type directly is "
      "equivalent.");
}

}  // namespace tarnel::pybind
