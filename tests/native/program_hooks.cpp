// Compiles a JavaScript source under smaller sandbox limits than the
// shipped ones, so a test can drive many sources to their limits quickly.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "tarnel/program/compiler.hpp"

namespace py = pybind11;
namespace tp = tarnel::program;

void register_program_hooks(py::module_& m) {
  // Returns the first diagnostic's code, or "ok".
  m.def("compile_javascript_with_limits",
        [](const std::string& text, std::int64_t max_operations, std::int64_t deadline_ms) {
          auto config = tp::default_compiler_config("tarnel-testhooks/v1");
          config.max_operations = max_operations;
          config.deadline_ms = deadline_ms;
          const tp::ProgramCompiler compiler(tp::RegistrySnapshotBuilder().build(), config);
          // The sandbox releases the interpreter lock itself.
          try {
            compiler.compile(tp::ProgramSource::from_javascript("p.js", text));
            return std::string("ok");
          } catch (const tp::ProgramCompileError& e) {
            return e.diagnostics().front().code;
          }
        },
        py::arg("text"), py::arg("max_operations"), py::arg("deadline_ms"));
}
