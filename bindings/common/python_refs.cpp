#include "bindings/common/prelude.hpp"
#include "bindings/common/python_refs.hpp"

#include <map>
#include <typeindex>
#include <utility>

namespace tarnel::pybind {
namespace {

// What one engine object owns: the holders made for it (weak, so a holder
// the object dropped goes away; the raw cell is read only while one of its
// owners is alive, and its deleter waits for the interpreter lock that every
// reader holds) and the plain references it keeps.
struct OwnedRefs {
  std::weak_ptr<const void> owner;
  std::vector<std::pair<std::weak_ptr<py::object>, py::object*>> cells;
  std::vector<py::object> kept;
};

using Key = std::pair<const void*, std::type_index>;

// Guarded by the interpreter lock. Entries go with their owner's Python
// object; an entry whose object died first (a C++ owner outlived it) is
// replaced when its address comes back.
std::map<Key, OwnedRefs>& table() {
  static auto* t = new std::map<Key, OwnedRefs>();
  return *t;
}

bool same_owner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

OwnedRefs& refs_for(const std::weak_ptr<const void>& owner, const void* key, const std::type_info& type) {
  OwnedRefs& refs = table()[Key{key, std::type_index(type)}];
  if (refs.owner.expired() || !same_owner(refs.owner, owner)) {
    OwnedRefs stale = std::exchange(refs, OwnedRefs{owner, {}, {}});
    (void)stale;  // its references go after the entry is replaced
  }
  return refs;
}

// Records a holder; the ones their owners dropped are swept out whenever
// the list would grow, so an object given callables again and again keeps
// a list as long as what it holds.
void add_cell(OwnedRefs& refs, const std::shared_ptr<py::object>& cell) {
  auto& cells = refs.cells;
  if (cells.size() == cells.capacity())
    std::erase_if(cells, [](const auto& entry) { return entry.first.expired(); });
  cells.emplace_back(cell, cell.get());
}

thread_local held_by* t_scope = nullptr;

// Where the record of the C++ object a Python instance holds would be.
// Instances made by the class (or a Python subclass) are registered in its
// type cache before the collector can see them, so this allocates nothing.
std::map<Key, OwnedRefs>::iterator find_refs(PyObject* self) {
  py::detail::type_info* type = py::detail::get_type_info(Py_TYPE(self));
  if (!type) return table().end();
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder v_h = inst->get_value_and_holder(type, false);
  if (!v_h || !v_h.holder_constructed() || !v_h.value_ptr()) return table().end();
  return table().find(Key{v_h.value_ptr(), std::type_index(*type->cpptype)});
}

OwnedRefs* refs_of(PyObject* self) {
  auto it = find_refs(self);
  if (it == table().end() || it->second.owner.expired()) return nullptr;
  return &it->second;
}

bool has_dict(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  return type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
}

int traverse_owned(PyObject* self, visitproc visit, void* arg) {
  if (has_dict(self)) {
    if (int r = py::detail::pybind11_traverse(self, visit, arg)) return r;
  } else {
    Py_VISIT(Py_TYPE(self));
  }
  OwnedRefs* refs = refs_of(self);
  if (!refs) return 0;
  for (auto& [cell, raw] : refs->cells)
    if (!cell.expired()) Py_VISIT(raw->ptr());
  for (auto& obj : refs->kept) Py_VISIT(obj.ptr());
  return 0;
}

// Drops what the object's C++ side owns: its holders become empty (a call
// through one raises) and its kept references go. The record is emptied
// before any reference goes, since dropping one may run any Python code.
int clear_owned(PyObject* self) {
  if (has_dict(self)) py::detail::pybind11_clear(self);
  OwnedRefs* refs = refs_of(self);
  if (!refs) return 0;
  auto cells = std::move(refs->cells);
  auto kept = std::move(refs->kept);
  refs->cells.clear();
  refs->kept.clear();
  for (auto& [cell, raw] : cells) {
    if (cell.expired()) continue;  // checked again after each drop below
    py::object dropped = std::move(*raw);
  }
  kept.clear();
  return 0;
}

// The record goes with the Python object (its kept references after the
// object left the collector's lists, as every dealloc must).
void dealloc_owned(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto it = find_refs(self);
  if (it != table().end()) {
    OwnedRefs gone = std::move(it->second);
    table().erase(it);
  }
  py::detail::pybind11_object_dealloc(self);
}

}  // namespace

held_by::held_by() : outer_(t_scope) { t_scope = this; }

held_by::~held_by() { t_scope = outer_; }

void held_by::adopt_erased(std::weak_ptr<const void> owner, const void* key, const std::type_info& type) {
  owner_ = std::move(owner);
  key_ = key;
  type_ = &type;
  OwnedRefs& refs = refs_for(owner_, key_, *type_);
  for (auto& cell : pending_)
    if (auto held = cell.lock()) add_cell(refs, held);
  pending_.clear();
}

void held_by::note(const std::shared_ptr<py::object>& cell) {
  held_by* scope = t_scope;
  if (!scope) return;
  if (!scope->type_) {
    scope->pending_.push_back(cell);
    return;
  }
  add_cell(refs_for(scope->owner_, scope->key_, *scope->type_), cell);
}

held_by_none::held_by_none() noexcept : saved_(t_scope) { t_scope = nullptr; }

held_by_none::~held_by_none() { t_scope = saved_; }

void keep_alive_erased(std::weak_ptr<const void> owner, const void* key, const std::type_info& type, py::handle obj) {
  auto& kept = refs_for(owner, key, type).kept;
  for (const auto& already : kept)
    if (already.is(obj)) return;
  kept.push_back(py::reinterpret_borrow<py::object>(obj));
}

py::custom_type_setup collected() {
  return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &traverse_owned;
    type->tp_clear = &clear_owned;
    type->tp_dealloc = &dealloc_owned;
  });
}

}  // namespace tarnel::pybind
