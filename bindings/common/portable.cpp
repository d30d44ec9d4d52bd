// Document and provider-cause conversions shared by every area.
#include "bindings/common/prelude.hpp"

#include <stdexcept>

#include "tarnel/support/json_text.hpp"

namespace tarnel::pybind {
namespace {

constexpr osk::json::Limits kDocumentLimits{1048576, 64};

// Attaches the carrier's traceback to the exception object it carries.
py::object with_traceback(py::error_already_set& error) {
  py::object value = error.value();
  const py::object& trace = error.trace();
  if (trace && !trace.is_none() && PyException_SetTraceback(value.ptr(), trace.ptr()) != 0)
    throw py::error_already_set();
  return value;
}

}  // namespace

py::object document_to_python(const osk::json::SharedDocument& document) {
  if (!document) return py::none();
  py::object loads = py::module_::import("json").attr("loads");
  std::string text = document->root().dump();
  return loads(py::str(text));
}

osk::json::SharedDocument python_to_document(py::object value) {
  if (value.is_none()) return nullptr;
  tarnel::json converted = py_to_json(value);
  value = py::object();
  std::string text;
  try {
    // Strict writing: NaN and infinities would otherwise become null.
    text = tarnel::support::dump_strict(converted);
  } catch (const tarnel::support::JsonError&) {
    throw py::value_error("Invalid or oversized SDK JSON data");
  }
  auto document = osk::json::parse_shared(text, kDocumentLimits);
  if (!document) throw py::value_error("Invalid or oversized SDK JSON data");
  return document;
}

py::object provider_cause_to_python(const std::exception_ptr& cause) {
  if (!cause) return py::none();
  try {
    std::rethrow_exception(cause);
  } catch (py::error_already_set& error) {
    // A Python error that crossed the engine: hand back the very object.
    return with_traceback(error);
  } catch (...) {
  }
  // Anything else is translated exactly as if a module function had raised
  // it, by raising it through an ordinary binding call.
  py::cpp_function rethrow([cause]() { std::rethrow_exception(cause); });
  try {
    rethrow();
  } catch (py::error_already_set& error) {
    return with_traceback(error);
  }
  throw std::logic_error("Provider cause did not throw");
}

}  // namespace tarnel::pybind
