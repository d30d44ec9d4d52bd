// The provider dispatch receipt stores: the engine interface, the two engine
// stores and a durable store written in Python, which the engine calls back
// on its own threads.
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_result.hpp"
#include "bindings/context_runtime/context_area.hpp"

#include "tarnel/context/dispatch_receipt_store.hpp"
#include "tarnel/context/sqlite_dispatch_receipt_store.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::ProviderDispatchOutcomePutResult;
using tarnel::ProviderDispatchOutcomeReceipt;
using tarnel::ProviderDispatchReceipt;
using tarnel::ProviderDispatchReceiptPutResult;

// The engine calls a Python store from any thread; each override takes the
// interpreter lock for its whole body (or refuses once Python is going away).
// It holds no reference to its Python object: engine holders lease that
// object through own_python_receipt_store.
class PyDurableProviderDispatchReceiptStore : public DurableProviderDispatchReceiptStore {
 public:
  using DurableProviderDispatchReceiptStore::persist;

  ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override {
    callback_gil gil;
    py::function method = lookup("persist");
    if (!method) py::pybind11_fail("Tried to call pure virtual function \"DurableProviderDispatchReceiptStore::persist\"");
    py::object r = py::cast(receipt);
    return cast_python_result<ProviderDispatchReceiptPutResult>(call_python(method, {r}),
                                                             "DurableProviderDispatchReceiptStore.persist()");
  }

  ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                          const ProviderDispatchOutcomeReceipt& outcome) override {
    callback_gil gil;
    py::function method = lookup("settle");
    if (!method) py::pybind11_fail("Tried to call pure virtual function \"DurableProviderDispatchReceiptStore::settle\"");
    py::object d = py::cast(dispatch_id), o = py::cast(outcome);
    return cast_python_result<ProviderDispatchOutcomePutResult>(call_python(method, {d, o}),
                                                             "DurableProviderDispatchReceiptStore.settle()");
  }

  std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                        std::string_view dispatch_receipt_id) const override {
    callback_gil gil;
    py::function method = lookup("outcome");
    if (!method) py::pybind11_fail("Tried to call pure virtual function \"DurableProviderDispatchReceiptStore::outcome\"");
    py::object d = py::cast(dispatch_id), r = py::cast(dispatch_receipt_id);
    return cast_python_result<std::optional<ProviderDispatchOutcomeReceipt>>(
        call_python(method, {d, r}), "DurableProviderDispatchReceiptStore.outcome()");
  }

 private:
  // Empty when no Python object owns this store any more, the attribute is
  // missing or is the module's own binding, or a Python method of that name
  // is calling its base class's version on this object.
  py::function lookup(const char* name) const {
    return py::get_override(static_cast<const DurableProviderDispatchReceiptStore*>(this), name);
  }
};

// settle and outcome go through the outcome-store base, so the engine
// store's own operations answer even for a Python subclass.
template <class Self, class Cls>
void def_outcome_methods(Cls& cls) {
  using OutcomeStore = tarnel::ProviderDispatchOutcomeStore;
  cls.def(
         "settle",
         [](Self& self, std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
           return static_cast<OutcomeStore&>(self).settle(dispatch_id, outcome);
         },
         py::arg(), py::arg().none(false), py::pos_only())
      .def(
          "outcome",
          [](const Self& self, std::string_view dispatch_id, std::string_view receipt_id) {
            return static_cast<const OutcomeStore&>(self).outcome(dispatch_id, receipt_id);
          },
          py::arg(), py::arg(), py::pos_only());
}

}  // namespace

std::shared_ptr<ProviderDispatchReceiptStore> own_python_receipt_store(py::object object) {
  if (object.is_none()) return {};
  auto native = object.cast<std::shared_ptr<ProviderDispatchReceiptStore>>();
  if (!dynamic_cast<PyDurableProviderDispatchReceiptStore*>(native.get())) return native;
  return lease_python_owner(std::move(native), std::move(object));
}

std::shared_ptr<DurableProviderDispatchReceiptStore> own_python_durable_receipt_store(py::object object) {
  auto store = own_python_receipt_store(std::move(object));
  auto* durable = dynamic_cast<DurableProviderDispatchReceiptStore*>(store.get());
  if (store && !durable) throw py::type_error("a durable provider dispatch receipt store is required");
  return std::shared_ptr<DurableProviderDispatchReceiptStore>(std::move(store), durable);
}

void register_dispatch_receipt_stores(py::module_& m) {
  using Store = tarnel::ProviderDispatchReceiptStore;
  using Durable = tarnel::DurableProviderDispatchReceiptStore;
  using InMemory = tarnel::InMemoryProviderDispatchReceiptStore;
  using SQLite = tarnel::SQLiteProviderDispatchReceiptStore;

  py::class_<Store, std::shared_ptr<Store>>(m, "ProviderDispatchReceiptStore")
      .def(
          "persist", [](Store& self, const ProviderDispatchReceipt& receipt) { return self.persist(receipt); },
          py::arg().none(false), py::pos_only())
      .def(
          "state", [](const Store& self, std::string_view dispatch_id) { return self.state(dispatch_id); },
          py::arg(), py::pos_only());

  py::class_<Durable, Store, PyDurableProviderDispatchReceiptStore, std::shared_ptr<Durable>>(
      m, "DurableProviderDispatchReceiptStore")
      .def(py::init_alias<>());

  py::class_<InMemory, Store, std::shared_ptr<InMemory>> memory(m, "InMemoryProviderDispatchReceiptStore");
  memory.def(py::init<>());
  def_outcome_methods<InMemory>(memory);

  py::class_<SQLite, Durable, std::shared_ptr<SQLite>> sqlite(m, "SQLiteProviderDispatchReceiptStore");
  sqlite.def(py::init([](std::string database_path) { return std::make_shared<SQLite>(std::move(database_path)); }),
             py::arg("database_path"));
  def_outcome_methods<SQLite>(sqlite);
}

}  // namespace tarnel::pybind
