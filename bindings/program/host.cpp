// LocalProgramHost, ProgramHandle and ProgramActivation. Calls that run
// programs convert every Python argument first, then release the interpreter
// lock; nodes, reducers and conditions take it back themselves.
#include "bindings/common/prelude.hpp"

#include <limits>

#include "program_area.hpp"
#include "osk/native_archive.hpp"
#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/program/compiler.hpp"
#include "tarnel/program/runtime.hpp"

namespace tarnel::pybind {

namespace {

namespace tp = tarnel::program;

class LocalProgramHost {
 public:
  LocalProgramHost(const tp::RegistrySnapshot& registry, std::string owner_scope, const tp::RunBudget& ceiling,
                   std::string build_id, std::uint64_t scheduler_threads,
                   std::shared_ptr<osk::NativeArchive> archive)
      : owner_scope_(std::move(owner_scope)) {
    if (ceiling.max_dynamic_compiles > std::numeric_limits<std::uint32_t>::max())
      throw py::value_error("max_dynamic_compiles exceeds uint32 range");
    compiler_ = std::make_shared<tp::ProgramCompiler>(registry, tp::default_compiler_config(build_id));
    catalog_ = std::make_shared<tp::ProgramCatalog>(tp::make_admission_policy(registry, owner_scope_, build_id, ceiling));
    tp::RuntimeConfig config{catalog_, std::make_shared<graph::InMemoryCheckpointStore>(), registry,
                             scheduler_threads, std::move(archive)};
    runtime_ = std::make_unique<tp::ProgramRuntime>(std::move(config));
  }

  // The runtime joins its pool in a blocking region, which lets go of the
  // interpreter lock only when this thread holds it.
  ~LocalProgramHost() = default;

  const std::string& owner_scope() const { return owner_scope_; }

  tp::ProgramBundle compile(const tp::ProgramSource& source, const tp::RunBudget& budget) const {
    try {
      return compiler_->compile(source, budget);
    } catch (const tp::ProgramCompileError& e) {
      throw std::runtime_error(e.what());
    }
  }

  tp::ProgramVersion admit(const tp::ProgramBundle& bundle) { return catalog_->admit(bundle); }
  tp::ProgramCatalog& catalog() { return *catalog_; }
  tp::ProgramRuntime& runtime() { return *runtime_; }

 private:
  std::string owner_scope_;
  std::shared_ptr<tp::ProgramCompiler> compiler_;
  std::shared_ptr<tp::ProgramCatalog> catalog_;
  std::unique_ptr<tp::ProgramRuntime> runtime_;  // last: stopped before the catalog it reads goes
};

void register_handles(py::module_& m) {
  py::class_<tp::ProgramHandle>(m, "ProgramHandle")
      .def_property_readonly("run_id", &tp::ProgramHandle::run_id)
      .def_property_readonly("program_version_id", &tp::ProgramHandle::program_version_id)
      .def_property_readonly("attempt", &tp::ProgramHandle::attempt)
      .def("cancel", &tp::ProgramHandle::cancel)
      .def("wait", &tp::ProgramHandle::wait, py::call_guard<py::gil_scoped_release>())
      .def("try_result", &tp::ProgramHandle::try_result);

  {
    py::options options;
    options.disable_enum_members_docstring();
    py::enum_<tp::ProgramActivationResult>(m, "ProgramActivationResult")
        .value("Activated", tp::ProgramActivationResult::Activated)
        .value("AlreadyPresent", tp::ProgramActivationResult::AlreadyPresent)
        .value("Conflict", tp::ProgramActivationResult::Conflict);
  }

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
             return h.admit(h.compile(source, budget));
           },
           py::arg("source"), py::arg("budget"), py::pos_only())
      .def("activate",
           [](H& h, const tp::ProgramVersion& v, std::uint64_t g) {
             return h.catalog().activate(h.owner_scope(), v.id(), g);
           },
           py::arg("version"), py::arg("expected_generation"))
      .def("rollback",
           [](H& h, const tp::ProgramVersion& v, std::uint64_t g) {
             return h.catalog().rollback(h.owner_scope(), v.id(), g);
           },
           py::arg("version"), py::arg("expected_generation"))
      .def("activation", [](H& h) { return h.catalog().activation(h.owner_scope()); })
      .def("start_active",
           [](H& h, py::handle input, tp::RunBudget budget, std::string trace_id) {
             json value = py_to_json(input);
             py::gil_scoped_release release;
             return h.runtime().start_active(h.owner_scope(), std::move(value), budget, std::move(trace_id));
           },
           py::arg("input"), py::arg("budget"), py::arg("trace_id") = "python-program-active")
      .def("run",
           [](H& h, const tp::ProgramVersion& version, py::handle input, tp::RunBudget budget, std::string trace_id) {
             json value = py_to_json(input);
             py::gil_scoped_release release;
             return h.runtime().run(h.owner_scope(), version, std::move(value), budget, std::move(trace_id));
           },
           py::arg("version"), py::arg("input"), py::arg("budget"), py::arg("trace_id") = "python-program")
      .def("start",
           [](H& h, const tp::ProgramVersion& version, py::handle input, tp::RunBudget budget, std::string trace_id) {
             json value = py_to_json(input);
             py::gil_scoped_release release;
             return h.runtime().start(h.owner_scope(), version, std::move(value), budget, std::move(trace_id));
           },
           py::arg("version"), py::arg("input"), py::arg("budget"), py::arg("trace_id") = "python-program")
      .def("resume",
           [](H& h, std::string run_id, py::handle value, std::string pending_id, std::string trace_id) {
             tp::ProgramResumeRequest request{py_to_json(value), std::move(trace_id), std::move(pending_id)};
             py::gil_scoped_release release;
             return h.runtime().resume(h.owner_scope(), run_id, std::move(request));
           },
           py::arg("run_id"), py::arg("value"), py::arg("pending_id") = "", py::arg("trace_id") = "python-program-resume");
}

}  // namespace

void register_program_host(py::module_& m) {
  register_handles(m);
  register_host(m);
}

}  // namespace tarnel::pybind
