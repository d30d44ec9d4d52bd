// Conversions of the portable provider model shared by every area: JSON
// documents, provider causes, stream observers and the provider outcome.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#include "osk/events.hpp"
#include "osk/model.hpp"

namespace tarnel::pybind {

namespace py = pybind11;

// Document -> the value Python's json.loads makes of its text; None when
// empty. Requires the interpreter lock.
py::object document_to_python(const osk::json::SharedDocument& document);

// Python value -> new document (None -> empty). Raises ValueError "Invalid or
// oversized SDK JSON data" past 1048576 bytes or depth 64, and for NaN or
// infinities, which no document may carry. Requires the interpreter lock.
osk::json::SharedDocument python_to_document(py::object value);

// The Python exception object an engine exception pointer stands for,
// returned (not raised): the original object for a Python error that crossed
// the engine, else the object the module's translators make. None for an
// empty pointer. Requires the interpreter lock.
py::object provider_cause_to_python(const std::exception_ptr& cause);

// Python callable -> event sink (None -> empty sink). Raises TypeError for a
// non-callable. The sink holds the callable in a GIL-safe holder and calls it
// with one ProviderEvent per event, taking the interpreter lock.
osk::EventSink provider_observer(py::object callback);

// Event sink -> the callable set from Python, None for an empty sink, or a new
// function that forwards a ProviderEvent to a sink made elsewhere.
py::object provider_observer_to_python(const osk::EventSink& sink);

// Python's ProviderOutcome: a shared, immutable engine outcome, never empty.
struct ProviderOutcome {
  osk::SharedOutcome outcome;
};

}  // namespace tarnel::pybind

namespace pybind11::detail {

// Every signature that takes or returns a shared outcome shows ProviderOutcome;
// an empty outcome crosses as None.
template <>
struct type_caster<osk::SharedOutcome> {
  PYBIND11_TYPE_CASTER(osk::SharedOutcome, const_name("ProviderOutcome"));

  bool load(handle src, bool) {
    if (src.is_none()) {
      value = nullptr;
      return true;
    }
    make_caster<tarnel::pybind::ProviderOutcome> inner;
    if (!inner.load(src, false)) return false;
    value = cast_op<tarnel::pybind::ProviderOutcome&>(inner).outcome;
    return true;
  }

  static handle cast(const osk::SharedOutcome& src, return_value_policy, handle) {
    if (!src) return none().release();
    return make_caster<tarnel::pybind::ProviderOutcome>::cast(tarnel::pybind::ProviderOutcome{src},
                                                              return_value_policy::move, handle());
  }
};

}  // namespace pybind11::detail
