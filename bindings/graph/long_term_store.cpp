// StoreItem, the abstract Store with its Python trampoline, and InMemoryStore.
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_result.hpp"
#include "bindings/graph/store_area.hpp"

#include <stdexcept>

#include "tarnel/graph/store.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::graph::InMemoryStore;
using tarnel::graph::Store;
using tarnel::graph::StoreItem;
using tarnel::graph::StoreNamespace;

// Exposes the long-term key/value store to Python: StoreItem as a record, Store as an abstract
// base whose Python subclasses native code reaches through PyStore, and InMemoryStore as a
// concrete store. One template binds the same five operations onto both Store and InMemoryStore,
// and calls from Python go through the virtual interface. When the object is a Python subclass,
// PyStore turns those virtual calls back into lookups of its Python methods. Values cross the
// boundary as JSON through py_to_json and json_to_py.
constexpr const char* kStoreDoc =
    "Cross-thread long-term memory, namespaced key/value.\n"
    "\n"
    "Where a checkpoint remembers one conversation, a Store remembers the user\n"
    "across all of them. Install one with ``engine.set_store(store)``; node\n"
    "bodies then reach it through ``input.ctx.store``.\n"
    "\n"
    "This class is abstract: use InMemoryStore, or subclass it to back it with\n"
    "a database.";

// Lets a Python subclass of Store serve as the engine's store. Every
// operation holds the interpreter lock for the whole call, conversions
// included, so engine threads sharing one Python store are serialised.
class PyStore : public Store {
 public:
  // Converts the namespace, key and JSON value to Python objects under the lock, then calls the
  // subclass's put; whatever it returns is discarded.
  void put(const StoreNamespace& ns, const std::string& key, const json& value) override {
    callback_gil gil;
    py::function fn = override_of("put", "Tried to call pure virtual function \"Store::put\"");
    py::object n = py::cast(ns), k = py::cast(key), v = json_to_py(value);
    call_python(fn, {n, k, v});
  }

  // The Python result is converted into std::optional<StoreItem>, with 'Store.get()' passed as the
  // label for that conversion.
  std::optional<StoreItem> get(const StoreNamespace& ns, const std::string& key) const override {
    callback_gil gil;
    py::function fn = override_of("get", "Tried to call pure virtual function \"Store::get\"");
    py::object n = py::cast(ns), k = py::cast(key);
    py::object result = call_python(fn, {n, k});
    return cast_python_result<std::optional<StoreItem>>(result, "Store.get()");
  }

  // The limit reaches Python as a plain int; the returned object must convert to a list of
  // StoreItem.
  std::vector<StoreItem> search(const StoreNamespace& ns_prefix, std::int32_t limit) const override {
    callback_gil gil;
    py::function fn = override_of("search", "Tried to call pure virtual function \"Store::search\"");
    py::object n = py::cast(ns_prefix), l = py::int_(limit);
    return cast_python_result<std::vector<StoreItem>>(call_python(fn, {n, l}), "Store.search()");
  }

  // As with put, nothing is read back from the Python call.
  void delete_item(const StoreNamespace& ns, const std::string& key) override {
    callback_gil gil;
    py::function fn =
        override_of("delete_item", "Tried to call pure virtual function \"Store::delete_item\"");
    py::object n = py::cast(ns), k = py::cast(key);
    call_python(fn, {n, k});
  }

  // The prefix is cast to a Python object, and the result must convert to a list of namespaces.
  std::vector<StoreNamespace> list_namespaces(const StoreNamespace& prefix) const override {
    callback_gil gil;
    py::function fn = override_of("list_namespaces",
                                  "Tried to call pure virtual function \"Store::list_namespaces\"");
    py::object p = py::cast(prefix);
    return cast_python_result<std::vector<StoreNamespace>>(call_python(fn, {p}), "Store.list_namespaces()");
  }

 private:
  // The binding library's lookup: a method inherited unchanged from Store,
  // or one calling itself through super(), is no override.
  py::function override_of(const char* name, const char* missing) const {
    // get_override is keyed on the Store type, so the pointer is cast to that base before the
    // lookup.
    py::function fn = py::get_override(static_cast<const Store*>(this), name);
    // A Python subclass that leaves the method undefined gets a RuntimeError carrying the given
    // message.
    if (!fn) throw std::runtime_error(missing);
    return fn;
  }
};

// Prefixes each namespace part and then the key with '/': ns ['users', 'u1'] with key 'prefs'
// gives '<StoreItem /users/u1/prefs>', and an empty namespace with key 'k' gives '<StoreItem /k>'.
std::string item_repr(const StoreItem& item) {
  std::string text = "<StoreItem ";
  for (const auto& part : item.ns) {
    text += '/';
    text += part;
  }
  text += '/';
  text += item.key;
  text += '>';
  return text;
}

// The five operations, bound once per class so that each class carries its
// own docstrings. Calls go through the virtual interface, so they reach
// whatever concrete store the object is.
template <class Class>
void def_store_methods(Class& cls, const char* put_doc, const char* get_doc, const char* search_doc,
                       const char* list_doc) {
  using Self = typename Class::type;
  cls.def(
      "put",
      [](Self& self, const StoreNamespace& ns, const std::string& key, py::object value) {
        const json converted = py_to_json(value);
        self.put(ns, key, converted);
      },
      py::arg("ns"), py::arg("key"), py::arg("value"), put_doc);
  // Only the abstract Store returns the optional straight to the binding's conversion; concrete
  // classes unwrap it here, returning None when it is empty and casting the moved item otherwise.
  if constexpr (std::is_same_v<Self, Store>) {
    cls.def(
        "get", [](Self& self, const StoreNamespace& ns, const std::string& key) { return self.get(ns, key); },
        py::arg("ns"), py::arg("key"), get_doc);
  } else {
    cls.def(
        "get",
        [](Self& self, const StoreNamespace& ns, const std::string& key) -> py::object {
          auto item = self.get(ns, key);
          if (!item) return py::none();
          return py::cast(std::move(*item));
        },
        py::arg("ns"), py::arg("key"), get_doc);
  }
  cls.def(
      "search",
      [](Self& self, const StoreNamespace& ns_prefix, std::int32_t limit) {
        return self.search(ns_prefix, limit);
      },
      py::arg("ns_prefix"), py::arg("limit") = 100, search_doc);
  cls.def(
      "delete_item", [](Self& self, const StoreNamespace& ns, const std::string& key) { self.delete_item(ns, key); },
      py::arg("ns"), py::arg("key"));
  // With no argument the prefix is an empty namespace.
  cls.def(
      "list_namespaces", [](Self& self, const StoreNamespace& prefix) { return self.list_namespaces(prefix); },
      py::arg("prefix") = StoreNamespace{}, list_doc);
}

}  // namespace

void register_long_term_store(py::module_& m) {
  py::class_<StoreItem>(m, "StoreItem",
                        "One item in the Store: its namespace, its key, its value, and when it was written.")
      .def(py::init<>())
      .def_readwrite("ns", &StoreItem::ns, "Hierarchical namespace, e.g. [\"users\", \"u1\", \"prefs\"].")
      .def_readwrite("key", &StoreItem::key)
      .def_property("value", json_property_getter(&StoreItem::value), json_property_setter(&StoreItem::value))
      .def_readwrite("created_at", &StoreItem::created_at, "Unix epoch milliseconds.")
      .def_readwrite("updated_at", &StoreItem::updated_at, "Unix epoch milliseconds.")
      .def("__repr__", [](const StoreItem& item) {
        const std::string text = item_repr(item);
        return py::str(text.data(), text.size());
      });

  // PyStore is the trampoline and shared_ptr the holder, so an instance of a Python subclass can
  // be handed to native code that expects a shared Store.
  py::class_<Store, PyStore, std::shared_ptr<Store>> store(m, "Store", kStoreDoc);
  store.def(py::init<>());
  // Null pointers leave Store's bound methods without docstrings.
  def_store_methods(store, nullptr, nullptr, nullptr, nullptr);

  py::class_<InMemoryStore, Store, std::shared_ptr<InMemoryStore>> memory(
      m, "InMemoryStore", "Reference Store: everything in a process-lifetime map, thread-safe.");
  memory.def(py::init<>());
  def_store_methods(memory, "Write a value. Overwrites whatever was there.",
                    "Read a value. Returns None when there is nothing there \xE2\x80\x94 absence is an "
                    "answer, not an error.",
                    "Every item whose namespace starts with this prefix. ``search([\"users\"])`` finds "
                    "everything under every user.",
                    "Namespaces that currently hold at least one item.");
  // len() reports whatever size() returns for this store.
  memory.def("__len__", [](const InMemoryStore& self) { return self.size(); });
}

}  // namespace tarnel::pybind
