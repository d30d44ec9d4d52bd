"""The local program host: admission, activation, runs, budgets, interrupts,
resume, handles and teardown."""
import hashlib
import itertools
import json
import subprocess
import sys
import threading
import time

import pytest

import tarnel_engine as te
from tarnel_engine import _tarnel as t
from test_graph_factories import Writer

_names = (f"hosttest_{i}" for i in itertools.count())


class Gate:
    """Lets a test hold a node until it says go."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()


class Sleeper(te.GraphNode):
    def __init__(self, name, gate):
        super().__init__(name)
        self.gate = gate

    def run(self, input):  # noqa: A002
        self.gate.entered.set()
        self.gate.release.wait(5)
        return [t.ChannelWrite("total", 1)]


class Asker(te.GraphNode):
    def run(self, input):  # noqa: A002
        if input.ctx.resume_value is None:
            raise te.NodeInterrupt("approve?", {"ask": "ok?"})
        return [t.ChannelWrite("total", 10)]


class Boom(te.GraphNode):
    def run(self, input):  # noqa: A002
        raise KeyError("boom")


@pytest.fixture(scope="module")
def palette():
    names = {k: next(_names) for k in ("writer", "sleeper", "asker", "boom", "sum")}
    gate = Gate()
    t.NodeFactory.register_type(names["writer"], lambda name, config, ctx: Writer(name, config))
    t.NodeFactory.register_type(names["sleeper"], lambda name, config, ctx: Sleeper(name, gate))
    t.NodeFactory.register_type(names["asker"], lambda name, config, ctx: Asker(name))
    t.NodeFactory.register_type(names["boom"], lambda name, config, ctx: Boom(name))
    t.ReducerRegistry.register_reducer(names["sum"], lambda current, incoming: (current or 0) + incoming)
    names["gate"] = gate
    return names


def registry(p):
    b = t.ProgramRegistryBuilder()
    for kind in ("writer", "sleeper", "asker", "boom"):
        b.add_registered_node(p[kind], "1.0.0", "sha256:n")
    b.add_registered_reducer(p["sum"], "1.0.0", "sha256:r")
    return b.build()


def budget(**fields):
    b = t.ProgramRunBudget()
    for k, v in fields.items():
        setattr(b, k, v)
    return b


def host(p, scope="tenant-a", **fields):
    return t.LocalProgramHost(registry(p), scope, budget(**fields))


def core_program(p, node, main=None, value=2):
    main_text = f", main: [{main}]" if main else ""
    return t.ProgramSource.from_javascript("p.js", f"""
import {{ graph, program, runCore, output, awaitInput, when, fail, ref, START, END }} from "tarnel";
const core = graph("main")
  .channel("total", {{ reducer: "{p['sum']}", default: 1 }})
  .node("a", "{p[node]}", {{ channel: "total", value: {value} }})
  .edge(START, "a").edge("a", END);
export default program({{ cores: [core]{main_text} }});
""")


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def document_source(p):
    """The single-core program as a CanonicalJson source."""
    js_doc = t.ProgramCompiler(registry(p)).compile(core_program(p, "writer"))
    document = {"program_schema_version": 1, "cores": [{"name": "main", "definition": js_doc.sealed_core_definitions[0]["definition"]}],
                "main": [{"op": "output", "expr": 1}]}
    fields = {"type": "tarnel.program_source", "v": 1, "kind": "canonical_json", "source_id": "doc",
              "source_hash": "sha256:" + hashlib.sha256(canonical(document).encode()).hexdigest(), "document": document}
    fields["id"] = "sha256:" + hashlib.sha256(canonical(fields).encode()).hexdigest()
    return t.ProgramSource.parse(canonical(fields))


def admitted(h, p, node="writer", main=None, value=2):
    return h.compile_admit(core_program(p, node, main, value), budget())


def started_and_held(h, p):
    """Starts a run whose node is working until the gate is released."""
    gate = p["gate"]
    gate.entered.clear()
    gate.release.clear()
    handle = h.start(admitted(h, p, node="sleeper"), None, budget())
    assert gate.entered.wait(5)
    return gate, handle


def test_admit_activate_rollback(palette):
    h = host(palette)
    v1 = admitted(h, palette)
    v2 = admitted(h, palette, value=5)
    assert h.activation() is None
    A = t.ProgramActivationResult
    assert h.activate(v1, 1) == A.Conflict
    assert h.activate(v1, 0) == A.Activated
    assert h.activate(v1, 1) == A.AlreadyPresent
    assert h.activate(version=v2, expected_generation=1) == A.Activated
    act = h.activation()
    assert (act.active_version_id, act.generation, act.owner_scope) == (v2.id, 2, "tenant-a")
    assert t.ProgramActivation.parse(act.serialize_canonical()).id == act.id
    assert h.rollback(v1, 1) == A.Conflict
    assert h.rollback(v1, 2) == A.Activated
    assert h.rollback(v2, 3) == A.Conflict  # one step only
    assert h.activation().active_version_id == v1.id
    assert h.admit(h.compile(core_program(palette, "writer"), budget())).id == v1.id  # idempotent
    activation, handle = h.start_active({"total": 1}, budget())
    assert isinstance(activation, t.ProgramActivation) and isinstance(handle, t.ProgramHandle)
    assert handle.wait().status == t.ProgramTerminalStatus.Completed
    with pytest.raises(TypeError):
        h.compile(source=core_program(palette, "writer"), budget=budget())
    with pytest.raises(TypeError):
        t.ProgramHandle()


def test_run_and_start_give_the_output(palette):
    h = host(palette)
    v = admitted(h, palette)
    result = h.run(v, None, budget())
    assert result.status == t.ProgramTerminalStatus.Completed
    assert result.output == {"total": 3}
    assert result.execution_trace == ["op:0:runCore:main", "op:1:output"]
    assert result.usage.program_operations == 2
    handle = h.start(v, {"total": 4}, budget())
    first = handle.wait()
    assert first.serialize_canonical() == handle.wait().serialize_canonical()
    assert handle.try_result().status == t.ProgramTerminalStatus.Completed
    assert handle.cancel() is False


def test_when_output_and_fail(palette):
    main = 'when(ref("$input.go"), [output("yes")], [fail("said.no", "no")])'
    h = host(palette)
    v = admitted(h, palette, main=main)
    assert h.run(v, {"go": 1}, budget()).output == "yes"
    failed = h.run(v, {"go": 0}, budget())
    assert failed.status == t.ProgramTerminalStatus.Failed
    assert (failed.failure.code, failed.failure.operation_id) == ("said.no", "op:0.else.0")


def test_core_interrupt_and_await_input_resume(palette):
    main = ('runCore("main", {as: "r"}), awaitInput("answer", {schema: {type: "object", required: ["ok"]}, '
            'payload: ref("$r.total")}), output(ref("$answer.ok"))')
    h = host(palette)
    v = admitted(h, palette, node="asker", main=main)
    first = h.run(v, None, budget())
    assert first.status == t.ProgramTerminalStatus.Interrupted
    assert first.checkpoint.core_name == "main" and first.checkpoint.core_thread_id == first.run_id + "/main"
    pending = first.interrupt.pending_input
    second = h.resume(first.run_id, "yes").wait()
    assert second.status == t.ProgramTerminalStatus.Interrupted, second.failure and second.failure.message
    assert second.attempt == 2 and second.checkpoint is None
    assert second.interrupt.pending_input.payload == 11
    with pytest.raises(ValueError):
        h.resume(first.run_id, "again", pending.call_id)  # consumed
    with pytest.raises(ValueError):
        h.resume(first.run_id, {"nope": 1})  # fails the schema
    third = h.resume(first.run_id, {"ok": True}).wait()
    assert (third.status, third.output, third.attempt) == (t.ProgramTerminalStatus.Completed, True, 3)
    with pytest.raises(ValueError):
        h.resume(first.run_id, {"ok": True})


def test_budgets(palette):
    h = host(palette, max_program_operations=1)
    v = admitted(h, palette)
    r = h.run(v, None, budget())
    assert r.status == t.ProgramTerminalStatus.BudgetExhausted
    assert r.failure.code == "budget.exhausted"
    assert r.failure.witness == {"field": "max_program_operations", "limit": 1, "used": 1}
    assert r.usage.program_operations + r.remaining_budget.max_program_operations == 1
    h2 = host(palette)
    gate = palette["gate"]
    gate.release.clear()
    slow = admitted(h2, palette, node="sleeper")
    threading.Timer(0.5, gate.release.set).start()
    r = h2.run(slow, None, budget(wall_time_ms=100))
    assert r.status == t.ProgramTerminalStatus.TimedOut
    assert r.failure.witness["field"] == "wall_time_ms" and r.remaining_budget.wall_time_ms == 0
    # The running node is not interrupted: the run stops after it, and the
    # witness reports the time the run really took.
    assert r.failure.witness["used"] == r.usage.wall_time_ms >= 450
    # Limits past the steady clock's range wait like any long limit.
    h3 = host(palette)
    quick = admitted(h3, palette)
    for limit in (2**53 + 1, 2**63, 2**64 - 1):
        assert h3.run(quick, None, budget(wall_time_ms=limit)).status == t.ProgramTerminalStatus.Completed


def test_failing_node_reports_its_exception(palette):
    h = host(palette)
    r = h.run(admitted(h, palette, node="boom"), None, budget())
    assert r.status == t.ProgramTerminalStatus.Failed
    assert r.failure.code == "core.node_failed" and r.failure.core_node == "a" and r.failure.attempts >= 1
    assert isinstance(r.failure.provider_cause, KeyError)
    assert r.failure.message == f"node 'a' failed after {r.failure.attempts} attempts: 'boom'"


def test_cancel_from_another_thread_and_threads_run_meanwhile(palette):
    h = host(palette)
    gate, handle = started_and_held(h, palette)
    assert h.activation() is None  # the interpreter is free while the run works
    assert handle.try_result() is None
    threading.Thread(target=handle.cancel).start()
    gate.release.set()
    assert handle.wait().status == t.ProgramTerminalStatus.Cancelled
    with pytest.raises(ValueError, match="^program run was cancelled$"):
        h.resume(handle.run_id, 1)


@pytest.mark.parametrize("node", ["writer", "asker"])
def test_a_cancel_answering_true_ends_the_run(palette, node):
    # Cancels land all around the attempt's end; True must never be followed
    # by a run that completed, failed or is still waiting for input.
    h = host(palette)
    v = admitted(h, palette, node=node)
    answers = []
    for i in range(300):
        handle = h.start(v, None, budget())
        time.sleep((i % 7) * 0.0002)
        said = handle.cancel()
        status = handle.wait().status
        if said and status == t.ProgramTerminalStatus.Interrupted:
            with pytest.raises(ValueError, match="^program run was cancelled$"):  # its input was cancelled
                h.resume(handle.run_id, "late")
            status = t.ProgramTerminalStatus.Cancelled
        answers.append((said, status))
    assert [a for a in answers if a[0] and a[1] != t.ProgramTerminalStatus.Cancelled] == []
    assert any(said for said, _ in answers)


def test_scope_checks(palette):
    a = host(palette, "tenant-a")
    b = host(palette, "tenant-b")
    v = admitted(a, palette)
    with pytest.raises(ValueError):
        b.run(v, None, budget())  # admitted elsewhere
    other_a = host(palette, "tenant-a")
    with pytest.raises(ValueError):
        other_a.run(t.ProgramVersion.parse(v.serialize_canonical()), None, budget())  # never admitted here
    r = a.run(admitted(a, palette, node="asker"), None, budget())
    with pytest.raises(ValueError):
        b.resume(r.run_id, 1)
    with pytest.raises(ValueError):
        a.resume("no-such-run", 1)
    with pytest.raises(ValueError, match="program admission refused"):
        a.admit(t.ProgramCompiler(registry(palette)).compile(document_source(palette)))
    with pytest.raises(ValueError):
        t.LocalProgramHost(registry(palette), "x", budget(max_dynamic_compiles=2**32))
    with pytest.raises(ValueError, match="scheduler_threads must be positive"):
        t.LocalProgramHost(registry(palette), "x", budget(), scheduler_threads=0)
    with pytest.raises(ValueError, match=r"scheduler_threads must be at most 1024 \(got 100000\)"):
        t.LocalProgramHost(registry(palette), "x", budget(), scheduler_threads=100000)
    looped = []
    looped.append(looped)
    with pytest.raises(RecursionError):
        a.run(v, looped, budget())


def test_deleting_a_host_mid_run_completes_handles(palette):
    h = host(palette)
    gate, handle = started_and_held(h, palette)
    threading.Timer(0.2, gate.release.set).start()
    del h
    r = handle.wait()
    assert r.status == t.ProgramTerminalStatus.Cancelled
    assert r.failure.code == "runtime.shutdown"


def test_interpreter_exit_mid_run_does_not_hang(tmp_path):
    script = tmp_path / "exit.py"
    script.write_text("""
import threading, time
import tarnel_engine as te
from tarnel_engine import _tarnel as t
class Slow(te.GraphNode):
    def run(self, input):
        time.sleep(0.5)
        return None
t.NodeFactory.register_type("slow", lambda n, c, x: Slow(n))
b = t.ProgramRegistryBuilder(); b.add_registered_node("slow", "1", "sha256:s"); reg = b.build()
h = t.LocalProgramHost(reg, "s", t.ProgramRunBudget())
src = t.ProgramSource.from_javascript("x.js", '''import { graph, program, START, END } from "tarnel";
export default program({ cores: [graph("m").node("a", "slow").edge(START, "a").edge("a", END)] });''')
v = h.compile_admit(src, t.ProgramRunBudget())
handles = [h.start(v, None, t.ProgramRunBudget()) for _ in range(3)]
time.sleep(0.1)
print("started", flush=True)
""")
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert "started" in out.stdout


def test_cancelling_an_interrupted_run_ends_it(palette):
    h = host(palette)
    handle = h.start(admitted(h, palette, node="asker"), None, budget())
    assert handle.wait().status == t.ProgramTerminalStatus.Interrupted
    assert handle.cancel() is True
    assert handle.cancel() is False
    with pytest.raises(ValueError, match="^program run was cancelled$"):
        h.resume(handle.run_id, "late")


def chain_source(p, *kinds):
    nodes = "".join(f'.node("n{i}", "{p[k]}", {{ channel: "total", value: 1 }})' for i, k in enumerate(kinds))
    edges = "".join(f'.edge("n{i}", "n{i + 1}")' for i in range(len(kinds) - 1))
    return t.ProgramSource.from_javascript("chain.js", f"""
import {{ graph, program, START, END }} from "tarnel";
const core = graph("main").channel("total", {{ reducer: "{p['sum']}", default: 1 }}){nodes}
  .edge(START, "n0"){edges}.edge("n{len(kinds) - 1}", END);
export default program({{ cores: [core] }});
""")


@pytest.mark.parametrize("effectful,chain,expected", [
    ("sleeper", ("sleeper",), "AmbiguousEffect"),           # the effect may or may not have happened
    ("writer", ("writer", "sleeper"), "Cancelled"),         # the effectful node had finished
])
def test_cancel_judges_the_node_in_flight(palette, effectful, chain, expected):
    b = t.ProgramRegistryBuilder()
    for kind in ("writer", "sleeper"):
        effects = ["net.write"] if kind == effectful else []
        b.add_registered_node(palette[kind], "1.0.0", "sha256:n", [], effects, t.ExecutionGuarantee.Unmanaged)
    b.add_registered_reducer(palette["sum"], "1.0.0", "sha256:r")
    h = t.LocalProgramHost(b.build(), "s", budget())
    gate = palette["gate"]
    gate.entered.clear()
    gate.release.clear()
    handle = h.start(h.compile_admit(chain_source(palette, *chain), budget()), None, budget())
    assert gate.entered.wait(5)
    assert handle.cancel() is True
    gate.release.set()
    assert handle.wait().status == getattr(t.ProgramTerminalStatus, expected)


def test_other_threads_run_while_run_blocks(palette):
    h = host(palette)
    gate = palette["gate"]
    gate.entered.clear()
    gate.release.clear()
    version = admitted(h, palette, node="sleeper")
    results = []
    worker = threading.Thread(target=lambda: results.append(h.run(version, None, budget())))
    worker.start()
    assert gate.entered.wait(5)
    assert h.activation() is None and h.owner_scope == "tenant-a"
    gate.release.set()
    worker.join(10)
    assert results[0].status == t.ProgramTerminalStatus.Completed


@pytest.mark.parametrize("field,used_field", [("max_core_steps", "core_steps"),
                                              ("max_program_operations", "program_operations")])
def test_usage_and_remaining_add_up_to_the_smaller_limit(palette, field, used_field):
    h = host(palette, **{field: 10})
    r = h.run(admitted(h, palette), None, budget(**{field: 7}))
    assert r.status == t.ProgramTerminalStatus.Completed
    used = getattr(r.usage, used_field)
    assert used > 0
    assert used + getattr(r.remaining_budget, field) == 7
    assert r.remaining_budget.max_total_children == 2**64 - 1 and r.usage.monetary_microunits == 0


def sealed_id(kind, fields):
    """The id a canonical record of `kind` with `fields` carries."""
    return "sha256:" + hashlib.sha256(canonical({"type": f"tarnel.{kind}", "v": 1, **fields}).encode()).hexdigest()


BUDGET_FIELDS = ("wall_time_ms", "model_tokens", "monetary_microunits", "max_concurrency", "max_program_operations",
                 "max_core_steps", "max_dynamic_compiles", "max_child_depth", "max_total_children")


def test_the_policy_names_the_registry_capabilities_and_ceiling(palette):
    """The activation's policy hash pins the whole construction: profile
    settings, executables in registry order, capabilities and effects sorted
    once each, and the ceiling as given."""
    b = t.ProgramRegistryBuilder()
    b.add_registered_node(palette["writer"], "1.0.0", "sha256:w", ["b", "a", "b"], ["z"], t.ExecutionGuarantee.Unmanaged)
    b.add_registered_node(palette["asker"], "2.0.0", "sha256:q", ["a"], ["y", "z"])
    b.add_registered_reducer(palette["sum"], "1.0.0", "sha256:r")
    reg = b.build()
    ceiling = budget(max_dynamic_compiles=2**32 - 1, wall_time_ms=9, max_core_steps=7)
    h = t.LocalProgramHost(reg, "tenant-p", ceiling)
    ceiling.wall_time_ms = 1  # the host keeps its own copy
    v = admitted(h, palette)
    assert h.activate(v, 0) == t.ProgramActivationResult.Activated
    executables = [{k: e[k] for k in ("kind", "name", "semantic_version", "implementation_digest")}
                   for e in reg.manifest["executables"]]
    profile = sealed_id("program_admission_profile", {
        "profile_id": "python-local-program-profile", "semantic_version": "1.0.0",
        "registry_fingerprint": reg.fingerprint, "mode": "verified", "max_program_schema_version": 4,
        "minimum_execution_guarantee": "unmanaged", "allowed_source_kinds": ["javascript"],
        "allowed_effect_modes": ["declared"], "allowed_executables": executables})
    ceiling_fields = dict.fromkeys(BUDGET_FIELDS, 0) | {"max_dynamic_compiles": 2**32 - 1, "wall_time_ms": 9,
                                                        "max_core_steps": 7}
    policy = sealed_id("program_policy_snapshot", {
        "policy_id": "python-local-program-policy", "semantic_version": "1.0.0", "owner_scope": "tenant-p",
        "admission_profile_hash": profile, "budget_ceiling": ceiling_fields,
        "minimum_execution_guarantee": "unmanaged", "allowed_capabilities": ["a", "b"], "allowed_effects": ["y", "z"]})
    assert h.activation().policy_snapshot_hash == policy
    assert json.loads(v.serialize_canonical())["policy_snapshot_hash"] == policy


@pytest.mark.parametrize("value,accepted", [(2**32 - 1, True), (2**32, False), (2**40, False)])
def test_dynamic_compile_ceiling_range(palette, value, accepted):
    if accepted:
        assert t.LocalProgramHost(registry(palette), "x", budget(max_dynamic_compiles=value)).owner_scope == "x"
        return
    with pytest.raises(ValueError) as raised:
        t.LocalProgramHost(registry(palette), "x", budget(max_dynamic_compiles=value))
    assert str(raised.value) == "max_dynamic_compiles exceeds uint32 range"


def test_host_defaults_and_a_ceiling_copied_at_construction(palette):
    ceiling = budget(max_program_operations=1)
    reg = registry(palette)
    fingerprint = reg.fingerprint
    h = t.LocalProgramHost(reg, "tenant-a", ceiling)
    ceiling.max_program_operations = 0
    assert reg.fingerprint == fingerprint and ceiling.max_program_operations == 0
    v = admitted(h, palette)
    assert h.run(v, None, budget()).status == t.ProgramTerminalStatus.BudgetExhausted
    bundle = json.loads(h.compile(core_program(palette, "writer"), budget()).serialize_canonical())
    assert bundle["build_id"] == "tarnel-python-program/v1"


@pytest.mark.parametrize("other,reason", [
    (lambda p: t.LocalProgramHost(t.ProgramRegistryBuilder().add_registered_node(p["writer"], "1.0.0", "sha256:n")
                                  .build(), "tenant-a", budget()), "registry fingerprint differs"),
    (lambda p: t.LocalProgramHost(registry(p), "tenant-a", budget(), compiler_build_id="other/v2"),
     "compiler build id differs"),
])
def test_a_bundle_compiled_for_another_host_is_not_admitted(palette, other, reason):
    bundle = host(palette).compile(core_program(palette, "writer"), budget())
    with pytest.raises(ValueError, match=f"program admission refused: {reason}"):
        other(palette).admit(bundle)


@pytest.mark.parametrize("call", [
    lambda h, v, p: h.admit(bundle=h.compile(core_program(p, "writer"), budget())),
    lambda h, v, p: h.compile_admit(source=core_program(p, "writer"), budget=budget()),
    lambda h, v, p: h.run(None, None, budget()),
    lambda h, v, p: h.run(v, None, None),
    lambda h, v, p: h.activate(v, -1),
    lambda h, v, p: h.rollback(v, 1.0),
    lambda h, v, p: h.resume(None, 1),
    lambda h, v, p: t.LocalProgramHost(registry(p), "x", budget(), scheduler_threads=-1),
    lambda h, v, p: t.LocalProgramHost(registry(p), "x", budget(), native_history_archive="nope"),
])
def test_wrong_arguments_raise_type_error_before_any_engine_call(palette, call):
    h = host(palette)
    v = admitted(h, palette)
    with pytest.raises(TypeError):
        call(h, v, palette)
    assert h.activation() is None


def test_a_core_that_never_ends_fails_at_the_step_limit(palette):
    src = t.ProgramSource.from_javascript("loop.js", f"""
import {{ graph, program, START }} from "tarnel";
const core = graph("main").channel("total", {{ reducer: "{palette['sum']}", default: 1 }})
  .node("a", "{palette['writer']}", {{ channel: "total", value: 1 }})
  .edge(START, "a").edge("a", "a");
export default program({{ cores: [core] }});
""")
    h = host(palette)
    r = h.run(h.compile_admit(src, budget()), None, budget())
    assert r.status == t.ProgramTerminalStatus.Failed
    assert r.failure.code == "core.step_limit"


def test_finished_runs_are_released_interrupted_ones_kept(palette):
    h = host(palette)
    done = h.run(admitted(h, palette), None, budget())
    with pytest.raises(ValueError, match="unknown program run"):
        h.resume(done.run_id, 1)
    waiting = h.run(admitted(h, palette, node="asker"), None, budget())
    assert h.resume(waiting.run_id, "yes").wait().status == t.ProgramTerminalStatus.Completed
