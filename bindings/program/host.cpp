// LocalProgramHost, ProgramHandle and ProgramActivation. Calls that run
// programs convert every Python argument first, then release the interpreter
// lock; nodes, reducers and conditions take it back themselves.
#include "bindings/common/prelude.hpp"

#include <algorithm>
#include <vector>

#include "program_area.hpp"
#include "osk/native_archive.hpp"
#include "tarnel/checkpoint/checkpoint.hpp"
#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/program/admission.hpp"
#include "tarnel/program/compiler.hpp"
#include "tarnel/program/runtime.hpp"

namespace tarnel::pybind {

namespace {

namespace tp = tarnel::program;

// Builds a Verified-mode profile tied to this registry that accepts program schemas up to version
// 4, JavaScript sources and declared effects. It also allow-lists each executable identity the
// registry reports, so admission accepts the registered executables.
tp::AdmissionProfile make_profile(const tp::RegistrySnapshot& registry) {
  tp::AdmissionProfileBuilder b;
  b.id("python-local-program-profile")
      .semantic_version("1.0.0")
      .registry(registry)
      .mode(tp::AdmissionMode::Verified)
      .max_program_schema_version(4)
      .minimum_execution_guarantee(tp::ExecutionGuarantee::Unmanaged)
      .allow_source_kind(tp::SourceKind::JavaScript)
      .allow_effect_mode(tp::EffectMode::Declared);
  // Each registry identity becomes an allowed executable. The profile is built once, so
  // executables registered later need a new host.
  for (auto& identity : registry.identities()) b.allow_executable(std::move(identity));
  return b.build();
}

// Takes the list by value and sorts it, then drops adjacent repeats. For example {"net", "fs",
// "net"} becomes {"fs", "net"}, and an empty list stays empty.
std::vector<std::string> sorted_unique(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// Binds the policy to the owner scope, the admission profile and the caller's budget ceiling. The
// capability and effect allow-lists are the union of what every registry entry's manifest requires
// or declares.
tp::PolicySnapshot make_policy(const tp::RegistrySnapshot& registry, const tp::AdmissionProfile& profile,
                               const std::string& owner_scope, const tp::RunBudget& ceiling) {
  tp::PolicySnapshotBuilder b;
  b.id("python-local-program-policy").semantic_version("1.0.0").owner_scope(owner_scope).admission_profile(profile);
  b.budget_ceiling(tp::budget_limits(ceiling)).minimum_execution_guarantee(tp::ExecutionGuarantee::Unmanaged);
  std::vector<std::string> capabilities;
  std::vector<std::string> effects;
  for (const auto& identity : registry.identities()) {
    const auto* e = registry.find(identity.kind, identity.name);
    // An identity the registry lists but cannot find adds nothing to either allow-list.
    if (!e) continue;
    capabilities.insert(capabilities.end(), e->manifest.required_capabilities.begin(),
                        e->manifest.required_capabilities.end());
    effects.insert(effects.end(), e->manifest.declared_effects.begin(), e->manifest.declared_effects.end());
  }
  // Deduplicates first, so a capability required by several executables is allowed exactly once.
  for (auto& c : sorted_unique(std::move(capabilities))) b.allow_capability(std::move(c));
  for (auto& e : sorted_unique(std::move(effects))) b.allow_effect(std::move(e));
  return b.build();
}

// Each catalog gets its own fresh generation cache and shares the host's program store and
// registry, with a rollback depth of 1.
tp::CatalogConfig catalog_config(std::shared_ptr<tp::ProgramStore> store, const tp::RegistrySnapshot& registry,
                                 const std::string& build_id) {
  tp::CatalogConfig c;
  c.program_store = std::move(store);
  c.registry = registry;
  c.generation_cache = std::make_shared<tp::EngineGenerationCache>();
  c.compiler_build_id = build_id;
  c.rollback_depth = 1;
  return c;
}

// Members are built in declaration order and released in reverse, so the
// runtime goes first while every store and the catalog it uses still live.
class LocalProgramHost {
 public:
  // Every initializer reads only members declared above it: profile_ uses registry_, policy_ uses
  // profile_ and owner_scope_, the compiler uses build_id_ rather than the moved-from parameter,
  // catalog_ shares program_store_, and runtime_config reads catalog_ and both stores. Reordering
  // the member declarations would hand these calls unconstructed members.
  LocalProgramHost(const tp::RegistrySnapshot& registry, std::string owner_scope, const tp::RunBudget& ceiling,
                   std::string build_id, std::uint64_t scheduler_threads,
                   std::shared_ptr<osk::NativeArchive> archive)
      : registry_(registry),
        owner_scope_(std::move(owner_scope)),
        build_id_(std::move(build_id)),
        profile_(make_profile(registry_)),
        policy_(make_policy(registry_, profile_, owner_scope_, ceiling)),
        compiler_(std::make_shared<tp::ProgramCompiler>(registry_, tp::default_compiler_config(build_id_))),
        program_store_(std::make_shared<tp::InMemoryProgramStore>()),
        catalog_(std::make_shared<tp::ProgramCatalog>(catalog_config(program_store_, registry_, build_id_))),
        checkpoint_store_(std::make_shared<graph::InMemoryCheckpointStore>()),
        transition_store_(std::make_shared<tp::InMemoryProgramTransitionStore>()),
        runtime_(std::make_unique<tp::ProgramRuntime>(runtime_config(scheduler_threads, std::move(archive)))) {}

  // Runs may be inside Python nodes that need the interpreter lock to
  // finish, so the runtime is stopped without it when this thread has it.
  ~LocalProgramHost() {
    // Without the interpreter lock on this thread there is nothing to release, and the runtime is
    // torn down directly.
    if (!gil_held()) {
      runtime_.reset();
      return;
    }
    // Releasing first lets runs in Python nodes on worker threads take the lock and finish while
    // the runtime shuts down. Without this, teardown could wait on them forever.
    gil_release release;
    runtime_.reset();
  }

  const std::string& owner_scope() const { return owner_scope_; }

  // Runs with the lock held. A ProgramCompileError is rethrown as std::runtime_error carrying the
  // same text, which Python sees as RuntimeError. Any other exception passes through unchanged.
  tp::ProgramBundle compile(const tp::ProgramSource& source, const tp::RunBudget& budget) const {
    try {
      return compiler_->compile(source, budget);
    } catch (const tp::ProgramCompileError& e) {
      throw std::runtime_error(e.what());
    }
  }

  // Admission always uses the host's own owner scope, profile and policy, so callers cannot admit
  // under another scope.
  tp::ProgramVersion admit(const tp::ProgramBundle& bundle) {
    return catalog_->admit(bundle, tp::ProgramAdmission{owner_scope_, profile_, policy_, {}});
  }
  tp::ProgramCatalog& catalog() { return *catalog_; }
  tp::ProgramRuntime& runtime() { return *runtime_; }

 private:
  // Called from the member initializer list while the object is still being built. It depends on
  // catalog_, checkpoint_store_ and transition_store_ already being constructed.
  tp::RuntimeConfig runtime_config(std::uint64_t scheduler_threads, std::shared_ptr<osk::NativeArchive> archive) {
    tp::RuntimeConfig c;
    c.catalog = catalog_;
    c.checkpoint_store = checkpoint_store_;
    c.transition_store = transition_store_;
    c.scheduler_threads = scheduler_threads;
    c.native_history_archive = std::move(archive);
    return c;
  }

  tp::RegistrySnapshot registry_;
  std::string owner_scope_;
  std::string build_id_;
  tp::AdmissionProfile profile_;
  tp::PolicySnapshot policy_;
  std::shared_ptr<tp::ProgramCompiler> compiler_;
  std::shared_ptr<tp::InMemoryProgramStore> program_store_;
  std::shared_ptr<tp::ProgramCatalog> catalog_;
  std::shared_ptr<graph::InMemoryCheckpointStore> checkpoint_store_;
  std::shared_ptr<tp::InMemoryProgramTransitionStore> transition_store_;
  // Declared last so it is destroyed first, while the catalog and stores it refers to are still
  // alive.
  std::unique_ptr<tp::ProgramRuntime> runtime_;
};

// Only input, budget and trace id come from the caller. The remaining invocation fields are fixed
// at null, empty strings, zero and nullopt.
tp::ProgramInvocation invocation(json input, const tp::RunBudget& budget, std::string trace_id) {
  return tp::ProgramInvocation{std::move(input), budget, std::move(trace_id), nullptr, "", "", 0, std::nullopt};
}

// wait releases the interpreter lock for as long as it blocks, so other Python threads, including
// Python nodes of the awaited run, can proceed. cancel and try_result keep the lock.
void register_handles(py::module_& m) {
  py::class_<tp::ProgramHandle>(m, "ProgramHandle")
      .def_property_readonly("run_id", &tp::ProgramHandle::run_id)
      .def_property_readonly("program_version_id", &tp::ProgramHandle::program_version_id)
      .def_property_readonly("attempt", &tp::ProgramHandle::attempt)
      .def("cancel", &tp::ProgramHandle::cancel)
      .def("wait", &tp::ProgramHandle::wait, py::call_guard<gil_release>())
      .def("try_result", &tp::ProgramHandle::try_result);

  {
    // py::options restores the previous settings when it leaves this block, so the docstring
    // suppression applies only to this enum.
    py::options options;
    options.disable_enum_members_docstring();
    py::enum_<tp::ProgramActivationResult>(m, "ProgramActivationResult")
        .value("Activated", tp::ProgramActivationResult::Activated)
        .value("AlreadyPresent", tp::ProgramActivationResult::AlreadyPresent)
        .value("Conflict", tp::ProgramActivationResult::Conflict);
  }

  // Activation records are read-only from Python. They can be re-created from their canonical text
  // through the positional-only parse.
  py::class_<tp::ProgramActivation>(m, "ProgramActivation")
      .def_property_readonly("owner_scope", &tp::ProgramActivation::owner_scope)
      .def_property_readonly("active_version_id", &tp::ProgramActivation::active_version_id)
      .def_property_readonly("generation", &tp::ProgramActivation::generation)
      .def_property_readonly("policy_snapshot_hash", &tp::ProgramActivation::policy_snapshot_hash)
      .def_property_readonly("id", &tp::ProgramActivation::id)
      .def_static("parse", [](const std::string& text) { return tp::ProgramActivation::parse(text); },
                  py::arg("text"), py::pos_only())
      .def("serialize_canonical", &tp::ProgramActivation::serialize_canonical);
}

// Python gets defaults of one scheduler thread, the build id "tarnel-python-program/v1" and no
// native history archive. Methods that run programs convert Python input before releasing the
// lock.
void register_host(py::module_& m) {
  using H = LocalProgramHost;
  py::class_<H>(m, "LocalProgramHost",
                "Owner-scoped in-memory program compiler, catalog and durable runtime, using the same program "
                "runtime as native callers.")
      .def(py::init<const tp::RegistrySnapshot&, std::string, const tp::RunBudget&, std::string, std::uint64_t,
                    std::shared_ptr<osk::NativeArchive>>(),
           py::arg("registry"), py::arg("owner_scope"), py::arg("budget_ceiling"),
           py::arg("compiler_build_id") = "tarnel-python-program/v1", py::arg("scheduler_threads") = 1,
           py::arg("native_history_archive") = py::none())
      .def_property_readonly("owner_scope", &H::owner_scope)
      .def("compile", &H::compile, py::arg("source"), py::arg("budget"), py::pos_only())
      .def("admit", &H::admit, py::arg("bundle"), py::pos_only())
      .def("compile_admit",
           [](H& h, const tp::ProgramSource& source, const tp::RunBudget& budget) {
             // Compile errors surface before admission is attempted. The lock stays held for both
             // steps.
             return h.admit(h.compile(source, budget));
           },
           py::arg("source"), py::arg("budget"), py::pos_only())
      .def("activate",
           [](H& h, const tp::ProgramVersion& v, std::uint64_t g) {
             // Passes only the version's id together with the caller's expected generation, and
             // always uses the host's owner scope. Whether the generation matches is decided by
             // the catalog.
             return h.catalog().activate(h.owner_scope(), v.id(), g);
           },
           py::arg("version"), py::arg("expected_generation"))
      .def("rollback",
           [](H& h, const tp::ProgramVersion& v, std::uint64_t g) {
             // Same shape as activate, with the expected generation passed through unchanged.
             return h.catalog().rollback(h.owner_scope(), v.id(), g);
           },
           py::arg("version"), py::arg("expected_generation"))
      .def("activation", [](H& h) { return h.catalog().activation(h.owner_scope()); })
      .def("start_active",
           [](H& h, py::handle input, const tp::RunBudget& budget, std::string trace_id) {
             // Builds a run for whatever version is currently active in the host's scope. A fresh
             // checkpoint id serves as both run id and correlation id, and minimum_generation 1 is
             // required.
             tp::RunInvocation run;
             run.owner_scope = h.owner_scope();
             run.caller_id = "python-local";
             run.run_id = graph::Checkpoint::generate_id();
             run.budget = budget;
             run.input = py_to_json(input);
             run.minimum_generation = 1;
             run.correlation_id = run.run_id;
             run.trace_id = std::move(trace_id);
             // All Python data has already become JSON, so the lock can be dropped for the start.
             // An empty event sink means no events reach Python.
             gil_release release;
             return h.runtime().start_active(std::move(run), tp::ProgramEventSink{});
           },
           py::arg("input"), py::arg("budget"), py::arg("trace_id") = "python-program-active")
      .def("run",
           [](H& h, const tp::ProgramVersion& version, py::handle input, tp::RunBudget budget, std::string trace_id) {
             // Converted while the lock is held because py_to_json reads Python objects.
             json value = py_to_json(input);
             gil_release release;
             // The lock stays released until the runtime call returns.
             return h.runtime().run(h.owner_scope(), version, invocation(std::move(value), budget, std::move(trace_id)));
           },
           py::arg("version"), py::arg("input"), py::arg("budget"), py::arg("trace_id") = "python-program")
      .def("start",
           [](H& h, const tp::ProgramVersion& version, py::handle input, tp::RunBudget budget, std::string trace_id) {
             json value = py_to_json(input);
             gil_release release;
             return h.runtime().start(h.owner_scope(), version, invocation(std::move(value), budget, std::move(trace_id)));
           },
           py::arg("version"), py::arg("input"), py::arg("budget"), py::arg("trace_id") = "python-program")
      .def("resume",
           [](H& h, std::string run_id, py::handle value, std::string pending_id, std::string trace_id) {
             // The resume value is converted before the lock is released. pending_id defaults to
             // an empty string when Python omits it.
             tp::ProgramResume resume{py_to_json(value), std::move(trace_id), nullptr, std::move(pending_id)};
             gil_release release;
             return h.runtime().resume(h.owner_scope(), run_id, std::move(resume));
           },
           py::arg("run_id"), py::arg("value"), py::arg("pending_id") = "", py::arg("trace_id") = "python-program-resume");
}

}  // namespace

// Registers the handle and activation types before the host class whose methods return them.
void register_program_host(py::module_& m) {
  register_handles(m);
  register_host(m);
}

}  // namespace tarnel::pybind
