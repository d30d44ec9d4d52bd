// The module entry: version check (by PYBIND11_MODULE), module attributes,
// the system-error translator, the live list types, then every area in a
// fixed order. Later registrations may name earlier types, never the reverse.
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_errors.hpp"
#include "bindings/module/system_error.hpp"

namespace {

constexpr const char* kModuleDoc =
    "Tarnel agent-graph engine \xE2\x80\x94 Python bindings.\n"
    "\n"
    "This module is the compiled extension; the public Python surface is\n"
    "the `tarnel_engine` package, which re-exports the symbols below.\n";

// Engine threads enter Python through the main interpreter's thread states,
// so a run could never work in another interpreter: the import fails there
// rather than a later run.
void refuse_subinterpreters() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main())
    throw pybind11::import_error(
        "tarnel_engine cannot be imported in a subinterpreter: the engine calls back into Python only through the "
        "main interpreter");
}

void init_module(pybind11::module_& m) {
  namespace tp = tarnel::pybind;
  refuse_subinterpreters();
  m.attr("__doc__") = pybind11::str(kModuleDoc);
  m.attr("__version__") = TARNEL_VERSION;
  pybind11::register_exception_translator(&tp::translate_host_interrupt);
  pybind11::register_exception_translator(&tp::translate_system_error);
  tp::register_live_lists(m);

  tp::init_provider(m);
  tp::init_openinference(m);
  tp::init_graph_types(m);
  tp::init_graph(m);
  tp::init_node(m);
  tp::init_artifacts(m);
  tp::init_store(m);
  tp::init_hooks(m);
  tp::init_context_runtime(m);
  tp::init_program(m);
  tp::init_a2a(m);
  tp::init_mcp(m);

  tp::install_lifecycle_hooks(m);
}

}  // namespace

PYBIND11_MODULE(_tarnel, m) {
  try {
    init_module(m);
  } catch (const pybind11::error_already_set&) {
    throw;
  } catch (const std::exception&) {
    throw;
  } catch (...) {
    // Anything that is neither a Python error nor a standard exception still
    // fails the import, never the process.
    throw std::runtime_error("initialization failed: unknown error during start-up");
  }
}
