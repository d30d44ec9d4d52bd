// The store-and-validation area: long-term store, then graph validation.
#include "bindings/common/prelude.hpp"
#include "bindings/graph/store_area.hpp"

#include "tarnel/graph/definition.hpp"

namespace tarnel::pybind {

void init_store(py::module_& m) {
  m.attr("TOPOLOGY_SCHEMA_VERSION") = py::int_(tarnel::graph::kTopologySchemaVersion);
  register_long_term_store(m);
  register_validation(m);
}

}  // namespace tarnel::pybind
