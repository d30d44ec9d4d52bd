// Live list classes: Python views of tarnel::stable_vector<T>.
//
// Indexing and iteration hand out the element's own node, so element objects
// stay valid however the list changes later; everything that stores into a
// list stores copies, and pop/slices return copies.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "tarnel/containers/stable_vector.hpp"

namespace tarnel::pybind {

namespace py = pybind11;

// A shared holder lets a list object be either an independent list or an aliasing view into a
// field of another record.
template <class T>
using live_list_holder = std::shared_ptr<tarnel::stable_vector<T>>;

// A view of a list field inside `owner`, keeping the owner alive.
template <class T, class Owner>
live_list_holder<T> live_list_view(const std::shared_ptr<Owner>& owner, tarnel::stable_vector<T> Owner::*field) {
  // Aliasing constructor: the pointer shares the owner's control block but points at the field, so
  // no list is allocated and the whole owner stays alive while the view exists.
  return live_list_holder<T>(owner, &((*owner).*field));
}

namespace live_list_detail {

// Python-style index: with n = 3, i = -1 becomes 2, while i = -4 (giving -1) and i = 3 both raise
// IndexError.
inline std::size_t wrap_index(py::ssize_t i, std::size_t n) {
  if (i < 0) i += static_cast<py::ssize_t>(n);
  if (i < 0 || static_cast<std::size_t>(i) >= n) throw py::index_error();
  return static_cast<std::size_t>(i);
}

// Stores the list and a position rather than a container iterator. Its end test rereads size(), so
// iteration follows appends and removals made during the loop.
template <class T>
struct node_iterator {
  const tarnel::stable_vector<T>* v;
  std::size_t i;
  std::shared_ptr<T> operator*() const { return v->node(i); }
  node_iterator& operator++() { ++i; return *this; }
};
struct node_sentinel {};
template <class T>
bool operator==(const node_iterator<T>& it, node_sentinel) { return it.i >= it.v->size(); }

}  // namespace live_list_detail

template <class T>
void bind_live_list(py::module_& m, const char* name, const char* doc) {
  using V = tarnel::stable_vector<T>;
  using namespace live_list_detail;
  constexpr const char* kExtendDoc = "Extend the list by appending all the items in the given list";

  // module_local keeps this registration private to the extension module, so another module
  // binding the same stable_vector type does not clash with it.
  py::class_<V, live_list_holder<T>> cl(m, name, py::module_local(true), doc);
  cl.def(py::init<>());
  cl.def(py::init<const V&>(), "Copy constructor");
  cl.def("append", [](V& v, const T& x) { v.push_back(x); }, py::arg("x"), "Add an item to the end of the list");
  cl.def(py::init([](const py::iterable& items) {
    auto v = std::make_shared<V>();
    // Each item is cast to T and pushed as a copy; a failing cast raises before the new list is
    // returned.
    for (py::handle h : items) v->push_back(h.cast<T>());
    return v;
  }));
  cl.def("clear", [](V& v) { v.clear(); }, "Clear the contents");
  cl.def("extend", [](V& v, const V& src) {
    V copy(src);  // src may be v itself
    // Nodes come from the local copy, so the list gains copies rather than sharing src's element
    // nodes, even when src is v itself.
    for (std::size_t i = 0; i < copy.size(); ++i) v.insert_node(v.size(), copy.node(i));
  }, py::arg("L"), kExtendDoc);
  cl.def("extend", [](V& v, const py::iterable& items) {
    const std::size_t old = v.size();
    try {
      for (py::handle h : items) v.push_back(h.cast<T>());
    } catch (...) {
      while (v.size() > old) v.pop_back();
      throw;
    }
  }, py::arg("L"), kExtendDoc);
  cl.def("insert", [](V& v, py::ssize_t i, const T& x) {
    const auto n = static_cast<py::ssize_t>(v.size());
    if (i < 0) i += n;
    // Negative indices wrap once; i equal to n appends. An index past either end raises IndexError
    // rather than clamping.
    if (i < 0 || i > n) throw py::index_error();
    v.insert(static_cast<std::size_t>(i), x);
  }, py::arg("i"), py::arg("x"), "Insert an item at a given position.");
  cl.def("pop", [](V& v) {
    if (v.empty()) throw py::index_error();
    auto node = v.detach(v.size() - 1);
    // The detached node stays with any element object already handed out, and the caller receives
    // a separate copy.
    return std::make_shared<T>(*node);
  }, "Remove and return the last item");
  cl.def("pop", [](V& v, py::ssize_t i) {
    auto node = v.detach(wrap_index(i, v.size()));
    return std::make_shared<T>(*node);
  }, py::arg("i"), "Remove and return the item at index ``i``");
  cl.def("__setitem__", [](V& v, py::ssize_t i, const T& x) { v.replace(wrap_index(i, v.size()), x); });
  cl.def("__getitem__", [](const V& v, const py::slice& slice) {
    std::size_t start, stop, step, len;
    // Example: for a 5-element list and the slice [1::2], compute gives start 1, step 2 and len 2,
    // so indices 1 and 3 are copied.
    if (!slice.compute(v.size(), &start, &stop, &step, &len)) throw py::error_already_set();
    auto out = std::make_shared<V>();
    out->reserve(len);
    for (std::size_t k = 0; k < len; ++k, start += step) out->push_back(v[start]);
    return out;
  }, py::arg("s"), "Retrieve list elements using a slice object");
  cl.def("__setitem__", [](V& v, const py::slice& slice, const V& value) {
    std::size_t start, stop, step, len;
    if (!slice.compute(v.size(), &start, &stop, &step, &len)) throw py::error_already_set();
    // Slice assignment never resizes the list: the right-hand side must supply exactly one value
    // per selected index.
    if (len != value.size()) throw std::runtime_error("Left and right hand size of slice assignment have different sizes!");
    V copy(value);  // value may be v itself
    for (std::size_t k = 0; k < len; ++k, start += step) v.replace(start, copy[k]);
  }, "Assign list elements using a slice object");
  cl.def("__delitem__", [](V& v, py::ssize_t i) { v.erase(wrap_index(i, v.size())); },
         "Delete the list elements at index ``i``");
  cl.def("__delitem__", [](V& v, const py::slice& slice) {
    std::size_t start, stop, step, len;
    if (!slice.compute(v.size(), &start, &stop, &step, &len)) throw py::error_already_set();
    std::vector<std::size_t> picked;
    picked.reserve(len);
    for (std::size_t k = 0; k < len; ++k, start += step) picked.push_back(start);
    // Erase from the back so the remaining indices stay put.
    std::sort(picked.begin(), picked.end(), std::greater<>());
    for (std::size_t i : picked) v.erase(i);
  }, "Delete list elements using a slice object");
  cl.def("__getitem__", [](const V& v, py::ssize_t i) { return v.node(wrap_index(i, v.size())); },
         py::keep_alive<0, 1>());
  cl.def("__iter__", [](const V& v) {
    return py::make_iterator<py::return_value_policy::automatic, node_iterator<T>, node_sentinel, std::shared_ptr<T>>(
        node_iterator<T>{&v, 0}, node_sentinel{});
  }, py::keep_alive<0, 1>());
  cl.def("__bool__", [](const V& v) { return !v.empty(); }, "Check whether the list is nonempty");
  cl.def("__len__", [](const V& v) { return v.size(); });
  // Lets a plain Python list be passed wherever this list class is expected, converting through
  // the iterable constructor.
  py::implicitly_convertible<py::list, V>();
}

}  // namespace tarnel::pybind
