"""Reference cycles that run through the engine's own holders (a condition
that refers to its registry, a node, tool or hook that refers to its engine,
an object registering its own bound method) are freed by the cycle
collector, with the engine's threads and files; and a collection that runs
while a synchronous run waits on the main thread stays sound."""

import gc
import itertools
import os
import signal
import tempfile
import threading
import weakref

import pytest

import tarnel_engine as te
from process_threads import live_threads


@pytest.fixture
def db_dir(tmp_path):
    """A directory for the SQLite files, in memory where the system has one:
    each request saves checkpoints, and a disk's syncs would dominate."""
    if os.access("/dev/shm", os.W_OK):
        with tempfile.TemporaryDirectory(dir="/dev/shm") as shm:
            yield shm
    else:
        yield str(tmp_path)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def thread_counts():
    return threading.active_count(), live_threads()


def quiet_counts():
    """The descriptors and threads of the process once what earlier tests
    left ending in the background (a thread on its way out, the descriptor
    it closes) is over: the same counts 200 ms apart. The counts after a
    cycle is collected are taken at once, so this excuses nothing of it."""
    counts = (open_fds(), thread_counts())
    for _ in range(50):
        threading.Event().wait(0.2)
        again = (open_fds(), thread_counts())
        if again == counts:
            break
        counts = again
    return counts


def hook(definition_id, phase, target="t"):
    d = te.HookDefinitionData()
    d.definition_id, d.target_id, d.phase = definition_id, target, phase
    return te.HookDefinition.create(d)


class Write(te.GraphNode):
    """Writes "done"; keeps `owner` (whatever the cycle needs)."""

    def __init__(self, name, owner=None):
        super().__init__(name)
        self.owner = owner

    def run(self, inp):  # noqa: A002
        return te.ChannelWrite("done", self.name)


class Echo(te.Tool):
    def __init__(self, owner=None):
        super().__init__("echo")
        self.owner = owner

    def execute(self, arguments):
        return "ok"


class Mine(te.Provider):
    def __init__(self, owner=None):
        super().__init__("openai.chat")
        self.owner = owner


class Tracer:
    def __init__(self, owner):
        self.owner = owner

    def start_span(self, name):
        raise AssertionError("no model call in these graphs")


class Service:
    """Builds one agent: a registry of its own, its own engine on a SQLite
    file with a worker pool, and the one cycle back to this object that the
    named wiring adds before or after compiling."""

    def __init__(self, path, cycle):
        before, after = CYCLES[cycle]
        self.path = path
        self.registry = te.GraphRegistry()
        self.registry.register_type("write", lambda name, config, ctx: Write(name))
        self.registry.register_condition("route", lambda state: "a")
        self.ctx = te.NodeContext()
        self.store = te.SqliteCheckpointStore(path)
        if before:
            before(self)
        self.engine = te.GraphEngine.compile(DEFINITION, self.ctx, self.store, self.registry)
        self.engine.set_worker_count(2)
        if after:
            after(self)

    def route(self, state):
        return "a"

    def handle(self, n):
        result = self.engine.run(te.RunConfig(thread_id=f"t{n}", input={}))
        assert result.status == te.RunStatus.Completed


DEFINITION = {
    "schema_version": 1,
    "name": "cycle",
    "channels": {"done": {"reducer": "append", "default": []}},
    "nodes": {"a": {"type": "write"}, "b": {"type": "write"}, "c": {"type": "write"}},
    "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"}, {"from": "c", "to": "__end__"}],
    "conditional_edges": [{"from": "a", "condition": "route", "routes": {"a": "c"}}],
}


def factory_refers_to_registry(s):
    registry = s.registry
    registry.register_type("write", lambda name, config, ctx: Write(name, registry))


def condition_refers_to_registry(s):
    registry = s.registry
    registry.register_condition("route", lambda state: registry and "a")


def reducer_refers_to_registry(s):
    registry = s.registry
    registry.register_reducer("keep", lambda current, incoming: registry and incoming)


def node_refers_to_engine(s):
    s.registry.register_type("write", lambda name, config, ctx: Write(name, s))


def tool_refers_to_engine(s):
    s.ctx._pytools = [Echo(s)]


def provider_refers_to_engine(s):
    s.ctx = te.NodeContext(provider=Mine(s))


def tracer_refers_to_engine(s):
    s.ctx = te.NodeContext(provider=te.OpenInferenceProvider(Mine(), Tracer(s)))


def interposed_provider_refers_to_engine(s):
    s.engine.set_runtime_interposition(te.RuntimeInterpositionController(
        Mine(s), te.InMemoryContextStore(), te.InMemoryProviderDispatchReceiptStore(), "service/v1"))


def controlled_provider_refers_to_service(s):
    s.controlled = te.ControlledProvider(Mine(s), te.InMemoryProviderDispatchReceiptStore(), "service/v1")


def profile_provider_refers_to_engine(s):
    directory = os.path.dirname(s.path)
    te.StrictRuntimeProfile(
        Mine(s), te.SQLiteContextStore(os.path.join(directory, "context.db"), None),
        te.SQLiteProviderDispatchReceiptStore(os.path.join(directory, "receipts.db")),
        te.create_hook_runtime([hook("seen", te.HookPhase.MessageAdmitted)], {"t": lambda *args: None}),
        "service/v1", 0).attach(s.engine)


def hook_refers_to_engine(s):
    s.engine.set_hook_runtime(
        te.create_hook_runtime([hook("seen", te.HookPhase.MessageAdmitted)], {"t": lambda *args: s}))


def gate_refers_to_engine(s):
    s.engine.set_tool_gate(lambda call, context: s and te.ToolDecision.allow())


def condition_is_a_bound_method(s):
    s.registry.register_condition("route", s.route)


CYCLES = {
    "bound_method_condition": (condition_is_a_bound_method, None),
    "factory_refers_to_registry": (factory_refers_to_registry, None),
    "condition_refers_to_registry": (condition_refers_to_registry, None),
    "reducer_refers_to_registry": (reducer_refers_to_registry, None),
    "node_refers_to_engine": (node_refers_to_engine, None),
    "tool_refers_to_engine": (tool_refers_to_engine, None),
    "provider_refers_to_engine": (provider_refers_to_engine, None),
    "tracer_refers_to_engine": (tracer_refers_to_engine, None),
    "interposed_provider_refers_to_engine": (None, interposed_provider_refers_to_engine),
    "controlled_provider_refers_to_service": (controlled_provider_refers_to_service, None),
    "strict_profile_provider_refers_to_engine": (None, profile_provider_refers_to_engine),
    "hook_refers_to_engine": (None, hook_refers_to_engine),
    "gate_refers_to_engine": (None, gate_refers_to_engine),
}


THREAD_IDS = itertools.count()


def build_and_forget(path, cycle):
    service = Service(path, cycle)
    service.handle(next(THREAD_IDS))
    return weakref.ref(service), weakref.ref(service.engine), weakref.ref(service.registry)


@pytest.mark.parametrize("name", sorted(CYCLES))
def test_cycle_is_collected_with_the_engine_resources(db_dir, name):
    path = os.path.join(db_dir, "agent.db")
    build_and_forget(path, name)  # warms process-wide threads and caches
    gc.collect()
    fds, threads = quiet_counts()
    refs = build_and_forget(path, name)
    gc.collect()
    assert [r() for r in refs] == [None, None, None]
    assert open_fds() == fds
    assert thread_counts() == threads


def test_an_engine_per_request_keeps_descriptors_and_threads_flat(db_dir):
    path = os.path.join(db_dir, "agents.db")
    build_and_forget(path, "bound_method_condition")
    gc.collect()
    fds, threads = quiet_counts()
    peak_fds, peak_tasks = fds, threads[1]
    for n in range(2000):
        build_and_forget(path, "bound_method_condition")
        if n % 50 == 0:
            peak_fds, peak_tasks = max(peak_fds, open_fds()), max(peak_tasks, thread_counts()[1])
    gc.collect()
    assert open_fds() == fds and thread_counts() == threads
    # Between collections only the garbage of one generation waits.
    assert peak_fds < fds + 400 and peak_tasks < threads[1] + 400


def test_a_collection_inside_the_main_threads_wait_is_sound(db_dir):
    """The nodes run on the engine's pool, so the main thread waits in the
    engine and runs the signal handler between its slices; the handler makes
    cycles of engines with pools and files and collects them right there."""
    path = os.path.join(db_dir, "waits.db")
    collected = []
    started = threading.Event()

    class Slow(te.GraphNode):
        def run(self, inp):  # noqa: A002
            started.set()
            while len(collected) < 3:
                threading.Event().wait(0.01)
            return te.ChannelWrite("done", self.name)

    def collect_in_handler(signum, frame):
        refs = build_and_forget(path, "node_refers_to_engine")
        gc.collect()
        collected.append(all(r() is None for r in refs))
        # One-shot and armed again only here: a handler slower than the
        # interval would otherwise be entered again inside itself, for ever.
        if len(collected) < 3:
            signal.setitimer(signal.ITIMER_REAL, 0.1)

    registry = te.GraphRegistry()
    registry.register_type("write", lambda name, config, ctx: Slow(name))
    registry.register_condition("route", lambda state: "a")
    engine = te.GraphEngine.compile(DEFINITION, te.NodeContext(), None, registry)
    engine.set_worker_count(2)
    previous = signal.signal(signal.SIGALRM, collect_in_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        result = engine.run(te.RunConfig(thread_id="main", input={}))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, previous)
    assert started.is_set() and result.status == te.RunStatus.Completed
    assert collected[:3] == [True, True, True]


def test_a_collection_inside_a_node_of_another_engine_is_sound(db_dir):
    """A node on an engine's pool thread collects other engines' cycles (their
    pools are joined, their files closed) while its own run goes on."""
    path = os.path.join(db_dir, "nodes.db")
    collected = []
    one_at_a_time = threading.Lock()  # gc.collect() does nothing while another thread collects

    class Collecting(te.GraphNode):
        def run(self, inp):  # noqa: A002
            with one_at_a_time:
                refs = build_and_forget(path, "hook_refers_to_engine")
                gc.collect()
                collected.append(all(r() is None for r in refs))
            return te.ChannelWrite("done", self.name)

    registry = te.GraphRegistry()
    registry.register_type("write", lambda name, config, ctx: Collecting(name))
    registry.register_condition("route", lambda state: "a")
    engine = te.GraphEngine.compile(DEFINITION, te.NodeContext(), None, registry)
    engine.set_worker_count(2)
    for n in range(3):
        assert engine.run(te.RunConfig(thread_id=f"n{n}", input={})).status == te.RunStatus.Completed
    assert collected == [True] * 9


def test_a_live_engine_keeps_what_it_calls_until_it_goes(db_dir):
    """A collection while the engine lives frees nothing the engine calls
    into (here a registry whose condition refers to it, a cycle with nothing
    else), however the collector orders its clearing; once the engine goes,
    the next collection frees the lot."""
    for name in ("bound_method_condition", "condition_refers_to_registry"):
        service = Service(os.path.join(db_dir, "live.db"), name)
        engine = service.engine
        refs = weakref.ref(service), weakref.ref(service.registry), weakref.ref(engine)
        del service
        gc.collect()
        for n in range(2):
            result = engine.run(te.RunConfig(thread_id=f"{name}{n}", input={}))
            assert result.execution_trace[2:] == ["c"]
        del engine, result
        gc.collect()
        assert [r() for r in refs] == [None, None, None]
