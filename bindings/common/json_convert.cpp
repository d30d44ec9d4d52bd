#include "bindings/common/prelude.hpp"

#include <string>
#include <unordered_map>

#include "tarnel/support/json_text.hpp"

namespace tarnel::pybind {
namespace {

// Bounds the recursion of both conversions with the interpreter's own guard,
// so self-containing or absurdly deep input raises RecursionError instead of
// exhausting the native stack.
class recursion_guard {
 public:
  recursion_guard() {
    if (Py_EnterRecursiveCall(" while converting a JSON value")) throw py::error_already_set();
  }
  ~recursion_guard() { Py_LeaveRecursiveCall(); }
};

// Counts the containers being converted on this thread: a value deeper
// than kMaxJsonDepth is refused here, before any store or run sees it, so
// every value the engine holds is one that every checkpoint store keeps.
// Thread-local because the conversion recurses through itself.
thread_local std::size_t container_depth = 0;

class container_level {
 public:
  container_level() {
    if (container_depth >= support::kMaxJsonDepth) {
      PyErr_SetString(PyExc_RecursionError, ("JSON value nests deeper than " +
                                             std::to_string(support::kMaxJsonDepth) + " levels").c_str());
      throw py::error_already_set();
    }
    ++container_depth;
  }
  ~container_level() { --container_depth; }
  container_level(const container_level&) = delete;
  container_level& operator=(const container_level&) = delete;
};

// Strict UTF-8 text of a str (or str subclass); the cast fails with the
// binding library's text for lone surrogates. An ASCII str is its own UTF-8.
std::string utf8_of(py::handle s) {
  PyObject* o = s.ptr();
  if (PyUnicode_CheckExact(o) && PyUnicode_IS_ASCII(o))
    return std::string(static_cast<const char*>(PyUnicode_DATA(o)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
  return py::cast<std::string>(s);
}

tarnel::json int_to_json(py::handle obj) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return tarnel::json(static_cast<std::int64_t>(v));
  }
  // Beyond int64: the nearest double, or the cast failure beyond that.
  return tarnel::json(py::cast<double>(obj));
}

tarnel::json dict_to_json(py::handle obj) {
  container_level level;
  tarnel::json out = tarnel::json::object();
  auto& members = out.get_ref<tarnel::json::object_t&>();
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  bool all_exact_str = true;
  {
    Py_ssize_t probe = 0;
    while (PyDict_Next(obj.ptr(), &probe, &key, &value))
      if (!PyUnicode_CheckExact(key)) { all_exact_str = false; break; }
  }
  if (all_exact_str) {
    // Distinct str keys give distinct texts: append without lookups.
    members.reserve(static_cast<std::size_t>(PyDict_Size(obj.ptr())));
    while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
      py::object k = py::reinterpret_borrow<py::object>(key);
      py::object v = py::reinterpret_borrow<py::object>(value);
      std::string text = utf8_of(k);
      tarnel::json converted = py_to_json(v);
      members.emplace_back(std::move(text), std::move(converted));
    }
    return out;
  }
  // Keys of other types may share a text: a later entry replaces an earlier
  // one in place.
  std::unordered_map<std::string, std::size_t> index;
  while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
    py::object k = py::reinterpret_borrow<py::object>(key);
    py::object v = py::reinterpret_borrow<py::object>(value);
    std::string text = utf8_of(py::str(k));
    tarnel::json converted = py_to_json(v);
    auto [it, fresh] = index.try_emplace(text, members.size());
    if (fresh)
      members.emplace_back(std::move(text), std::move(converted));
    else
      (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(converted);
  }
  return out;
}

// An array or object: the values that recurse, under the guard.
py::object containers_to_py(const tarnel::json& value) {
  recursion_guard guard;
  if (value.is_array()) {
    py::list out(value.size());
    std::size_t i = 0;
    for (const auto& e : value) PyList_SET_ITEM(out.ptr(), i++, json_to_py(e).release().ptr());
    return out;
  }
  py::dict out;
  for (const auto& [k, v] : value.items()) {
    py::object converted = json_to_py(v);
    PyObject* key = PyUnicode_DecodeUTF8(k.data(), static_cast<Py_ssize_t>(k.size()), "strict");
    if (!key) throw py::error_already_set();
    py::object key_obj = py::reinterpret_steal<py::object>(key);
    out[key_obj] = converted;
  }
  return out;
}

}  // namespace

tarnel::json py_to_json(py::handle obj) {
  // Scalars first: they do not recurse, so they skip the guard.
  PyObject* o = obj.ptr();
  if (o == Py_None) return tarnel::json(nullptr);
  if (Py_TYPE(o) == &PyBool_Type) return tarnel::json(o == Py_True);
  if (PyLong_Check(o)) return int_to_json(obj);
  if (PyFloat_Check(o)) return tarnel::json(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) return tarnel::json(utf8_of(obj));
  recursion_guard guard;
  if (PyDict_Check(o)) return dict_to_json(obj);
  if (PyList_Check(o) || PyTuple_Check(o)) {
    container_level level;
    tarnel::json out = tarnel::json::array();
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o))
      out.get_ref<tarnel::json::array_t&>().reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o)));
    for (py::handle item : py::reinterpret_borrow<py::iterable>(obj)) out.push_back(py_to_json(item));
    return out;
  }
  return tarnel::json(utf8_of(py::str(obj)));
}

py::object json_to_py(const tarnel::json& value) {
  if (value.is_structured()) return containers_to_py(value);
  switch (value.type()) {
    case tarnel::json::value_t::null:
      return py::none();
    case tarnel::json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case tarnel::json::value_t::number_integer:
      return py::int_(value.get<std::int64_t>());
    case tarnel::json::value_t::number_unsigned:
      return py::int_(value.get<std::uint64_t>());
    case tarnel::json::value_t::number_float:
      return py::float_(value.get<double>());
    case tarnel::json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      PyObject* str = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
      if (!str) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(str);
    }
    default:
      return py::none();
  }
}

}  // namespace tarnel::pybind
