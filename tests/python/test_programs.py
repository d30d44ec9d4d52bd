"""Programs: registration, the JavaScript compiler and its sandbox, registry
snapshots and the canonical records."""
import hashlib
import itertools
import json
import threading

import pytest

from tarnel_engine import _tarnel as t
from test_graph_factories import Writer

_names = (f"progtest_{i}" for i in itertools.count())

ORDER = ["javascript_authoring_capability_manifest", "ProgramSourceKind", "ExecutionGuarantee",
         "ProgramTerminalStatus", "ProgramRunBudget", "ProgramUsage", "ProgramSource", "ProgramRegistrySnapshot",
         "ProgramRegistryBuilder", "ProgramBundle", "ProgramCompiler", "ProgramVersion", "ProgramFailure",
         "ProgramCoreCheckpointIdentity", "ProgramPendingInputKind", "ProgramPendingState", "ProgramPendingInput",
         "ProgramPendingEffect", "ProgramInterrupt", "ProgramResult", "ProgramHandle", "ProgramActivationResult",
         "ProgramActivation", "LocalProgramHost"]


def fresh():
    return next(_names)


@pytest.fixture(scope="module")
def palette():
    """A Python node type, reducer and condition registered process-wide."""
    names = {"node": fresh(), "reducer": fresh(), "condition": fresh()}
    t.NodeFactory.register_type(names["node"], lambda name, config, ctx: Writer(name, config))
    t.ReducerRegistry.register_reducer(names["reducer"], lambda current, incoming: (current or 0) + incoming)
    t.ConditionRegistry.register_condition(names["condition"], lambda state: "done")
    return names


def snapshot(palette, guarantee=None, effects=(), capabilities=()):
    b = t.ProgramRegistryBuilder()
    kwargs = {"execution_guarantee": guarantee} if guarantee is not None else {}
    b.add_registered_node(palette["node"], "1.0.0", "sha256:n", list(capabilities), list(effects), **kwargs)
    b.add_registered_reducer(palette["reducer"], "1.0.0", "sha256:r")
    b.add_registered_condition(palette["condition"], "1.0.0", "sha256:c")
    return b.build()


def js(text, source_id="prog.js"):
    return t.ProgramSource.from_javascript(source_id, text)


def program_text(palette):
    return f"""
import {{ graph, program, START, END }} from "tarnel";
const core = graph("main")
  .channel("total", {{ reducer: "{palette['reducer']}", default: 1 }})
  .node("a", "{palette['node']}", {{ channel: "total", value: 2 }})
  .node("b", "{palette['node']}", {{ channel: "total", value: 3 }})
  .edge(START, "a")
  .conditional("a", "{palette['condition']}", {{ done: "b" }})
  .edge("b", END);
export default program({{ cores: [core] }});
"""


@pytest.fixture(scope="module")
def compiled(palette):
    return t.ProgramCompiler(snapshot(palette)).compile(js(program_text(palette)))


def test_registration_order_and_enums():
    present = [n for n in t.__dict__ if n in ORDER]
    assert present == [n for n in ORDER if hasattr(t, n)]
    assert int(t.ProgramSourceKind.JavaScript) == 2
    assert t.ExecutionGuarantee(2) == t.ExecutionGuarantee.Unmanaged
    assert t.ProgramTerminalStatus.CheckpointIncompatible.value == 7
    assert t.ProgramActivationResult.AlreadyPresent.value == 1
    assert (t.ExecutionGuarantee.Strict == 0) is False
    assert t.ProgramPendingState.Cancelled != t.ProgramTerminalStatus.Cancelled
    with pytest.raises(TypeError):
        _ = t.ExecutionGuarantee.Strict < t.ExecutionGuarantee.Recorded
    assert t.ProgramPendingState.Expired.__getstate__() == 2
    assert not hasattr(t, "Cancelled") and not hasattr(t, "Strict")
    assert t.ProgramSourceKind.__doc__ is None and t.ProgramPendingState.Awaiting.__doc__ is None


def test_manifest_lists_the_vocabulary_and_limits():
    m = t.javascript_authoring_capability_manifest()
    assert m["module"] == "tarnel" and m["profile"] == "tarnel-js-authoring/v1"
    assert m["program_schema_version"] == 1
    assert m["engine"]["version"] == "quickjs-ng 0.17.0"
    assert m["engine"]["archive_digest"] == (
        "sha256:43d2e48272208721a7aaea8e3f02d4b9318f12ef20cc4f5421b59d9a470706ef")
    assert m["limits"] == {"memory_bytes": 33554432, "stack_bytes": 524288, "operations": 1000000,
                           "deadline_ms": 60000, "max_text_bytes": 16777216}
    assert m["constants"] == {"START": "__start__", "END": "__end__"}
    assert set(m["functions"]) == {"graph", "ref", "runCore", "awaitInput", "when", "output", "fail", "program"}
    assert m["functions"]["runCore"]["params"] == ["core", "options"]
    assert m["graph_builder"]["interruptBefore"]["params"] == ["...names"]
    m["module"] = "changed"
    assert t.javascript_authoring_capability_manifest()["module"] == "tarnel"


def test_every_listed_name_is_importable_and_nothing_else(palette):
    m = t.javascript_authoring_capability_manifest()
    names = list(m["constants"]) + list(m["functions"])
    compiler = t.ProgramCompiler(snapshot(palette))
    text = (f"import {{ {', '.join(names)} }} from 'tarnel';\n"
            "const g = graph('g').edge(START, 'n').node('n', '%s', {channel: 'x', value: 1}).channel('x')"
            ".edge('n', END);\nexport default program({cores: [g]});" % palette["node"])
    assert compiler.compile(js(text)).sealed_core_definitions[0]["name"] == "g"
    with pytest.raises(RuntimeError, match="program.import"):
        compiler.compile(js("import { lookup } from 'tarnel'; export default 1"))


def test_compiled_cores_run_with_the_engine(palette, compiled):
    assert compiled.source_kind == t.ProgramSourceKind.JavaScript
    assert compiled.execution_guarantee == t.ExecutionGuarantee.Strict
    (core,) = compiled.sealed_core_definitions
    canonical = json.dumps(core["definition"], sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert core["definition_hash"] == "sha256:" + hashlib.sha256(canonical.encode()).hexdigest()
    engine = t.GraphEngine.compile(core["definition"], t.NodeContext())
    result = engine.run(t.RunConfig(thread_id=fresh()))
    assert result.output["channels"]["total"]["value"] == 6
    main = json.loads(compiled.serialize_canonical())["main"]
    assert main == [{"op": "runCore", "core": "main", "input": {"$ref": "$input"}, "as": "result"},
                    {"op": "output", "expr": {"$ref": "$result"}}]


def test_bundle_records_guarantee_capabilities_and_effects(palette):
    snap = snapshot(palette, t.ExecutionGuarantee.Recorded, effects=("net.write", "net.read", "net.write"),
                    capabilities=("http",))
    bundle = t.ProgramCompiler(snap).compile(js(program_text(palette)))
    doc = json.loads(bundle.serialize_canonical())
    assert bundle.execution_guarantee == t.ExecutionGuarantee.Recorded
    assert doc["effects"] == ["net.read", "net.write"] and doc["capabilities"] == ["http"]
    assert doc["registry_fingerprint"] == snap.fingerprint
    assert doc["build_id"] == "tarnel-python-program/v1"


def test_warnings_stay_in_the_bundle(palette):
    text = f"""import {{ graph, program, START, END }} from "tarnel";
const g = graph("w").channel("x").node("a", "{palette['node']}", {{channel: "x", value: 1}})
  .node("lonely", "{palette['node']}", {{channel: "x", value: 1}}).edge(START, "a").edge("a", END);
export default program({{ cores: [g] }});"""
    bundle = t.ProgramCompiler(snapshot(palette)).compile(js(text))
    codes = [d["code"] for d in bundle.diagnostics]
    assert "graph.E4" in codes
    assert set(bundle.diagnostics[0]) == {"code", "message", "witness"}
    bundle.diagnostics.clear()
    assert bundle.diagnostics


LOOP = "while (true) {}"
FAILURES = [
    ("syntax", "export default (", "program.syntax", "prog.js:1:"),
    ("import", "import fs from 'fs'; export default 1", "program.import", None),
    ("dynamic import", "import('os').catch(() => 0); export default 1", "program.import", None),
    ("missing export", "import { nope } from 'tarnel'; export default 1", "program.import", None),
    ("endless loop", LOOP, "program.limit.operations", None),
    ("memory bomb", "const a = []; while (true) a.push({ n: a.length, s: 'v' + a.length });",
     "program.limit.memory", None),
    ("string bomb", "let s = 'x'; const a = []; while (true) { a.push(s); s = s + s; }", "program.limit.memory", None),
    ("deep recursion", "function f(n) { return f(n + 1) + 1; } f(0);", "program.limit.stack", None),
    ("Math.random", "try { Math.random(); } catch (e) {} export default 1", "program.nondeterministic", None),
    ("never settles", "await new Promise(() => {}); export default 1", "program.export", None),
    # Stopped before a top-level await: the stop is the outcome, not a
    # module that never settles.
    ("frame bomb before await", "const f = new Function('var ' + Array.from({length: 30000}, (_, i) => 'v' + i));"
     " for (;;) f(); await 0; export default 1", "program.limit.operations", None),
    ("memory bomb before await", "const a = []; while (true) a.push({ n: a.length }); await 0;",
     "program.limit.memory", None),
    ("Math.random before await", "Math.random(); await 0; export default 1", "program.nondeterministic", None),
    ("no default export", "export const x = 1;", "program.export", None),
    ("foreign default export", "export default { program_schema_version: 1, cores: [], main: [] };",
     "program.export", None),
    ("spoofed lookup", "Map.prototype.get = () => '{}'; export default {};", "program.export", None),
    ("runtime error", "\n  null.x;", "program.runtime_error", "prog.js:2:"),
    ("wrong argument type", "import { graph } from 'tarnel'; graph(5);", "program.runtime_error", None),
]


@pytest.mark.parametrize("text,code,location", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failure_classes(palette, text, code, location):
    compiler = t.ProgramCompiler(snapshot(palette))
    with pytest.raises(RuntimeError) as info:
        compiler.compile(js(text))
    lines = str(info.value).split("\n")
    assert lines[0] == "Program compilation failed" and len(lines) == 2
    assert lines[1].startswith(code + " prog.js:")
    if location:
        assert lines[1].split(" ")[1].startswith(location)
    # The process and later compiles are unaffected.
    assert compiler.compile(js(program_text(palette))).id


def document_source(document):
    canonical = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    fields = {"type": "tarnel.program_source", "v": 1, "kind": "canonical_json", "source_id": "doc",
              "source_hash": "sha256:" + hashlib.sha256(canonical.encode()).hexdigest(), "document": document}
    return t.ProgramSource.parse(seal(fields))


def seal(fields):
    def canon(value):
        return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    fields = dict(fields)
    fields["id"] = "sha256:" + hashlib.sha256(canon(fields).encode()).hexdigest()
    return canon(fields)


def core(palette, name="c", node_type=None, **extra):
    return {"name": name, "definition": {
        "schema_version": 1, "channels": {"x": {}},
        "nodes": {"a": {"type": node_type or palette["node"], "config": {"channel": "x", "value": 1}}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}], **extra}}


DOCUMENT_FAILURES = [
    ("unknown op", lambda p: {"program_schema_version": 1, "cores": [core(p)], "main": [{"op": "jump"}]},
     "program.document doc:$.main[0].op"),
    ("unknown core", lambda p: {"program_schema_version": 1, "cores": [core(p)],
                                "main": [{"op": "runCore", "core": "other"}]}, "program.document doc:$.main[0].core"),
    ("unbound ref", lambda p: {"program_schema_version": 1, "cores": [core(p)],
                               "main": [{"op": "output", "expr": {"$ref": "$nope"}}]}, "program.document"),
    ("schema version", lambda p: {"program_schema_version": 2, "cores": [core(p)], "main": []},
     "program.schema_version"),
    ("unknown key", lambda p: {"program_schema_version": 1, "cores": [core(p)], "main": [], "x": 1},
     "program.document doc:$.x"),
    ("unregistered node type", lambda p: {"program_schema_version": 1, "cores": [core(p, node_type="llm_call")],
                                          "main": []}, "program.unknown_executable"),
    ("subgraph", lambda p: {"program_schema_version": 1, "cores": [core(p, node_type="subgraph")], "main": []},
     "program.unknown_executable"),
    ("graph error", lambda p: {"program_schema_version": 1, "cores": [core(p, interrupt_before=["ghost"])],
                               "main": []}, "graph.E3 doc:$.cores[0].definition.interrupt_before"),
    ("graph shape", lambda p: {"program_schema_version": 1, "cores": [{"name": "c", "definition": []}], "main": []},
     "graph.E1"),
]


@pytest.mark.parametrize("make,expected", [f[1:] for f in DOCUMENT_FAILURES], ids=[f[0] for f in DOCUMENT_FAILURES])
def test_document_failures(palette, make, expected):
    with pytest.raises(RuntimeError) as info:
        t.ProgramCompiler(snapshot(palette)).compile(document_source(make(palette)))
    assert expected in str(info.value)


def test_static_budget(palette):
    compiler = t.ProgramCompiler(snapshot(palette))
    source = js(program_text(palette))
    budget = t.ProgramRunBudget()
    budget.max_program_operations = 1
    with pytest.raises(RuntimeError, match="program.budget.static"):
        compiler.compile(source, budget)
    budget.max_program_operations = 2
    assert compiler.compile(source, budget=budget).id == compiler.compile(source, None).id
    with pytest.raises(RuntimeError):
        compiler.compile(source, 5)


def test_oversized_source(palette):
    big = "// " + "x" * 16777216
    with pytest.raises(RuntimeError, match="program.limit.size"):
        t.ProgramCompiler(snapshot(palette)).compile(js(big))


def test_compiles_on_several_threads_stay_independent(palette):
    compiler = t.ProgramCompiler(snapshot(palette))
    errors, ids = [], []

    def work(i):
        try:
            if i % 2:
                compiler.compile(js(LOOP))
        except RuntimeError as e:
            errors.append(str(e))
        ids.append(compiler.compile(js(program_text(palette))).id)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert len(set(ids)) == 1 and len(errors) == 2


def tamper(text, old, new):
    assert old in text
    return text.replace(old, new, 1)


@pytest.mark.parametrize("kind", ["source", "bundle"])
def test_records_round_trip_and_refuse_tampering(palette, compiled, kind):
    cls, record = {"source": (t.ProgramSource, js("export default 1")), "bundle": (t.ProgramBundle, compiled)}[kind]
    text = record.serialize_canonical()
    again = cls.parse(text)
    assert again.serialize_canonical() == text
    doc = json.loads(text)
    with pytest.raises(ValueError):
        cls.parse(json.dumps(doc))  # not canonical
    with pytest.raises(ValueError):
        cls.parse(tamper(text, doc["source_hash"][7:15], "00000000"))
    with pytest.raises(ValueError):
        cls.parse(seal({**{k: v for k, v in doc.items() if k != "id"}, "extra": 1}))
    with pytest.raises(TypeError):
        cls.parse(text=text)


def test_bundle_refuses_a_changed_core(compiled):
    doc = json.loads(compiled.serialize_canonical())
    doc["cores"][0]["definition"]["name"] = "changed"
    del doc["id"]
    with pytest.raises(ValueError, match="definition_hash"):
        t.ProgramBundle.parse(seal(doc))


def test_source_properties():
    source = js("export default 1", "my.js")
    assert source.kind == t.ProgramSourceKind.JavaScript and source.source_id == "my.js"
    assert source.source_hash == "sha256:" + hashlib.sha256(b"export default 1").hexdigest()
    assert source.document is None
    with pytest.raises(TypeError):
        t.ProgramSource()


def test_version_parse():
    fields = {"type": "tarnel.program_version", "v": 1, "bundle_id": "sha256:" + "a" * 64, "owner_scope": "team",
              "policy_snapshot_hash": "sha256:" + "b" * 64, "execution_guarantee": "recorded"}
    version = t.ProgramVersion.parse(seal(fields))
    assert version.owner_scope == "team" and version.execution_guarantee == t.ExecutionGuarantee.Recorded
    assert version.serialize_canonical() == seal(fields)
    with pytest.raises(ValueError):
        t.ProgramVersion.parse(seal({**fields, "owner_scope": 5}))


def result_fields(**extra):
    budget = dict.fromkeys(["wall_time_ms", "model_tokens", "monetary_microunits", "max_concurrency",
                            "max_program_operations", "max_core_steps", "max_dynamic_compiles", "max_child_depth",
                            "max_total_children"], 0)
    usage = dict.fromkeys(["wall_time_ms", "model_tokens", "monetary_microunits", "program_operations",
                           "core_steps", "peak_concurrency"], 0)
    return {"type": "tarnel.program_result", "v": 1, "status": "interrupted", "run_id": "r1",
            "program_version_id": "v", "bundle_id": "b", "operation_id": "op:0", "attempt": 1,
            "output": {"k": [1]}, "usage": usage, "remaining_budget": budget, "execution_trace": ["op:0:runCore:main"],
            **extra}


def test_result_round_trip_and_views():
    pending = {"operation_id": "op:1", "call_id": "c1", "kind": "input", "state": "awaiting",
               "payload": {"q": 1}, "result_schema": {}, "expires_at_unix_ms": 2 ** 64 - 1}
    text = seal(result_fields(
        interrupt={"core_node": "n", "value": {"reason": "ask"}, "pending_input": pending},
        failure={"code": "x", "message": "m", "operation_id": "op:0", "core_node": "n", "attempts": 2,
                 "witness": {"w": 1}},
        provider_budget_authority={"charged": 5, "reserved": 1, "provider_effects": ["e"], "has_report": False}))
    result = t.ProgramResult.parse(text)
    assert result.serialize_canonical() == text
    assert result.status == t.ProgramTerminalStatus.Interrupted and result.attempt == 1
    assert result.execution_trace == ["op:0:runCore:main"]
    assert result.output is not result.output and result.output == {"k": [1]}
    assert result.provider_budget_authority.charged == 5
    assert result.checkpoint is None
    interrupt = result.interrupt
    pending_view = interrupt.pending_input
    del interrupt, result
    assert pending_view.call_id == "c1" and pending_view.expires_at_unix_ms == 2 ** 64 - 1
    assert pending_view.kind == t.ProgramPendingInputKind.Input
    assert json.loads(pending_view.serialize_canonical())["type"] == "tarnel.program_pending_input"
    failure = t.ProgramResult.parse(text).failure
    assert failure == t.ProgramResult.parse(text).failure and failure != "x"
    with pytest.raises(TypeError):
        hash(failure)
    assert failure.provider_outcome is None and failure.provider_cause is None
    remaining = t.ProgramResult.parse(text).remaining_budget
    remaining.max_core_steps = 9
    assert t.ProgramResult.parse(text).remaining_budget.max_core_steps == 0
    with pytest.raises(ValueError):
        t.ProgramResult.parse(seal(result_fields(status="finished")))
    with pytest.raises(ValueError):
        t.ProgramResult.parse(seal({k: v for k, v in result_fields().items() if k != "usage"}))


def test_run_budget_widths():
    b = t.ProgramRunBudget()
    assert all(getattr(b, f) == 0 for f in ["wall_time_ms", "model_tokens", "max_concurrency", "max_child_depth"])
    b.max_child_depth = 2 ** 32 - 1
    assert b.max_child_depth == 2 ** 32 - 1
    b.max_dynamic_compiles = 2 ** 40
    for field, value in [("max_child_depth", 2 ** 32), ("max_concurrency", -1), ("model_tokens", 1.0),
                         ("wall_time_ms", 2 ** 64)]:
        with pytest.raises(TypeError):
            setattr(b, field, value)
    assert b.max_child_depth == 2 ** 32 - 1


def test_registry_builder_seals(palette):
    b = t.ProgramRegistryBuilder()
    assert b.add_registered_reducer(palette["reducer"], "1", "d") is b
    snap = b.add_registered_condition(palette["condition"], "1", "d").build()
    for call in [lambda: b.add_registered_node(palette["node"], "1", "d"),
                 lambda: b.add_registered_reducer(palette["reducer"], "1", "d"),
                 lambda: b.add_registered_condition(palette["condition"], "1", "d"), b.build]:
        with pytest.raises(RuntimeError, match="^ProgramRegistryBuilder is already sealed$"):
            call()
    assert snap.serialize_canonical()
    dup = t.ProgramRegistryBuilder().add_registered_reducer(palette["reducer"], "1", "d")
    dup.add_registered_reducer(palette["reducer"], "2", "d")
    with pytest.raises(ValueError):
        dup.build()
    with pytest.raises(RuntimeError, match="sealed"):
        dup.build()


def test_registry_builder_records_what_it_was_given(palette):
    b = t.ProgramRegistryBuilder()
    with pytest.raises(ValueError, match="not-registered"):
        b.add_registered_node("not-registered", "1", "d")
    with pytest.raises(TypeError):
        b.add_registered_node(palette["node"], "1", "d", "cap")
    with pytest.raises(TypeError):
        b.add_registered_node(palette["node"], "1", "d", execution_guarantee=1)
    b.add_registered_node(palette["node"], "1", "d", ("b", "a", "b"), ["e"], t.ExecutionGuarantee.Unmanaged)
    b.add_registered_reducer(palette["reducer"], "2", "r")
    b.add_registered_condition("route_channel", "3", "c")
    snap = b.build()
    node, reducer, condition = snap.manifest["executables"]
    assert node["required_capabilities"] == ["b", "a", "b"] and node["declared_effects"] == ["e"]
    assert node["execution_guarantee"] == "unmanaged" and node["config_schema"] == {"type": "object"}
    assert node["node_effects"] == {} and node["provenance"] == "python-registered-executable"
    assert reducer["execution_guarantee"] == "strict" and reducer["declared_effects"] == []
    assert condition["condition_spec"]["params_schema"]["properties"] == {"channel": {"type": "string"}}
    assert snap.fingerprint == json.loads(snap.serialize_canonical())["id"]


def test_nodes_bind_to_the_factory_at_creation(palette):
    node_type = fresh()
    t.NodeFactory.register_type(node_type, lambda name, config, ctx: Writer(name, {"channel": "x", "value": "old"}))
    snap = t.ProgramRegistryBuilder().add_registered_node(node_type, "1", "d").build()
    t.NodeFactory.register_type(node_type, lambda name, config, ctx: Writer(name, {"channel": "x", "value": "new"}))
    doc = {"program_schema_version": 1, "cores": [core(palette, node_type=node_type)],
           "main": [{"op": "runCore", "core": "c", "as": "r"}, {"op": "output", "expr": {"$ref": "$r.x"}}]}
    bundle = t.ProgramCompiler(snap).compile(document_source(doc))
    definition = bundle.sealed_core_definitions[0]["definition"]
    result = t.GraphEngine.compile(definition, t.NodeContext()).run(t.RunConfig(thread_id=fresh()))
    assert result.output["channels"]["x"]["value"] == "new"


def test_deep_recursion_on_a_small_thread_stack_fails_cleanly(palette):
    compiler = t.ProgramCompiler(snapshot(palette))
    outcome = []

    def work():
        try:
            compiler.compile(js("function f(n) { return f(n + 1) + 1; } f(0);"))
        except RuntimeError as e:
            outcome.append(str(e).split("\n")[1].split(" ")[0])

    previous = threading.stack_size(256 * 1024)
    try:
        th = threading.Thread(target=work)
        th.start()
        th.join()
    finally:
        threading.stack_size(previous)
    assert outcome == ["program.limit.stack"]


@pytest.mark.parametrize("name", ["ProgramSource", "ProgramRegistrySnapshot", "ProgramBundle", "ProgramVersion",
                                  "ProgramUsage", "ProgramFailure", "ProgramCoreCheckpointIdentity",
                                  "ProgramPendingInput", "ProgramPendingEffect", "ProgramInterrupt", "ProgramResult"])
def test_records_have_no_python_constructor(name):
    with pytest.raises(TypeError):
        getattr(t, name)()
