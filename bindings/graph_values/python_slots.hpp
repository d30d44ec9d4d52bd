// Lookups shared by the engine-side slots of Python node factories, reducers
// and conditions registered process-wide: the callable lives in a module
// dictionary and is found by name at every call.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tarnel::pybind {

namespace py = pybind11;

// A dict as is; anything else through dict().
py::dict as_dict(py::object value);

// What a slot looks up: the module dictionary and the words of its error.
struct SlotKind {
  const char* dict_attr;  // "_python_reducers"
  const char* kind;       // "reducer"
  const char* registry;   // "ReducerRegistry"
  const char* noun;       // "reducer" (the Python <noun> registry)
  const char* verb;       // "reducer" (register_<verb>)
};

// Imports tarnel_engine._tarnel, reads the dictionary and returns its item
// `name`. A missing item throws std::runtime_error; a non-callable item
// raises TypeError. Requires the interpreter lock.
py::object registered_callable(const SlotKind& slot, const std::string& name);

}  // namespace tarnel::pybind
