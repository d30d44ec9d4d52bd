import threading

import pytest

PURE = 'Tried to call pure virtual function "Store::{}"'
CAST = "Unable to cast Python instance of type "


def test_store_item_defaults_repr_and_copies(tarnel):
    item = tarnel.StoreItem()
    assert repr(item) == "<StoreItem />"
    assert (item.ns, item.key, item.value, item.created_at, item.updated_at) == ([], "", None, 0, 0)

    item.ns.append("lost")
    assert item.ns == []
    item.ns = ("users", "u1")
    item.key = "prefs"
    assert repr(item) == "<StoreItem /users/u1/prefs>"
    item.ns = []
    item.key = "k"
    assert repr(item) == "<StoreItem /k>"

    item.value = {"a": (1, 2)}
    v = item.value
    v["a"].append(3)
    assert item.value == {"a": [1, 2]}


def test_store_item_invalid_utf8_from_bytes(tarnel):
    item = tarnel.StoreItem()
    item.key = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        item.key
    with pytest.raises(UnicodeDecodeError):
        repr(item)


def test_in_memory_store_round_trip(tarnel):
    s = tarnel.InMemoryStore()
    assert len(s) == 0
    assert s.get(["a"], "k") is None

    s.put(["users", "u1"], "prefs", {"theme": "dark", "tags": ("x",), 1: object})
    item = s.get(ns=["users", "u1"], key="prefs")
    assert isinstance(item, tarnel.StoreItem)
    assert item.value == {"theme": "dark", "tags": ["x"], "1": str(object)}
    assert item.created_at > 0 and item.updated_at == item.created_at

    item.value = "changed"
    item.key = "other"
    assert s.get(["users", "u1"], "prefs").value["theme"] == "dark"

    s.put(["users", "u2"], "prefs", 2)
    s.put(["teams"], "t", 3)
    assert [i.key for i in s.search(["users"])] == ["prefs", "prefs"]
    assert [i.ns for i in s.search(ns_prefix=["users"], limit=1)] == [["users", "u1"]]
    assert s.search(["users"], 0) == []
    assert s.list_namespaces() == [["teams"], ["users", "u1"], ["users", "u2"]]
    assert s.list_namespaces(prefix=["users"]) == [["users", "u1"], ["users", "u2"]]

    s.delete_item(["teams"], "t")
    s.delete_item(["teams"], "t")
    assert len(s) == 2


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.put("users", "k", 1),
        lambda s: s.get(b"users", "k"),
        lambda s: s.get(5, "k"),
        lambda s: s.search(["a"], 2**31),
        lambda s: s.search(["a"], 1.0),
        lambda s: s.list_namespaces("a"),
    ],
)
def test_argument_mismatch_is_type_error(tarnel, call):
    with pytest.raises(TypeError):
        call(tarnel.InMemoryStore())


@pytest.mark.parametrize("method, args", [
    ("put", (["a"], "k", 1)),
    ("get", (["a"], "k")),
    ("search", (["a"],)),
    ("delete_item", (["a"], "k")),
    ("list_namespaces", ()),
])
def test_plain_store_is_abstract(tarnel, method, args):
    with pytest.raises(RuntimeError) as err:
        getattr(tarnel.Store(), method)(*args)
    assert str(err.value) == PURE.format(method)


class DictStore:
    """Mixin: a Python store backed by a dict, recording what it receives."""

    def _init(self):
        self.items = {}
        self.calls = []

    def put(self, ns, key, value):
        self.calls.append(("put", ns, key, value))
        item = self._tarnel.StoreItem()
        item.ns, item.key, item.value = ns, key, value
        self.items[(tuple(ns), key)] = item

    def get(self, ns, key):
        self.calls.append(("get", ns, key))
        return self.items.get((tuple(ns), key))


@pytest.fixture
def partial_store(tarnel):
    class Partial(DictStore, tarnel.Store):
        _tarnel = tarnel

        def __init__(self):
            tarnel.Store.__init__(self)
            self._init()

    return Partial()


def test_python_store_partial_subclass(tarnel, partial_store):
    # Through the base class's method, so the call crosses the engine's
    # virtual interface and comes back through the trampoline.
    tarnel.Store.put(partial_store, ("a",), "k", {1: (2,)})
    assert partial_store.calls[-1] == ("put", ["a"], "k", {"1": [2]})
    got = tarnel.Store.get(partial_store, ["a"], "k")
    assert got is not partial_store.items[("a",), "k"]
    assert got.value == {"1": [2]}
    assert tarnel.Store.get(partial_store, ["a"], "missing") is None

    for method, args in [("search", (["a"],)), ("delete_item", (["a"], "k")), ("list_namespaces", ())]:
        with pytest.raises(RuntimeError) as err:
            getattr(tarnel.Store, method)(partial_store, *args)
        assert str(err.value) == PURE.format(method)


def test_python_store_super_call_is_no_override(tarnel):
    class Loop(tarnel.Store):
        def search(self, ns_prefix, limit=100):
            return super().search(ns_prefix, limit)

    with pytest.raises(RuntimeError) as err:
        Loop().search(["a"])
    assert str(err.value) == PURE.format("search")


def _item(tarnel, key):
    item = tarnel.StoreItem()
    item.key = key
    return item


@pytest.mark.parametrize(
    "method, result, expected",
    [
        ("get", lambda t: {"key": "k"}, CAST),
        ("get", lambda t: 5, CAST),
        ("search", lambda t: (_item(t, "a"), _item(t, "b")), ["a", "b"]),
        ("search", lambda t: [], []),
        ("search", lambda t: _item(t, "a"), CAST),
        ("search", lambda t: [_item(t, "a"), "x"], CAST),
        ("search", lambda t: [_item(t, "a"), None], CAST),
        ("search", lambda t: "ab", CAST),
        ("list_namespaces", lambda t: (["a", "b"], ("c",)), [["a", "b"], ["c"]]),
        ("list_namespaces", lambda t: ["ab"], CAST),
        ("list_namespaces", lambda t: None, CAST),
    ],
)
def test_python_store_result_conversion(tarnel, method, result, expected):
    received = []

    class Returning(tarnel.Store):
        pass

    def impl(self, *args):
        received.append(args)
        return result(tarnel)

    setattr(Returning, method, impl)
    args = {"get": (["n"], "k"), "search": (["n"],), "list_namespaces": ()}[method]
    call = lambda: getattr(tarnel.Store, method)(Returning(), *args)  # noqa: E731
    if expected == CAST:
        with pytest.raises(RuntimeError, match="^" + CAST):
            call()
    else:
        got = call()
        if method == "search":
            got = [i.key for i in got]
        assert got == expected
    # Defaults reach the override: search's limit of 100, an empty prefix.
    assert received[0] == {"get": (["n"], "k"), "search": (["n"], 100), "list_namespaces": ([],)}[method]


def test_python_store_exception_propagates_unchanged(tarnel):
    boom = ValueError("boom")

    class Failing(tarnel.Store):
        def delete_item(self, ns, key):
            raise boom

    with pytest.raises(ValueError) as err:
        tarnel.Store.delete_item(Failing(), ["a"], "k")
    assert err.value is boom


def test_python_store_usable_from_other_threads(tarnel, partial_store):
    errors = []

    def worker(i):
        try:
            for j in range(50):
                tarnel.Store.put(partial_store, ["t", str(i)], str(j), j)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(partial_store.items) == 200


def test_in_memory_subclass_override_is_python_only(tarnel):
    class Loud(tarnel.InMemoryStore):
        def get(self, ns, key):
            return "python"

    s = Loud()
    s.put(["a"], "k", 1)
    assert s.get(["a"], "k") == "python"
    assert tarnel.InMemoryStore.get(s, ["a"], "k").value == 1
    assert tarnel.Store.get(s, ["a"], "k").value == 1


def test_docstrings(tarnel):
    assert tarnel.StoreItem.__doc__ == (
        "One item in the Store: its namespace, its key, its value, and when it was written.")
    assert tarnel.StoreItem.ns.__doc__ == 'Hierarchical namespace, e.g. ["users", "u1", "prefs"].'
    assert tarnel.StoreItem.created_at.__doc__ == "Unix epoch milliseconds."
    assert tarnel.Store.__doc__.startswith("Cross-thread long-term memory, namespaced key/value.\n\n")
    assert tarnel.Store.__doc__.count("\n\n") == 2
    assert tarnel.InMemoryStore.__doc__ == "Reference Store: everything in a process-lifetime map, thread-safe."
    assert tarnel.InMemoryStore.put.__doc__.endswith("Write a value. Overwrites whatever was there.\n")
    assert issubclass(tarnel.InMemoryStore, tarnel.Store)
