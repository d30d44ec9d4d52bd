// Sub-registrations of the store-and-validation area, in the order init_store
// calls them.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel::pybind {

namespace py = pybind11;

void register_long_term_store(py::module_& m);  // StoreItem, Store, InMemoryStore
void register_validation(py::module_& m);       // Diagnostic, ValidationReport, validate, upgrade_topology

}  // namespace tarnel::pybind
