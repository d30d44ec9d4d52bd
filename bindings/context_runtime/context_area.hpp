// Registration steps of the durable context runtime area, called by
// init_context_runtime in its fixed order, and the artifact-list argument
// they share.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "tarnel/context/artifact.hpp"
#include "tarnel/context/dispatch_receipt_store.hpp"

namespace tarnel::pybind {

namespace py = pybind11;

void register_history_records(py::module_& m);
void register_artifacts(py::module_& m);
void register_epochs(py::module_& m);
void register_assembly_receipts(py::module_& m);
void register_context_stores(py::module_& m);
void register_context_requirements(py::module_& m);
void register_turn_assembler(py::module_& m);
void register_transform_receipts(py::module_& m);
void register_dispatch_receipts(py::module_& m);
void register_dispatch_receipt_stores(py::module_& m);
// ControlledProvider, RuntimeInterpositionController, StrictRuntimeProfile.
void register_journaled_dispatch(py::module_& m);

// The engine pointer of a Python receipt store object (None gives an empty
// pointer). For a store written in Python the pointer also keeps the Python
// object alive, so an engine holder never finds its methods gone; it is
// released under the interpreter lock. Every engine holder of a Python-given
// store takes it through these. Requires the lock.
std::shared_ptr<tarnel::ProviderDispatchReceiptStore> own_python_receipt_store(py::object object);
// As above; TypeError unless the store is durable.
std::shared_ptr<tarnel::DurableProviderDispatchReceiptStore> own_python_durable_receipt_store(py::object object);

// A list of artifacts handed to an engine call: built fresh from any sequence
// (not str or bytes) of ContextArtifact, each item copied.
struct ArtifactList {
  std::vector<tarnel::ContextArtifact> items;
};

}  // namespace tarnel::pybind

namespace pybind11::detail {

// A caster of its own rather than the stl list caster: an item that is not a
// ContextArtifact (None included) must make the call's arguments incompatible
// (TypeError) instead of failing a reference cast after the match.
template <>
struct type_caster<tarnel::pybind::ArtifactList> {
  PYBIND11_TYPE_CASTER(tarnel::pybind::ArtifactList, const_name("list[ContextArtifact]"));

  bool load(handle src, bool) {
    if (!isinstance<sequence>(src) || isinstance<str>(src) || isinstance<bytes>(src)) return false;
    auto items = reinterpret_borrow<sequence>(src);
    tarnel::pybind::ArtifactList built;
    built.items.reserve(items.size());
    for (auto item : items) {
      if (!isinstance<tarnel::ContextArtifact>(item)) return false;
      built.items.push_back(item.cast<const tarnel::ContextArtifact&>());
    }
    value = std::move(built);
    return true;
  }

  static handle cast(const tarnel::pybind::ArtifactList& src, return_value_policy, handle) {
    list out;
    for (const auto& item : src.items) out.append(pybind11::cast(item));
    return out.release();
  }
};

}  // namespace pybind11::detail
