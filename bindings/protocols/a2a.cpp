// The `a2a` submodule: A2ARpcError with its two translators, the enums, then
// the records and the client in their registration order.
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_errors.hpp"
#include "bindings/protocols/a2a_area.hpp"

#include "tarnel/a2a/records.hpp"

namespace tarnel::pybind {
namespace {

namespace a2a = tarnel::a2a;

// Created once at start-up and never released.
PyObject* rpc_error_type = nullptr;

void translate_plain(std::exception_ptr pointer) {
  try {
    std::rethrow_exception(pointer);
  } catch (const a2a::A2ARpcError& error) {
    set_python_error(rpc_error_type, error.what());
  }
}

// Tried first: every A2ARpcError reaches Python with its `code`.
void translate_with_code(std::exception_ptr pointer) {
  try {
    std::rethrow_exception(pointer);
  } catch (const a2a::A2ARpcError& error) {
    set_python_error(rpc_error_type, error.what(),
                     [&error](py::object& instance) { instance.attr("code") = py::int_(static_cast<long>(error.code())); });
  }
}

void register_rpc_error(py::module_& sub) {
  rpc_error_type = new_exception_type(dotted_name_in(sub, "A2ARpcError"), PyExc_RuntimeError).release().ptr();
  sub.add_object("A2ARpcError", py::handle(rpc_error_type));
  py::register_exception_translator(&translate_plain);
  py::register_local_exception_translator(&translate_with_code);
}

void register_enums(py::module_& sub) {
  // No enumeration of the submodule has a docstring, not even the member list.
  py::options options;
  options.disable_enum_members_docstring();
  py::enum_<a2a::WireDialect>(sub, "WireDialect")
      .value("V0_3", a2a::WireDialect::V0_3)
      .value("V1_0", a2a::WireDialect::V1_0);
  py::enum_<a2a::TaskState>(sub, "TaskState")
      .value("Submitted", a2a::TaskState::Submitted)
      .value("Working", a2a::TaskState::Working)
      .value("InputRequired", a2a::TaskState::InputRequired)
      .value("Completed", a2a::TaskState::Completed)
      .value("Canceled", a2a::TaskState::Canceled)
      .value("Failed", a2a::TaskState::Failed)
      .value("Rejected", a2a::TaskState::Rejected)
      .value("AuthRequired", a2a::TaskState::AuthRequired)
      .value("Unknown", a2a::TaskState::Unknown);
  py::enum_<a2a::Role>(sub, "Role").value("User", a2a::Role::User).value("Agent", a2a::Role::Agent);
}

}  // namespace

void init_a2a(py::module_& m) {
  py::module_ sub = m.def_submodule("a2a", "Native A2A JSON-RPC discovery, tasks and streaming over HTTP.");
  register_rpc_error(sub);
  register_enums(sub);
  register_a2a_messages(sub);
  register_a2a_tasks(sub);
  register_a2a_client(sub);
}

}  // namespace tarnel::pybind
