// The context stores: the feed, head and range records, the abstract store
// with its eight operations, and the in-memory and SQLite stores.
#include "bindings/common/prelude.hpp"
#include "bindings/context_runtime/context_area.hpp"

#include "osk/native_archive.hpp"
#include "tarnel/context/context_store.hpp"
#include "tarnel/context/sqlite_context_store.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::ContextArtifact;
using tarnel::ContextHistoryRange;
using tarnel::ContextStoreFeed;
using tarnel::RuntimeHistoryRecord;

// Unnamed and therefore positional only; None does not match a record.
auto unnamed() { return py::arg().none(false); }

// Every store method, bound once per class that registers it, so that `self`
// carries that class's name.
template <class Self, class Cls>
void def_kept_lock_methods(Cls& cls) {
  // These four store methods, like the artifact methods, keep the interpreter lock held while they
  // run, unlike hydrate_records and history_record_by_message_id. append_history's expected
  // argument accepts None but has no default, so it must always be passed.
  cls.def(
         "append_history",
         [](Self& self, const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
            std::optional<std::string> expected) { return self.append_history(feed, record, expected); },
         unnamed(), unnamed(), py::arg().none(true), py::pos_only())
      .def(
          "history_head", [](const Self& self, const ContextStoreFeed& feed) { return self.history_head(feed); },
          unnamed(), py::pos_only())
      .def(
          "snapshot_history",
          [](const Self& self, const ContextStoreFeed& feed, std::uint64_t from, std::uint64_t through) {
            // from and through convert to std::uint64_t, so a negative Python int fails conversion
            // and the call raises TypeError.
            return self.snapshot_history(feed, from, through);
          },
          unnamed(), py::arg(), py::arg(), py::pos_only())
      .def(
          "hydrate_history",
          [](const Self& self, const ContextHistoryRange& range) { return self.hydrate_history(range); },
          unnamed(), py::pos_only());
}

// Binds put_artifact and get_artifact on whichever class is given. Each owner_id and artifact_id
// is a string_view that is valid only for the duration of the call.
template <class Self, class Cls>
void def_artifact_methods(Cls& cls) {
  cls.def(
         "put_artifact",
         [](Self& self, std::string_view owner_id, const ContextArtifact& artifact) {
           return self.put_artifact(owner_id, artifact);
         },
         py::arg(), unnamed(), py::pos_only())
      .def(
          "get_artifact",
          [](const Self& self, std::string_view owner_id, std::string_view artifact_id) {
            return self.get_artifact(owner_id, artifact_id);
          },
          py::arg(), py::arg(), py::pos_only());
}

// The engine reads copies while the lock is released: another Python thread
// may change the argument objects (or a bytearray) meanwhile.
std::vector<RuntimeHistoryRecord> hydrate_records(const tarnel::ContextStore& self, ContextHistoryRange range) {
  // range is a by-value parameter, so the engine reads a copy made while the lock was still held.
  gil_release release;
  return self.hydrate_records(range);
}

// feed and message_id are taken by value for the same reason, before the lock is released.
std::optional<RuntimeHistoryRecord> record_by_message_id(const tarnel::ContextStore& self, ContextStoreFeed feed,
                                                         std::string message_id) {
  gil_release release;
  return self.history_record_by_message_id(feed, message_id);
}

void register_value_records(py::module_& m) {
  // Two constructors: an empty feed, or both fields given together, by position or by keyword.
  py::class_<ContextStoreFeed>(m, "ContextStoreFeed")
      .def(py::init<>())
      .def(py::init([](std::string owner_id, std::string feed_id) {
             return ContextStoreFeed{std::move(owner_id), std::move(feed_id)};
           }),
           py::arg("owner_id"), py::arg("feed_id"))
      .def_readwrite("owner_id", &ContextStoreFeed::owner_id)
      .def_readwrite("feed_id", &ContextStoreFeed::feed_id);

  // A plain head value with a default constructor and two writable fields.
  py::class_<tarnel::ContextStoreHead>(m, "ContextStoreHead")
      .def(py::init<>())
      .def_readwrite("sequence", &tarnel::ContextStoreHead::sequence)
      .def_readwrite("record_id", &tarnel::ContextStoreHead::record_id);

  // A writable range that can be passed to hydrate_history and hydrate_records. Here none of its
  // fields has a constructor argument.
  py::class_<ContextHistoryRange>(m, "ContextHistoryRange")
      .def(py::init<>())
      .def_readwrite("owner_id", &ContextHistoryRange::owner_id)
      .def_readwrite("feed_id", &ContextHistoryRange::feed_id)
      .def_readwrite("from_sequence", &ContextHistoryRange::from_sequence)
      .def_readwrite("through_sequence", &ContextHistoryRange::through_sequence)
      .def_readwrite("digest", &ContextHistoryRange::digest)
      .def_readwrite("artifact_uri", &ContextHistoryRange::artifact_uri);
}

}  // namespace

// Builds the store hierarchy: ContextStore is the base, InMemoryContextStore derives from it, and
// SQLiteContextStore derives through DurableContextStore. All of them use a shared_ptr holder, as
// pybind requires across one hierarchy.
void register_context_stores(py::module_& m) {
  using Store = tarnel::ContextStore;
  using InMemory = tarnel::InMemoryContextStore;
  using SQLite = tarnel::SQLiteContextStore;
  register_value_records(m);

  py::class_<Store, std::shared_ptr<Store>> store(m, "ContextStore");
  // The abstract base gets every operation, including the two that release the lock. Subclasses
  // reach hydrate_records and history_record_by_message_id through Python inheritance.
  def_kept_lock_methods<Store>(store);
  // Passing None for range or feed raises TypeError, because the default-valued engine types
  // cannot be built from it.
  store.def("hydrate_records", &hydrate_records, py::arg("range").none(false))
      .def("history_record_by_message_id", &record_by_message_id, py::arg("feed").none(false),
           py::arg("message_id"));
  def_artifact_methods<Store>(store);

  // DurableContextStore gets no constructor and no methods here; it only sits between ContextStore
  // and SQLiteContextStore.
  py::class_<tarnel::DurableContextStore, Store, std::shared_ptr<tarnel::DurableContextStore>>(m,
                                                                                             "DurableContextStore");

  // The in-memory store is the one store built with no arguments. Its own methods are bound again
  // so that self carries its class name.
  py::class_<InMemory, Store, std::shared_ptr<InMemory>> memory(m, "InMemoryContextStore");
  memory.def(py::init<>());
  def_kept_lock_methods<InMemory>(memory);
  def_artifact_methods<InMemory>(memory);

  // The SQLite store adds only a constructor. Every store method reaches it through
  // DurableContextStore and ContextStore.
  py::class_<SQLite, tarnel::DurableContextStore, std::shared_ptr<SQLite>>(m, "SQLiteContextStore")
      .def(py::init([](std::string database_path, std::shared_ptr<osk::NativeArchive> archive) {
             // Opening may wait on another process's lock: let Python run.
             gil_release release;
             // The path string and the archive pointer were converted while the lock was held.
             // Here the lock is released, and the default None archive arrives as an empty
             // shared_ptr.
             return std::make_shared<SQLite>(std::move(database_path), std::move(archive));
           }),
           py::arg("database_path"), py::arg("archive") = py::none());
}

}  // namespace tarnel::pybind
