// The `a2a` submodule's registration steps, called by init_a2a in order.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "bindings/common/records.hpp"

namespace tarnel::pybind {

namespace py = pybind11;

void register_a2a_messages(py::module_& a2a);  // Part, Message, Artifact
void register_a2a_tasks(py::module_& a2a);     // TaskStatus ... TaskArtifactUpdateEvent
void register_a2a_client(py::module_& a2a);    // StreamEvent, AgentInterface, AgentCard, A2AClient

// A read-write property that copies in and out: optional strings and
// records, string lists, record lists (detached), optional flags and counts.
template <class R, class T>
void def_copied(py::class_<R>& cl, const char* name, T R::*field) {
  cl.def_property(name, [field](const R& r) { return r.*field; },
                  [field](R& r, T value) { r.*field = std::move(value); });
}

// A read-only property that returns a copy (strings, flags, records).
template <class R, class T>
void def_copied_readonly(py::class_<R>& cl, const char* name, T R::*field) {
  cl.def_property_readonly(name, [field](const R& r) { return r.*field; });
}

// A record field read as a view bound to its owner, assigned by copy.
template <class R, class T>
void def_bound(py::class_<R>& cl, const char* name, T R::*field) {
  cl.def_property(
      name, py::cpp_function([field](R& r) -> T& { return r.*field; }, py::return_value_policy::reference_internal),
      py::cpp_function([field](R& r, const T& value) { r.*field = value; }));
}

}  // namespace tarnel::pybind
