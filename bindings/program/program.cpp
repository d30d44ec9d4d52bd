// Programs: sources, registry snapshots and their builder, the compiler,
// bundles, versions and run records. Every call keeps the interpreter lock;
// compiling runs caller JavaScript only inside the engine's bounded sandbox.
#include "bindings/common/prelude.hpp"

#include "program_area.hpp"
#include "tarnel/program/compiler.hpp"

namespace tarnel::pybind {

namespace {

namespace tp = tarnel::program;

// Owns the engine builder until build(); empty means sealed.
struct ProgramRegistryBuilderBinding {
  // Each Python builder owns one engine builder from construction. build() moves it out, and a
  // null pointer then marks the builder as sealed.
  std::unique_ptr<tp::RegistrySnapshotBuilder> builder = std::make_unique<tp::RegistrySnapshotBuilder>();

  tp::RegistrySnapshotBuilder& open() {
    // Every add method and build go through this check, so using a builder after build() raises
    // instead of touching a null pointer.
    if (!builder) throw std::runtime_error("ProgramRegistryBuilder is already sealed");
    return *builder;
  }
};

// Every manifest made here carries the same fixed provenance, whatever kind of executable it
// describes.
tp::ExecutableManifest manifest(std::string name, std::string version, std::string digest) {
  tp::ExecutableManifest m;
  m.type_name = std::move(name);
  m.semantic_version = std::move(version);
  m.implementation_digest = std::move(digest);
  m.provenance = "python-registered-executable";
  return m;
}

// Looks the node factory up at each creation, so a type re-registered after
// the snapshot was built creates the newer node.
graph::NodeCreator late_bound_creator(std::string type_name) {
  // Captures the type name by copy and queries the global node factory on every call, not when the
  // snapshot is built.
  return [type_name](const std::string& name, const json& config, const graph::NodeContext& ctx) {
    return graph::NodeFactory::instance().create(type_name, name, config, ctx);
  };
}

// Because of options, the suppression ends with this function.
void register_enums(py::module_& m) {
  // The program enumerations carry no docstring, not even the member list.
  py::options options;
  options.disable_enum_members_docstring();
  py::enum_<tp::SourceKind>(m, "ProgramSourceKind")
      .value("CanonicalJson", tp::SourceKind::CanonicalJson)
      .value("CppBuilder", tp::SourceKind::CppBuilder)
      .value("JavaScript", tp::SourceKind::JavaScript);
  py::enum_<tp::ExecutionGuarantee>(m, "ExecutionGuarantee")
      .value("Strict", tp::ExecutionGuarantee::Strict)
      .value("Recorded", tp::ExecutionGuarantee::Recorded)
      .value("Unmanaged", tp::ExecutionGuarantee::Unmanaged);
  py::enum_<tp::ProgramTerminalStatus>(m, "ProgramTerminalStatus")
      .value("Completed", tp::ProgramTerminalStatus::Completed)
      .value("Interrupted", tp::ProgramTerminalStatus::Interrupted)
      .value("Cancelled", tp::ProgramTerminalStatus::Cancelled)
      .value("BudgetExhausted", tp::ProgramTerminalStatus::BudgetExhausted)
      .value("TimedOut", tp::ProgramTerminalStatus::TimedOut)
      .value("Failed", tp::ProgramTerminalStatus::Failed)
      .value("AmbiguousEffect", tp::ProgramTerminalStatus::AmbiguousEffect)
      .value("CheckpointIncompatible", tp::ProgramTerminalStatus::CheckpointIncompatible);
}

// from_javascript passes three empty values for the remaining source arguments, so Python supplies
// only an id and the text.
void register_sources(py::module_& m) {
  py::class_<tp::ProgramSource>(m, "ProgramSource")
      .def_static("from_javascript",
                  [](std::string source_id, std::string source_text) {
                    return tp::ProgramSource::from_javascript(std::move(source_id), std::move(source_text), {}, {}, {});
                  },
                  py::arg("source_id"), py::arg("source_text"))
      .def_static("parse", [](const std::string& text) { return tp::ProgramSource::parse(text); })
      .def_property_readonly("kind", &tp::ProgramSource::kind)
      .def_property_readonly("source_id", &tp::ProgramSource::source_id)
      .def_property_readonly("source_hash", &tp::ProgramSource::source_hash)
      .def_property_readonly("document", [](const tp::ProgramSource& s) { return json_to_py(s.document()); })
      .def("serialize_canonical", &tp::ProgramSource::serialize_canonical);

  py::class_<tp::RegistrySnapshot>(m, "ProgramRegistrySnapshot")
      .def_property_readonly("fingerprint", &tp::RegistrySnapshot::fingerprint)
      .def_property_readonly("manifest", [](const tp::RegistrySnapshot& s) { return json_to_py(s.manifest()); })
      .def("serialize_canonical", &tp::RegistrySnapshot::serialize_canonical);
}

// Each add method returns the same Python object by reference for chaining, for example
// builder.add_registered_reducer(...).add_registered_condition(...). The reference policy hands
// back the existing object without copying it.
void register_builder(py::module_& m) {
  using Binding = ProgramRegistryBuilderBinding;
  py::class_<Binding>(m, "ProgramRegistryBuilder")
      .def(py::init<>())
      .def("add_registered_node",
           [](Binding& self, std::string type_name, std::string semantic_version, std::string implementation_digest,
              std::vector<std::string> required_capabilities, std::vector<std::string> declared_effects,
              tp::ExecutionGuarantee execution_guarantee) -> Binding& {
             auto& builder = self.open();
             auto& factory = graph::NodeFactory::instance();
             // Schema and effects come from the node factory's current registration of type_name.
             json schema = factory.config_schema(type_name);
             json effects = factory.node_effects(type_name);
             // A non-object schema is replaced by {"type": "object"}, and non-object effects by an
             // empty object, so the snapshot always stores objects.
             if (!schema.is_object()) schema = json{{"type", "object"}};
             if (!effects.is_object()) effects = json::object();
             auto m = manifest(type_name, std::move(semantic_version), std::move(implementation_digest));
             m.required_capabilities = std::move(required_capabilities);
             m.declared_effects = std::move(declared_effects);
             m.execution_guarantee = execution_guarantee;
             // Unlike reducers and conditions, the node implementation stays late-bound, and only
             // its schema and effects are fixed now.
             builder.add_node(std::move(m), late_bound_creator(type_name), std::move(schema), std::move(effects), {});
             return self;
           },
           py::arg("type_name"), py::arg("semantic_version"), py::arg("implementation_digest"),
           py::arg("required_capabilities") = std::vector<std::string>(),
           py::arg("declared_effects") = std::vector<std::string>(),
           py::arg("execution_guarantee") = tp::ExecutionGuarantee::Strict, py::return_value_policy::reference)
      .def("add_registered_reducer",
           [](Binding& self, std::string name, std::string semantic_version,
              std::string implementation_digest) -> Binding& {
             auto& builder = self.open();
             // The reducer is fetched from the global registry now, so re-registering the name
             // later does not change this snapshot.
             auto reducer = graph::ReducerRegistry::instance().get(name);
             builder.add_reducer(manifest(name, std::move(semantic_version), std::move(implementation_digest)),
                                 std::move(reducer));
             return self;
           },
           py::arg("name"), py::arg("semantic_version"), py::arg("implementation_digest"),
           py::return_value_policy::reference)
      .def("add_registered_condition",
           [](Binding& self, std::string name, std::string semantic_version,
              std::string implementation_digest) -> Binding& {
             auto& builder = self.open();
             auto& registry = graph::ConditionRegistry::instance();
             // The condition and its spec are captured together at add time.
             auto condition = registry.get(name);
             auto spec = registry.condition_spec(name);
             builder.add_condition(manifest(name, std::move(semantic_version), std::move(implementation_digest)),
                                   std::move(condition), std::move(spec));
             return self;
           },
           py::arg("name"), py::arg("semantic_version"), py::arg("implementation_digest"),
           py::return_value_policy::reference)
      .def("build", [](Binding& self) {
        // Checked before the move so a second build raises "already sealed".
        self.open();
        // Sealed from here on, whether or not the engine build succeeds.
        auto builder = std::move(self.builder);
        // Consumes the engine builder. The unique_ptr frees it when the lambda returns, even if
        // build throws.
        return std::move(*builder).build();
      });
}

// Turns each sealed core definition into a dict with "name", "definition_hash" and the definition
// converted to Python.
py::list core_list(const tp::ProgramBundle& b) {
  py::list out;
  for (const auto& c : b.sealed_core_definitions()) {
    py::dict d;
    d["name"] = py::str(c.name);
    d["definition_hash"] = py::str(c.definition_hash);
    d["definition"] = json_to_py(c.definition);
    out.append(std::move(d));
  }
  return out;
}

// Each diagnostic becomes a dict with "code", "message" and its JSON witness converted to Python.
py::list diagnostic_list(const tp::ProgramBundle& b) {
  py::list out;
  for (const auto& x : b.diagnostics()) {
    py::dict d;
    d["code"] = py::str(x.code);
    d["message"] = py::str(x.message);
    d["witness"] = json_to_py(x.witness);
    out.append(std::move(d));
  }
  return out;
}

// A None budget selects the compiler's budget-less overload. Any other object must cast to
// RunBudget, and a failed cast escapes this try, which catches only compile errors.
tp::ProgramBundle compile(const tp::ProgramCompiler& compiler, const tp::ProgramSource& source, py::object budget) {
  try {
    if (budget.is_none()) return compiler.compile(source);
    const auto engine_budget = budget.cast<tp::RunBudget>();
    return compiler.compile(source, engine_budget);
  } catch (const tp::ProgramCompileError& e) {
    // Its text is the compile-failure summary: one line per diagnostic.
    throw std::runtime_error(e.what());
  }
}

void register_bundles(py::module_& m) {
  py::class_<tp::ProgramBundle>(m, "ProgramBundle")
      .def_static("parse", [](const std::string& text) { return tp::ProgramBundle::parse(text); })
      .def_property_readonly("id", &tp::ProgramBundle::id)
      .def_property_readonly("source_kind", &tp::ProgramBundle::source_kind)
      .def_property_readonly("source_hash", &tp::ProgramBundle::source_hash)
      .def_property_readonly("execution_guarantee", &tp::ProgramBundle::execution_guarantee)
      .def_property_readonly("sealed_core_definitions", &core_list)
      .def_property_readonly("diagnostics", &diagnostic_list)
      .def("serialize_canonical", &tp::ProgramBundle::serialize_canonical);

  py::class_<tp::ProgramCompiler>(m, "ProgramCompiler")
      .def(py::init([](const tp::RegistrySnapshot& registry, std::string compiler_build_id) {
             return std::make_unique<tp::ProgramCompiler>(registry,
                                                          tp::default_compiler_config(std::move(compiler_build_id)));
           }),
           py::arg("registry"), py::arg("compiler_build_id") = "tarnel-python-program/v1")
      .def("compile", &compile, py::arg("source"), py::arg("budget") = py::none());

  // The Python owner_scope property reads the engine's ownership_scope.
  py::class_<tp::ProgramVersion>(m, "ProgramVersion")
      .def_static("parse", [](const std::string& text) { return tp::ProgramVersion::parse(text); })
      .def_property_readonly("id", &tp::ProgramVersion::id)
      .def_property_readonly("bundle_id", &tp::ProgramVersion::bundle_id)
      .def_property_readonly("owner_scope", &tp::ProgramVersion::ownership_scope)
      .def_property_readonly("execution_guarantee", &tp::ProgramVersion::execution_guarantee)
      .def("serialize_canonical", &tp::ProgramVersion::serialize_canonical);
}

}  // namespace

// Registers the run budget type before sources and bundles, and registers the program host after
// every type it uses.
void init_program(py::module_& m) {
  m.def("javascript_authoring_capability_manifest",
        []() { return json_to_py(tp::javascript_authoring_capability_manifest()); },
        "Return the installed QuickJS graph-builder and command vocabulary.");
  register_enums(m);
  register_run_budget(m);
  register_sources(m);
  register_builder(m);
  register_bundles(m);
  register_run_records(m);
  register_program_host(m);
}

}  // namespace tarnel::pybind
