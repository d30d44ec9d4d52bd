// Checkpoints, pending writes and checkpoint stores, with the trampoline
// through which a Python subclass of CheckpointStore serves the engine.
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_result.hpp"
#include "bindings/graph/graph_area.hpp"

#include <chrono>
#include <limits>
#include <string>

#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/graph/postgres_checkpoint_store.hpp"
#include "tarnel/graph/sqlite_checkpoint_store.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::graph::Checkpoint;
using tarnel::graph::CheckpointPhase;
using tarnel::graph::CheckpointStore;
using tarnel::graph::InMemoryCheckpointStore;
using tarnel::graph::PendingWrite;
using tarnel::graph::PostgresCheckpointStore;
using tarnel::graph::SqliteCheckpointStore;
using tarnel::graph::checked_hold_period;

// A new Python object owning a copy: casting the engine's record directly
// would hand back the caller's own Python object when the record is one.
template <class Record>
py::object copy_to_python(const Record& record) {
  // The temporary copy is moved into a new instance that Python alone owns, so edits Python makes
  // to the object it is handed never reach the engine's record.
  return py::cast(Record(record), py::return_value_policy::move);
}

// Engine calls reach Python through here. callback_gil holds the lock for
// the whole call (and refuses once the interpreter is going away); the
// override lookup skips the binding's own methods and the Python method
// whose body is running right now on this object, so a Python override
// calling the base method falls back instead of recursing.
class PyCheckpointStore : public CheckpointStore {
 public:
  using CheckpointStore::CheckpointStore;
  ~PyCheckpointStore() override = default;

  // save is required: when the Python subclass does not define it, required() throws instead of
  // calling anything. The checkpoint is handed over as a fresh copy, and whatever the override
  // returns is ignored.
  void save(const Checkpoint& checkpoint) override {
    callback_gil gil;
    py::object c = copy_to_python(checkpoint);
    call_python(required("save"), {c});
  }
  // The thread id crosses as a Python str. The override's return value is converted to an optional
  // Checkpoint by cast_python_result, and the string passed with it names the method.
  std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
    callback_gil gil;
    py::str t(thread_id);
    return cast_python_result<std::optional<Checkpoint>>(call_python(required("load_latest"), {t}),
                                                         "CheckpointStore.load_latest()");
  }
  // Same path as load_latest, keyed by checkpoint id instead of thread id.
  std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override {
    callback_gil gil;
    py::str c(checkpoint_id);
    return cast_python_result<std::optional<Checkpoint>>(call_python(required("load_by_id"), {c}),
                                                         "CheckpointStore.load_by_id()");
  }
  // The limit crosses as a Python int. The default of 100 that Python callers see comes from the
  // binding of list in register_checkpoints, not from here.
  std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override {
    callback_gil gil;
    py::str t(thread_id);
    py::int_ l(limit);
    return cast_python_result<std::vector<Checkpoint>>(call_python(required("list"), {t, l}), "CheckpointStore.list()");
  }
  // One of the five methods that go through required(): save, load_latest, load_by_id, list and
  // delete_thread all throw when the subclass lacks them.
  void delete_thread(const std::string& thread_id) override {
    callback_gil gil;
    py::str t(thread_id);
    call_python(required("delete_thread"), {t});
  }
  // Optional: when the subclass does not define put_writes, the pending write is dropped without
  // error and without calling the base method.
  void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                  const PendingWrite& write) override {
    callback_gil gil;
    if (py::function f = override_of("put_writes")) {
      py::str t(thread_id), p(parent_checkpoint_id);
      py::object w = copy_to_python(write);
      call_python(f, {t, p, w});
    }
  }
  // Unlike put_writes, a missing override falls back to the base class's get_writes, so the engine
  // still gets whatever the base reports.
  std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                       const std::string& parent_checkpoint_id) override {
    callback_gil gil;
    if (py::function f = override_of("get_writes")) {
      py::str t(thread_id), p(parent_checkpoint_id);
      return cast_python_result<std::vector<PendingWrite>>(call_python(f, {t, p}), "CheckpointStore.get_writes()");
    }
    return CheckpointStore::get_writes(thread_id, parent_checkpoint_id);
  }
  // With no override this does nothing; the base clear_writes is not called.
  void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override {
    callback_gil gil;
    if (py::function f = override_of("clear_writes")) {
      py::str t(thread_id), p(parent_checkpoint_id);
      call_python(f, {t, p});
    }
  }
  // With no override, the answer comes from the base class's requires_managed_budget.
  bool requires_managed_budget(const std::string& thread_id) override {
    callback_gil gil;
    if (py::function f = override_of("requires_managed_budget"))
      return cast_python_result<bool>(call_python(f, {py::str(thread_id)}),
                                      "CheckpointStore.requires_managed_budget()");
    return CheckpointStore::requires_managed_budget(thread_id);
  }
  // Awaitable runs call it on the asyncio worker, one call at a time and all
  // on that one thread, as they always did.
  bool on_store_threads() const override { return false; }

 private:
  // The this pointer is cast to the base type so pybind11 finds the Python instance registered for
  // CheckpointStore. The result is a null function when no Python override exists, which the
  // if-conditions above test.
  py::function override_of(const char* name) const {
    return py::get_override(static_cast<const CheckpointStore*>(this), name);
  }
  // The message mirrors pybind11's own pure-virtual failure, and pybind11_fail raises it as
  // std::runtime_error. The engine therefore sees a C++ exception, not a silent default.
  py::function required(const char* name) const {
    py::function f = override_of(name);
    if (!f) py::pybind11_fail(std::string("Tried to call pure virtual function \"CheckpointStore::") + name + "\"");
    return f;
  }
};

// Docstring of the abstract base. Concrete stores get their own docstrings below.
constexpr const char* kCheckpointStoreDoc =
    "Abstract checkpoint persistence interface. Construct a concrete subclass like "
    "InMemoryCheckpointStore and pass it to engine.set_checkpoint_store().";

constexpr const char* kInMemoryDoc =
    "Process-lifetime checkpoint store.\n\n"
    "State survives across runs that share the same engine and thread_id, but is lost when the "
    "engine is destroyed. Pick PostgresCheckpointStore for durable, multi-process state.";

constexpr const char* kPostgresDoc =
    "Durable, multi-process checkpoint store backed by PostgreSQL (libpq).\n\n"
    "Its tables carry the prefix ``tarnel_``, so the database can hold other tables beside "
    "them. The constructor opens a fixed-size connection pool eagerly and runs the schema's "
    "DDL, so credential or permission errors surface immediately rather than at the first "
    "save().";

// The defaults this text describes (pool_size 8, hold_period in seconds) must stay in step with
// the py::arg defaults on PostgresCheckpointStore's constructor.
constexpr const char* kPostgresInitDoc =
    "conn_str is any libpq connection URI.\n"
    "pool_size controls how many libpq backends the store opens; the default 8 matches a "
    "typical small worker pool, and 1 suits embedded or single-thread use and saves one "
    "PostgreSQL backend per store.\n"
    "memo_budget_bytes bounds what the store object keeps in process memory for resumes in this "
    "process (typed histories with their reasoning); 0 keeps none.\n"
    "hold_period (seconds) bounds how long a thread stays held by a writer that died without "
    "letting go: a run's hold lapses once it has not been renewed for that long, by the "
    "database server's clock.";

constexpr const char* kSqliteDoc =
    "Durable, single-file checkpoint store backed by SQLite (libsqlite3).\n\n"
    "State survives across separate processes that open the same database path, so a "
    "command-line tool can resume a thread_id on its next invocation. It has the same schema "
    "and deduplication as PostgresCheckpointStore, under the prefix ``tarnel_``, with no "
    "database server to provision. The constructor opens the file (creating it if missing) "
    "and materialises the schema, raising RuntimeError on an open or DDL failure rather than "
    "at the first save().";

// Shares the memo_budget_bytes and hold_period wording with the Postgres text. Both constructors
// use kMemoBudget and 30.0 as defaults.
constexpr const char* kSqliteInitDoc =
    "db_path is a filesystem path (created if missing) or ':memory:' for an ephemeral "
    "per-process store (tests). Anything sqlite3_open accepts.\n"
    "memo_budget_bytes bounds what the store object keeps in process memory for resumes in this "
    "process (typed histories with their reasoning); 0 keeps none.\n"
    "hold_period (seconds) bounds how long a thread stays held by a writer that died without "
    "letting go: a run's hold lapses once it has not been renewed for that long.";

// Used for the blob_count property of both PostgresCheckpointStore and SqliteCheckpointStore.
constexpr const char* kBlobCountDoc =
    "Number of distinct channel-value blobs currently held. Mirrors InMemory/Postgres blob_count() so dedup "
    "tests can be written uniformly against the abstract interface.";

// Both durable constructors use this as their memo_budget_bytes default, so the Python default
// follows the memo's own.
constexpr std::size_t kMemoBudget = tarnel::graph::NativeCheckpointMemo::kDefaultBudgetBytes;

// The reads the durable stores add: the newest checkpoint's id, and the
// memo of what their records cannot hold.
template <class Store, class Class>
void durable_reads(Class& cls) {
  // The store reports "no checkpoint" as an empty id. It is mapped to nullopt so Python gets None
  // for that case as well as for a nullopt from the store. For example, a fresh thread_id yields
  // "" and then None.
  auto latest_id = [](Store& s, const std::string& thread_id) -> std::optional<std::string> {
    auto id = s.latest_id(thread_id);  // "": the thread has none
    if (id && id->empty()) return std::nullopt;
    return id;
  };
  // Added to whichever class object is passed in, so both durable stores share one definition of
  // latest_id, memo_budget_bytes and memo_bytes.
  cls.def("latest_id", latest_id, py::arg("thread_id"),
          "Id of the thread's newest checkpoint, or None when it has none (one short read).")
      .def_property_readonly(
          "memo_budget_bytes", [](const Store& s) { return s.native_memo().budget_bytes(); },
          "Bytes this store object may keep in process memory for same-process resumes (set at "
          "construction; 0: none).")
      .def_property_readonly(
          "memo_bytes", [](const Store& s) { return s.native_memo().held_bytes(); },
          "Bytes this store object keeps in process memory now, as counted against memo_budget_bytes.");
}

constexpr const char* kHoldPeriodDoc = "Seconds after its last renewal that a writer's hold on a thread lapses.";

template <class Store>
double hold_period_seconds(const Store& store) {
  // The period's tick count is taken as milliseconds and divided by 1000. A 30000 ms hold reads as
  // 30.0 in Python.
  return static_cast<double>(store.hold_period().count()) / 1000.0;
}

// The durable stores' settings as given: a bool is neither a period nor a
// size, and a value out of range is refused naming its range.
[[noreturn]] void refuse_type(py::handle value, const char* who, const char* what) {
  // Example: passing "30" as hold_period to SqliteCheckpointStore raises TypeError
  // "SqliteCheckpointStore: hold_period must be a number of seconds, not str".
  throw py::type_error(std::string(who) + ": " + what + ", not " + Py_TYPE(value.ptr())->tp_name);
}

// who is the class name, used as the prefix of every error message.
std::chrono::milliseconds hold_period_of(py::handle value, const char* who) {
  py::detail::make_caster<double> seconds;
  // bool is refused first because it is an int subclass, so the converting load would accept True
  // as 1.0. With conversion on, ints and floats both load, so 30 and 30.0 are equal.
  if (PyBool_Check(value.ptr()) || !seconds.load(value, true))
    refuse_type(value, who, "hold_period must be a number of seconds");
  // The range check, and the conversion of seconds to milliseconds, are left to
  // checked_hold_period.
  return checked_hold_period(py::detail::cast_op<double>(seconds), who);
}

std::size_t memo_budget_of(py::handle value, const char* who) {
  // PyIndex_Check admits ints and objects with __index__, so a float such as 1e6 is refused here.
  // bool is excluded explicitly because True would otherwise count as 1.
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
    refuse_type(value, who, "memo_budget_bytes must be an int");
  // PyNumber_Index returns a new reference, which is stolen. On failure it returns null with a
  // Python error set, and error_already_set rethrows that error.
  const auto bytes = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!bytes) throw py::error_already_set();
  // The bounds are compared as Python ints, so -1 or 2**70 give the ValueError naming the range
  // before any C++ conversion could overflow.
  const py::int_ most(std::numeric_limits<std::size_t>::max());
  if (bytes < py::int_(0) || most < bytes)
    throw py::value_error(std::string(who) + ": memo_budget_bytes must be between 0 and " +
                          std::to_string(std::numeric_limits<std::size_t>::max()) + " bytes");
  // The value has been range-checked, so this cast cannot overflow size_t.
  return bytes.cast<std::size_t>();
}

}  // namespace

void register_checkpoints(py::module_& m) {
  // Exposes every phase as a named enum value, for example CheckpointPhase.NodeInterrupt.
  py::enum_<CheckpointPhase>(m, "CheckpointPhase")
      .value("Before", CheckpointPhase::Before)
      .value("After", CheckpointPhase::After)
      .value("Completed", CheckpointPhase::Completed)
      .value("NodeInterrupt", CheckpointPhase::NodeInterrupt)
      .value("Updated", CheckpointPhase::Updated);

  py::class_<Checkpoint>(m, "Checkpoint")
      .def(py::init<>())
      .def_readwrite("id", &Checkpoint::id)
      .def_readwrite("thread_id", &Checkpoint::thread_id)
      // A checkpoint loaded from an engine store may carry its values in the
      // engine's shared form; assigning JSON replaces that form.
      .def_property(
          "channel_values",
          [](const Checkpoint& c) {
            // A checkpoint that has only the shared form (channel_values null, shared_values set)
            // is read through values_json(). Otherwise the plain JSON field is converted.
            return c.channel_values.is_null() && c.shared_values ? json_to_py(c.values_json())
                                                                  : json_to_py(c.channel_values);
          },
          [](Checkpoint& c, py::handle value) {
            // Assignment always writes plain JSON. Resetting the shared form stops the getter from
            // falling back to the old values, for example after a value that converts to JSON
            // null.
            c.channel_values = py_to_json(value);
            c.shared_values.reset();
          })
      .def_property("channel_versions", json_property_getter(&Checkpoint::channel_versions),
                    json_property_setter(&Checkpoint::channel_versions))
      .def_readwrite("parent_id", &Checkpoint::parent_id)
      .def_readwrite("current_node", &Checkpoint::current_node)
      .def_readwrite("next_nodes", &Checkpoint::next_nodes)
      // By value: a phase read earlier must not follow later assignments.
      .def_property(
          "interrupt_phase", [](const Checkpoint& c) { return c.interrupt_phase; },
          [](Checkpoint& c, CheckpointPhase p) { c.interrupt_phase = p; })
      .def_readwrite("barrier_state", &Checkpoint::barrier_state)
      .def_property("metadata", json_property_getter(&Checkpoint::metadata),
                    json_property_setter(&Checkpoint::metadata))
      .def_readwrite("step", &Checkpoint::step)
      .def_readwrite("timestamp", &Checkpoint::timestamp)
      .def_readwrite("schema_version", &Checkpoint::schema_version)
      .def_static("generate_id", &Checkpoint::generate_id);

  // writes, command and sends are JSON fields, exposed through the same JSON getter and setter
  // pair that Checkpoint uses.
  py::class_<PendingWrite>(m, "PendingWrite")
      .def(py::init<>())
      .def_readwrite("task_id", &PendingWrite::task_id)
      .def_readwrite("task_path", &PendingWrite::task_path)
      .def_readwrite("node_name", &PendingWrite::node_name)
      .def_property("writes", json_property_getter(&PendingWrite::writes),
                    json_property_setter(&PendingWrite::writes))
      .def_property("command", json_property_getter(&PendingWrite::command),
                    json_property_setter(&PendingWrite::command))
      .def_property("sends", json_property_getter(&PendingWrite::sends),
                    json_property_setter(&PendingWrite::sends))
      .def_readwrite("step", &PendingWrite::step)
      .def_readwrite("timestamp", &PendingWrite::timestamp);

  // PyCheckpointStore is the trampoline, so a Python subclass is built as one and engine calls
  // reach its overrides. The methods bind the base virtuals, so calling them from Python
  // dispatches to whatever implementation the object has.
  py::class_<CheckpointStore, PyCheckpointStore, std::shared_ptr<CheckpointStore>>(m, "CheckpointStore",
                                                                                 kCheckpointStoreDoc)
      .def(py::init<>())
      .def("save", &CheckpointStore::save, py::arg("checkpoint"))
      .def("load_latest", &CheckpointStore::load_latest, py::arg("thread_id"))
      .def("load_by_id", &CheckpointStore::load_by_id, py::arg("checkpoint_id"))
      .def("list", &CheckpointStore::list, py::arg("thread_id"), py::arg("limit") = 100)
      .def("delete_thread", &CheckpointStore::delete_thread, py::arg("thread_id"))
      .def("requires_managed_budget", &CheckpointStore::requires_managed_budget, py::arg("thread_id"),
           "Read persisted managed-bank denial obligations; absent support fails explicitly. This "
           "does not grant spending authority.")
      .def("put_writes", &CheckpointStore::put_writes, py::arg("thread_id"), py::arg("parent_checkpoint_id"),
           py::arg("write"))
      .def("get_writes", &CheckpointStore::get_writes, py::arg("thread_id"), py::arg("parent_checkpoint_id"))
      .def("clear_writes", &CheckpointStore::clear_writes, py::arg("thread_id"),
           py::arg("parent_checkpoint_id"));

  // Only the default constructor is exposed; the class adds no Python members of its own.
  py::class_<InMemoryCheckpointStore, CheckpointStore, std::shared_ptr<InMemoryCheckpointStore>>(
      m, "InMemoryCheckpointStore", kInMemoryDoc)
      .def(py::init<>());

  // The class object is kept in pg so durable_reads can add its members after the Postgres-only
  // ones.
  py::class_<PostgresCheckpointStore, CheckpointStore, std::shared_ptr<PostgresCheckpointStore>> pg(
      m, "PostgresCheckpointStore", kPostgresDoc);
  // memo_budget_bytes and hold_period arrive as raw objects so memo_budget_of and hold_period_of
  // can refuse bools and prefix errors with the class name. pool_size uses pybind11's ordinary
  // size_t conversion.
  pg.def(py::init([](std::string conn_str, std::size_t pool_size, py::object memo_budget_bytes, py::object hold_period) {
           constexpr const char* who = "PostgresCheckpointStore";
           return std::make_shared<PostgresCheckpointStore>(std::move(conn_str), pool_size,
                                                            memo_budget_of(memo_budget_bytes, who),
                                                            hold_period_of(hold_period, who));
         }),
         py::arg("conn_str"), py::arg("pool_size") = 8, py::arg("memo_budget_bytes") = kMemoBudget, py::kw_only(),
         py::arg("hold_period") = 30.0, kPostgresInitDoc)
      .def_property_readonly("hold_period", &hold_period_seconds<PostgresCheckpointStore>, kHoldPeriodDoc)
      .def_property_readonly("pool_size", &PostgresCheckpointStore::pool_size,
                             "Number of connections in the pool (set at construction).")
      .def_property_readonly("reconnect_count", &PostgresCheckpointStore::reconnect_count,
                             "Cumulative number of pool slots replaced after a broken-connection detection "
                             "(PG restart, pgbouncer idle timeout, network blip). Useful as a Prometheus "
                             "gauge.")
      .def_property_readonly("blob_count", &PostgresCheckpointStore::blob_count, kBlobCountDoc);
  // Adds latest_id, memo_budget_bytes and memo_bytes to PostgresCheckpointStore.
  durable_reads<PostgresCheckpointStore>(pg);

  py::class_<SqliteCheckpointStore, CheckpointStore, std::shared_ptr<SqliteCheckpointStore>> sqlite(
      m, "SqliteCheckpointStore", kSqliteDoc);
  sqlite
      .def(py::init([](std::string db_path, py::object memo_budget_bytes, py::object hold_period) {
             constexpr const char* who = "SqliteCheckpointStore";
             return std::make_shared<SqliteCheckpointStore>(std::move(db_path), memo_budget_of(memo_budget_bytes, who),
                                                            hold_period_of(hold_period, who));
           }),
           py::arg("db_path"), py::arg("memo_budget_bytes") = kMemoBudget, py::kw_only(),
           py::arg("hold_period") = 30.0, kSqliteInitDoc)
      .def_property_readonly("hold_period", &hold_period_seconds<SqliteCheckpointStore>, kHoldPeriodDoc)
      .def_property_readonly("blob_count", &SqliteCheckpointStore::blob_count, kBlobCountDoc);
  // Gives SqliteCheckpointStore the same latest_id and memo properties as the Postgres store.
  durable_reads<SqliteCheckpointStore>(sqlite);
}

}  // namespace tarnel::pybind
