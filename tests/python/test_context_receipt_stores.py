"""Provider dispatch receipt stores: one conformance table run on the
in-memory store, the SQLite store and a store written in Python (driven both
through the bound methods and through the engine interface on an engine
thread), plus the Python-subclass trampoline and the SQLite file itself."""

import gc
import subprocess
import sys
import textwrap
import weakref

import pytest

from tarnel_engine import _tarnel as t

hooks = pytest.importorskip("_tarnel_testhooks")

S = t.ProviderDispatchState
P = t.ProviderDispatchReceiptPutResult
O = t.ProviderDispatchOutcomePutResult


def receipt(dispatch_id="d1", model="m"):
    data = t.ProviderDispatchReceiptData()
    data.dispatch_id, data.model = dispatch_id, model
    data.provider_binding_identity = "openai.chat:m"
    return t.ProviderDispatchReceipt.create(data)


def outcome(of, state=S.Succeeded, error="", dispatch_id=None, receipt_id=None):
    data = t.ProviderDispatchOutcomeReceiptData()
    data.dispatch_id = dispatch_id if dispatch_id is not None else of.dispatch_id
    data.dispatch_receipt_id = receipt_id if receipt_id is not None else of.id
    data.state, data.error = state, error
    return t.ProviderDispatchOutcomeReceipt.create(data)


class PyStore(t.DurableProviderDispatchReceiptStore):
    """A durable store in Python, keyed like the engine stores."""

    def __init__(self):
        t.DurableProviderDispatchReceiptStore.__init__(self)
        self.receipts, self.outcomes = {}, {}

    def persist(self, r):
        held = self.receipts.get(r.dispatch_id)
        if held is None:
            self.receipts[r.dispatch_id] = r
            return P.Stored
        return P.AlreadyPresent if held.id == r.id else P.Conflict

    def settle(self, dispatch_id, oc):
        held = self.receipts.get(dispatch_id)
        if held is None:
            return O.MissingDispatch
        if oc.dispatch_id != dispatch_id or oc.dispatch_receipt_id != held.id:
            return O.Conflict
        prior = self.outcomes.get(dispatch_id)
        if prior is not None:
            return O.AlreadyPresent if prior.id == oc.id else O.Conflict
        self.outcomes[dispatch_id] = oc
        return O.Stored

    def outcome(self, dispatch_id, receipt_id):
        held = self.receipts.get(dispatch_id)
        return self.outcomes.get(dispatch_id) if held is not None and held.id == receipt_id else None


class Bound:
    """Calls through the Python methods (bound or the subclass's own)."""

    def __init__(self, store):
        self.store = store

    def persist(self, r):
        return self.store.persist(r)

    def settle(self, d, oc):
        return self.store.settle(d, oc)

    def outcome(self, d, rid):
        return self.store.outcome(d, rid)

    def state(self, d, rid=None):
        assert rid is None
        return self.store.state(d)


class Engine:
    """Calls through the engine interface on a thread without the lock."""

    def __init__(self, store):
        self.store = store

    def persist(self, r):
        return hooks.engine_persist(self.store, r)

    def settle(self, d, oc):
        return hooks.engine_settle(self.store, d, oc)

    def outcome(self, d, rid):
        return hooks.engine_outcome(self.store, d, rid)

    def state(self, d, rid=None):
        return hooks.engine_state(self.store, d, rid)


@pytest.fixture(params=["memory", "sqlite", "python-bound", "python-engine", "memory-engine", "sqlite-engine"])
def store(request, tmp_path):
    kind = request.param
    if kind.startswith("memory"):
        made = t.InMemoryProviderDispatchReceiptStore()
    elif kind.startswith("sqlite"):
        made = t.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db"))
    else:
        made = PyStore()
    driver = Engine(made) if kind.endswith("engine") else Bound(made)
    driver.python = kind.startswith("python")
    return driver


def test_persist_results(store):
    first = receipt()
    assert store.persist(first) == P.Stored
    assert store.persist(first) == P.AlreadyPresent
    assert store.persist(receipt(model="other")) == P.Conflict
    assert store.persist(receipt("d2")) == P.Stored


def test_settle_and_outcome_results(store):
    r = receipt()
    done = outcome(r)
    assert store.settle("d1", done) == O.MissingDispatch
    store.persist(r)
    assert store.outcome("d1", r.id) is None
    assert store.settle("d1", outcome(r, dispatch_id="d2")) == O.Conflict
    assert store.settle("d1", outcome(r, receipt_id="sha256:" + "0" * 64)) == O.Conflict
    assert store.settle("d1", done) == O.Stored
    assert store.settle("d1", done) == O.AlreadyPresent
    assert store.settle("d1", outcome(r, S.Failed, "Transport: down")) == O.Conflict
    got = store.outcome("d1", r.id)
    assert got.id == done.id and got.state == S.Succeeded
    if not (store.python and isinstance(store, Bound)):  # the engine hands out fresh objects
        assert got is not store.outcome("d1", r.id)
    assert store.outcome("d1", "sha256:" + "0" * 64) is None
    assert store.outcome("nope", r.id) is None


def test_states(store):
    r = receipt()
    if store.python:
        # A Python store keeps the interface's default: it cannot answer.
        store.persist(r)
        assert store.state("d1") == S.Unavailable
        return
    assert store.state("d1") == S.Missing
    store.persist(r)
    assert store.state("d1") == S.AdmittedPending
    store.settle("d1", outcome(r, S.ReconciliationRequired))
    assert store.state("d1") == S.ReconciliationRequired
    if isinstance(store, Engine):
        assert store.state("d1", r.id) == S.ReconciliationRequired
        assert store.state("d1", "sha256:" + "0" * 64) == S.Missing


def test_persist_for_another_dispatch_is_a_conflict():
    for made in (t.InMemoryProviderDispatchReceiptStore(), PyStore()):
        assert hooks.engine_persist_for(made, "other", receipt()) == P.Conflict
        assert hooks.engine_persist_for(made, "d1", receipt()) == P.Stored


def test_class_tree_and_signatures():
    assert issubclass(t.SQLiteProviderDispatchReceiptStore, t.DurableProviderDispatchReceiptStore)
    assert not issubclass(t.InMemoryProviderDispatchReceiptStore, t.DurableProviderDispatchReceiptStore)
    with pytest.raises(TypeError):
        t.ProviderDispatchReceiptStore()
    with pytest.raises(AttributeError):
        t.DurableProviderDispatchReceiptStore().settle
    memory = t.InMemoryProviderDispatchReceiptStore()
    with pytest.raises(TypeError):
        memory.persist(receipt=receipt())
    with pytest.raises(TypeError):
        memory.persist(None)
    with pytest.raises(TypeError):
        memory.outcome(dispatch_id="d", receipt_id="r")


@pytest.mark.parametrize("make", [lambda: t.DurableProviderDispatchReceiptStore(), lambda: Partial()])
def test_missing_methods_are_pure_virtual(make):
    store = make()
    with pytest.raises(RuntimeError, match='^Tried to call pure virtual function "DurableProviderDispatchReceiptStore::persist"$'):
        t.ProviderDispatchReceiptStore.persist(store, receipt())
    for name, call in [("settle", lambda: hooks.engine_settle(store, "d1", outcome(receipt()))),
                       ("outcome", lambda: hooks.engine_outcome(store, "d1", "x"))]:
        with pytest.raises(RuntimeError, match=f'"DurableProviderDispatchReceiptStore::{name}"'):
            call()


class Partial(t.DurableProviderDispatchReceiptStore):
    def persist(self, r):
        # Calling the base's own method of the same name is no override.
        return t.ProviderDispatchReceiptStore.persist(self, r)


# A wrong result fails the engine call with a RuntimeError naming the method,
# what it returned and what it returns; None never with a TypeError blaming
# the arguments of the bound call that made it.
@pytest.mark.parametrize("result,what", [(0, "int"), ("Stored", "str"), (None, "NoneType")])
def test_bad_python_results_fail_the_engine_call(result, what):
    match = (rf"^Unable to cast Python instance of type <class '{what}'>: DurableProviderDispatchReceiptStore\.persist"
             rf"\(\) returned {'None' if result is None else what}, not a ProviderDispatchReceiptPutResult$")

    class Bad(t.DurableProviderDispatchReceiptStore):
        def persist(self, r):
            return result

    with pytest.raises(RuntimeError, match=match):
        hooks.engine_persist(Bad(), receipt())
    assert Bad().persist(receipt()) is result


def test_python_errors_pass_through_unchanged():
    marker = KeyError("journal down")

    class Failing(PyStore):
        def settle(self, d, oc):
            raise marker

    store = Failing()
    store.persist(receipt())
    with pytest.raises(KeyError) as caught:
        hooks.engine_settle(store, "d1", outcome(receipt()))
    assert caught.value is marker


def test_python_outcome_receipt_is_copied_both_ways():
    store = PyStore()
    r = receipt()
    store.persist(r)
    hooks.engine_settle(store, "d1", outcome(r))
    kept = store.outcomes["d1"]
    got = hooks.engine_outcome(store, "d1", r.id)
    assert got.id == kept.id and got is not kept


def test_sqlite_path_handling(tmp_path):
    with pytest.raises(TypeError):
        t.SQLiteProviderDispatchReceiptStore(tmp_path / "x.db")
    with pytest.raises(ValueError):
        t.SQLiteProviderDispatchReceiptStore(str(tmp_path / "x.db") + "\0ignored")
    with pytest.raises(TypeError):
        t.SQLiteProviderDispatchReceiptStore()
    with pytest.raises(TypeError):
        t.SQLiteProviderDispatchReceiptStore(str(tmp_path / "a.db"), None)
    with pytest.raises(RuntimeError):
        t.SQLiteProviderDispatchReceiptStore(str(tmp_path / "missing-dir" / "x.db"))
    t.SQLiteProviderDispatchReceiptStore(database_path=str(tmp_path / "k.db").encode())
    assert not (tmp_path / "~").exists()


def test_sqlite_journal_is_read_in_another_process(tmp_path):
    path = str(tmp_path / "shared.db")
    r = receipt()
    store = t.SQLiteProviderDispatchReceiptStore(path)
    store.persist(r)
    script = textwrap.dedent(f"""
        from tarnel_engine import _tarnel as t
        store = t.SQLiteProviderDispatchReceiptStore({path!r})
        assert store.state("d1") == t.ProviderDispatchState.AdmittedPending
        d = t.ProviderDispatchOutcomeReceiptData()
        d.dispatch_id, d.dispatch_receipt_id = "d1", {r.id!r}
        d.state = t.ProviderDispatchState.Failed
        d.error = "Transport: reset"
        assert store.settle("d1", t.ProviderDispatchOutcomeReceipt.create(d)) == t.ProviderDispatchOutcomePutResult.Stored
    """)
    subprocess.run([sys.executable, "-c", script], check=True)
    assert store.state("d1") == S.Failed
    assert store.outcome("d1", r.id).error == "Transport: reset"


def test_sqlite_tampered_rows_are_refused(tmp_path):
    import sqlite3

    path = str(tmp_path / "t.db")
    store = t.SQLiteProviderDispatchReceiptStore(path)
    r = receipt()
    store.persist(r)
    store.settle("d1", outcome(r))
    with sqlite3.connect(path) as db:
        db.execute("UPDATE tarnel_dispatch_outcomes SET canonical = replace(canonical, 'Succeeded', 'Failed')")
    with pytest.raises(RuntimeError, match="corrupt outcome"):
        store.outcome("d1", r.id)
    with sqlite3.connect(path) as db:
        db.execute("UPDATE tarnel_dispatch_receipts SET receipt_id = 'sha256:' || hex(zeroblob(32))")
    with pytest.raises(RuntimeError, match="corrupt receipt"):
        store.state("d1")


def test_sqlite_file_shared_with_checkpoints(tmp_path):
    path = str(tmp_path / "all.db")
    t.SQLiteProviderDispatchReceiptStore(path).persist(receipt())
    t.SqliteCheckpointStore(path)
    assert t.SQLiteProviderDispatchReceiptStore(path).state("d1") == S.AdmittedPending


# The table definitions files written so far carry: a store must create the
# very same ones, column for column.
STORED_TABLES = {
    "tarnel_ctx_history": "CREATE TABLE tarnel_ctx_history ( owner_id TEXT NOT NULL, feed_id TEXT NOT NULL,"
    " sequence INTEGER NOT NULL, record_id TEXT NOT NULL, message_id TEXT NOT NULL, canonical TEXT NOT NULL,"
    " PRIMARY KEY (owner_id, feed_id, sequence), UNIQUE (owner_id, feed_id, message_id)) STRICT",
    "tarnel_ctx_artifacts": "CREATE TABLE tarnel_ctx_artifacts ( owner_id TEXT NOT NULL, artifact_id TEXT NOT NULL,"
    " canonical TEXT NOT NULL, PRIMARY KEY (owner_id, artifact_id)) STRICT",
    "tarnel_dispatch_receipts": "CREATE TABLE tarnel_dispatch_receipts ( dispatch_id TEXT PRIMARY KEY,"
    " receipt_id TEXT NOT NULL, canonical TEXT NOT NULL) STRICT",
    "tarnel_dispatch_outcomes": "CREATE TABLE tarnel_dispatch_outcomes ( dispatch_id TEXT PRIMARY KEY,"
    " dispatch_receipt_id TEXT NOT NULL, outcome_id TEXT NOT NULL, state INTEGER NOT NULL,"
    " canonical TEXT NOT NULL) STRICT",
}


def test_sqlite_tables_keep_their_stored_definitions(tmp_path):
    import sqlite3

    path = str(tmp_path / "all.db")
    t.SQLiteContextStore(path)
    t.SQLiteProviderDispatchReceiptStore(path)
    with sqlite3.connect(path) as db:
        found = dict(db.execute("SELECT name, sql FROM sqlite_master WHERE name IN (?, ?, ?, ?)", list(STORED_TABLES)))
        meta = dict(db.execute("SELECT key, value FROM tarnel_meta"))
    assert found == STORED_TABLES
    assert meta == {"context_store_version": "1", "dispatch_store_version": "1"}



def test_an_engine_holder_keeps_a_python_store_alive():
    store = PyStore()
    ref = weakref.ref(store)
    hooks.engine_hold_receipt_store(store)
    del store
    gc.collect()
    assert ref() is not None
    assert hooks.engine_held_persist(receipt()) == P.Stored
    assert "d1" in ref().receipts
    hooks.engine_release_receipt_store()
    gc.collect()
    assert ref() is None
