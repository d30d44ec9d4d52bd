// Graph validation: diagnostics, reports, validate and upgrade_topology.
#include "bindings/common/prelude.hpp"
#include "bindings/graph/store_area.hpp"

#include "tarnel/graph/validation.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::graph::Diagnostic;
using tarnel::graph::GraphCompiler;
using tarnel::graph::GraphValidator;
using tarnel::graph::ValidationReport;

// Makes a fresh Python-owned Diagnostic from each referenced one. The returned list therefore
// stays valid after the report that errors() or warnings() pointed into is gone. The diagnostics
// property below returns views instead. Empty input gives an empty list.
py::list copies(const std::vector<std::reference_wrapper<const Diagnostic>>& found) {
  py::list out;
  for (const Diagnostic& d : found) out.append(py::cast(Diagnostic(d)));
  return out;
}

}  // namespace

void register_validation(py::module_& m) {
  // Every field is read-only from Python. witness is turned from JSON into a new Python object on
  // each access, so changing what it returns never reaches the Diagnostic.
  py::class_<Diagnostic>(m, "Diagnostic", "One thing the validator found.")
      .def_readonly("code", &Diagnostic::code,
                    "Catalog code, E3 to E11; see section 5 of docs/graph-definition.md.")
      .def_readonly("severity", &Diagnostic::severity, "\"error\" | \"warning\"")
      .def_readonly("path", &Diagnostic::path, "Where in the definition, JSON-path-ish.")
      .def_readonly("message", &Diagnostic::message, "Human-readable and self-contained.")
      .def_property_readonly(
          "witness", [](const Diagnostic& d) { return json_to_py(d.witness); },
          "A machine-readable counterexample \xE2\x80\x94 the thing that is actually wrong, not a description of it.")
      .def("__repr__", [](const Diagnostic& d) {
        // For example, severity "error", code "E3", path "nodes[0]" and message "x" render as
        // "<error E3 nodes[0]: x>".
        return "<" + d.severity + " " + d.code + " " + d.path + ": " + d.message + ">";
      });

  // The report's truth value is the opposite of has_errors(). A report that holds only warnings is
  // still truthy.
  py::class_<ValidationReport>(m, "ValidationReport",
                               "What the validator found. Errors will make compile() throw; warnings will not, and "
                               "are worth reading anyway.")
      .def("has_errors", &ValidationReport::has_errors)
      .def_property_readonly("diagnostics",
                             [](py::object self) {
                               // self is taken as a py::object, not as the C++ reference, so that
                               // it can be passed below as the parent of each returned element.
                               const auto& report = self.cast<const ValidationReport&>();
                               py::list out;
                               // No element is copied. Each one refers into report.diagnostics,
                               // and reference_internal keeps the Python report alive for as long
                               // as any element is. A new list is built on each access.
                               for (const auto& d : report.diagnostics)
                                 out.append(py::cast(&d, py::return_value_policy::reference_internal, self));
                               return out;
                             })
      .def("errors", [](const ValidationReport& r) { return copies(r.errors()); }, "The diagnostics that are errors.")
      .def("warnings", [](const ValidationReport& r) { return copies(r.warnings()); })
      .def("summary", &ValidationReport::summary, "Every diagnostic, as one block of text.")
      .def("__bool__", [](const ValidationReport& r) { return !r.has_errors(); },
           "True when the graph is clean, so ``if not validate(defn): ...`` reads the way you would say it.");

  // The Python definition becomes JSON, then GraphCompiler::parse turns it into the compiler's
  // form, and only then does the validator see it.
  m.def(
      "validate",
      [](py::handle definition) {
        // Parsing and validation only: no node is instantiated.
        return GraphValidator::validate(GraphCompiler::parse(py_to_json(definition)));
      },
      py::arg("definition"),
      "Check a graph definition and hand back the report \xE2\x80\x94 dangling edges, unreachable nodes, dead "
      "barriers \xE2\x80\x94 instead of finding out when compile() throws.\n"
      "\n"
      "    report = tl.validate(definition)\n"
      "    if report.has_errors():\n"
      "        print(report.summary())");
  // The definition is converted to JSON before the upgrade, and the result is a new Python object
  // built from the upgraded JSON.
  m.def(
      "upgrade_topology",
      [](py::handle definition) { return json_to_py(GraphCompiler::upgrade_to_latest(py_to_json(definition))); },
      py::arg("definition"),
      "Return a lossless strict-schema upgrade of a legacy graph definition. Ignored legacy fields are preserved "
      "as x-upgraded-* annotations.");
}

}  // namespace tarnel::pybind
