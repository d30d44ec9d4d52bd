// What Python code hands back to the engine: the result of a Python override
// (stores, providers) or of a duck-typed callback (tools, the tool gate,
// conditions), converted to the engine type it stands for.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace tarnel::pybind {

namespace py = pybind11;

// The type of `obj` as Python prints it: "<class 'dict'>". Requires the
// interpreter lock.
std::string type_text(py::handle obj);

// What a callable returned, for an error text: "None", "a coroutine" or the
// name of its type. A coroutine is closed unawaited: nothing on the engine's
// side runs an event loop for it. Requires the interpreter lock.
std::string returned_what(py::handle result);

// The Python name of a bound engine type, or "native object" when it is not
// bound. Requires the interpreter lock.
std::string bound_type_name(const std::type_info& type);

// The Python result an engine type stands for, as an error text names it:
// "str", "bool", "a Checkpoint", "a list of Checkpoint", "a StoreItem or
// None". `article` asks for "a" before a class name.
template <class T>
struct result_noun {
  static std::string get(bool article) { return (article ? "a " : "") + bound_type_name(typeid(T)); }
};
template <>
struct result_noun<std::string> {
  static std::string get(bool) { return "str"; }
};
template <>
struct result_noun<bool> {
  static std::string get(bool) { return "bool"; }
};
template <class T>
struct result_noun<std::shared_ptr<T>> : result_noun<T> {};
template <class T>
struct result_noun<std::optional<T>> {
  static std::string get(bool article) { return result_noun<T>::get(article) + " or None"; }
};
template <class T>
struct result_noun<std::vector<T>> {
  static std::string get(bool article) { return (article ? "a list of " : "list of ") + result_noun<T>::get(false); }
};

// The binding library's cast error text, with what helps in place of its
// C++ type: "Unable to cast Python instance of type <class 'X'>: <source>
// returned <what>, not <expected>[; <hint>]". `culprit` is the object that
// did not convert: the result, or a None inside it. Requires the
// interpreter lock.
std::string wrong_result_text(py::handle result, py::handle culprit, std::string_view source,
                              std::string_view expected, std::string_view hint = {});

// The result converted to T. One that does not convert raises the binding
// library's cast error (a RuntimeError) naming `source` (the callable, e.g.
// "CheckpointStore.list()"), what it returned, what it returns instead and
// `hint`, when given. The binding library signals None where a native
// object is required (alone or inside a list) with its reference-cast
// error, which inside a bound call reads as an overload mismatch (Python
// would see a TypeError blaming the caller's arguments): it becomes the
// same cast error. Requires the interpreter lock.
// (GCC misreads the enum casters' value as maybe uninitialized once the
// cast sits in a try block.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class T>
T cast_python_result(py::handle result, std::string_view source, std::string_view hint = {}) {
  try {
    return py::cast<T>(result);
  } catch (const py::reference_cast_error&) {
    throw py::cast_error(wrong_result_text(result, py::none(), source, result_noun<T>::get(true), hint));
  } catch (const py::cast_error&) {
    throw py::cast_error(wrong_result_text(result, result, source, result_noun<T>::get(true), hint));
  }
}
#pragma GCC diagnostic pop

}  // namespace tarnel::pybind
