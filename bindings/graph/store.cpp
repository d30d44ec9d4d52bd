// The store-and-validation area: long-term store, then graph validation.
#include "bindings/common/prelude.hpp"
#include "bindings/graph/store_area.hpp"

namespace tarnel::pybind {

void init_store(py::module_& m) {
  register_long_term_store(m);
}

}  // namespace tarnel::pybind
