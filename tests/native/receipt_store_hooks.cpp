// Drives a receipt store the way the engine does: through its C++ interface,
// on a thread of its own that does not hold the interpreter lock.
#include "bindings/common/prelude.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "tarnel/context/dispatch_receipt_store.hpp"

namespace py = pybind11;

namespace {

using tarnel::ProviderDispatchOutcomeStore;
using tarnel::ProviderDispatchReceiptStore;

// Runs `work` on a new thread with the lock released; rethrows its error.
template <class F>
auto on_engine_thread(F work) {
  std::optional<decltype(work())> result;
  std::exception_ptr error;
  {
    py::gil_scoped_release release;
    std::thread([&] {
      try {
        result.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
    }).join();
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

ProviderDispatchOutcomeStore& outcome_store(const std::shared_ptr<ProviderDispatchReceiptStore>& store) {
  auto* outcomes = dynamic_cast<ProviderDispatchOutcomeStore*>(store.get());
  if (!outcomes) throw py::type_error("store keeps no outcomes");
  return *outcomes;
}

// An engine holder of a store, as a controller keeps one: taken through the
// module's lease, so a Python-written store stays alive while it is held.
std::shared_ptr<ProviderDispatchReceiptStore> g_held;

}  // namespace

void register_receipt_store_hooks(py::module_& m) {
  m.def("engine_persist", [](std::shared_ptr<ProviderDispatchReceiptStore> store,
                             const tarnel::ProviderDispatchReceipt& receipt) {
    return on_engine_thread([&] { return store->persist(receipt); });
  });
  m.def("engine_persist_for", [](std::shared_ptr<ProviderDispatchReceiptStore> store, std::string dispatch_id,
                                 const tarnel::ProviderDispatchReceipt& receipt) {
    return on_engine_thread([&] { return store->persist(dispatch_id, receipt); });
  });
  m.def("engine_state", [](std::shared_ptr<ProviderDispatchReceiptStore> store, std::string dispatch_id,
                           std::optional<std::string> receipt_id) {
    return on_engine_thread([&] { return receipt_id ? store->state(dispatch_id, *receipt_id) : store->state(dispatch_id); });
  });
  m.def("engine_settle", [](std::shared_ptr<ProviderDispatchReceiptStore> store, std::string dispatch_id,
                            const tarnel::ProviderDispatchOutcomeReceipt& outcome) {
    auto& outcomes = outcome_store(store);
    return on_engine_thread([&] { return outcomes.settle(dispatch_id, outcome); });
  });
  m.def("engine_outcome", [](std::shared_ptr<ProviderDispatchReceiptStore> store, std::string dispatch_id,
                             std::string receipt_id) {
    auto& outcomes = outcome_store(store);
    return on_engine_thread([&] { return outcomes.outcome(dispatch_id, receipt_id); });
  });
  m.def("engine_hold_receipt_store", [](py::object store) {
    auto native = store.cast<std::shared_ptr<ProviderDispatchReceiptStore>>();
    g_held = tarnel::pybind::lease_python_owner(std::move(native), std::move(store));
  });
  m.def("engine_held_persist", [](const tarnel::ProviderDispatchReceipt& receipt) {
    auto store = g_held;
    return on_engine_thread([&] { return store->persist(receipt); });
  });
  // Dropped on a thread that does not hold the interpreter lock.
  m.def("engine_release_receipt_store", [] {
    auto store = std::move(g_held);
    on_engine_thread([&] {
      store.reset();
      return true;
    });
  });
}
