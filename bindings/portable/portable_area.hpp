// Sub-registrations of the portable model, in the order init_portable_model
// calls them.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/common/portable.hpp"
#include "osk/native.hpp"

namespace tarnel::pybind {

namespace py = pybind11;

// Read-only view of the native context of a streamed message; shares the
// immutable context.
struct NativeContextView {
  std::shared_ptr<const osk::NativeContext> context;
};

// A read-only property over a document field: a new Python value per read.
template <class Record>
void def_document_readonly(py::class_<Record>& cl, const char* name, osk::json::SharedDocument Record::*field) {
  cl.def_property_readonly(name, [field](const Record& r) { return document_to_python(r.*field); });
}

// Stream-event classes, after the outcome classes.
void register_portable_events(py::module_& m);

// NativeArchiveLimits and NativeArchive, after the chat conversions.
void register_native_archive(py::module_& m);

}  // namespace tarnel::pybind
