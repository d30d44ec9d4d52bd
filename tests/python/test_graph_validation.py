import copy
import gc

import pytest


def base():
    return {"schema_version": 1, "nodes": {"a": {"type": "llm_call"}, "b": {"type": "tool_dispatch"}},
            "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "__end__"}]}


def test_schema_version_attribute(tarnel):
    assert tarnel.TOPOLOGY_SCHEMA_VERSION == 1 and type(tarnel.TOPOLOGY_SCHEMA_VERSION) is int


def test_clean_report(tarnel):
    report = tarnel.validate(base())
    assert report and not report.has_errors()
    assert (report.diagnostics, report.errors(), report.warnings(), report.summary()) == ([], [], [], "")


@pytest.mark.parametrize("change, code, severity, path, witness", [
    (lambda d: d["edges"].append({"from": "b", "to": "ghost"}), "E3", "error", "$.edges[3].to", "ghost"),
    (lambda d: d["nodes"].update(c={"type": "llm_call"}), "E4", "warning", "$.nodes.c", "c"),
    (lambda d: d["edges"].append({"from": ["a", "c"], "to": "b"}) or d["nodes"].update(c={"type": "llm_call"}),
     "E5", "error", "$.edges[3].from[1]", "c"),
    (lambda d: d["nodes"]["a"].update(type="nope"), "E6", "error", "$.nodes.a.type", "nope"),
    (lambda d: d.update(channels={"m": {"reducer": "nope"}}), "E7", "error", "$.channels.m.reducer", "nope"),
    (lambda d: d.update(conditional_edges=[{"from": "a", "condition": "route_channel", "routes": {"x": "b"}}]),
     "E8", "error", "$.conditional_edges[0]", "route"),
    (lambda d: d.update(edges=[{"from": "a", "to": "b"}]), "E9", "error", "$.edges", "__start__"),
    (lambda d: d["edges"].pop(), "E10", "warning", "$", "__end__"),
    (lambda d: d.update(extra=1), "E11", "error", "$.extra", "extra"),
    (lambda d: d["nodes"].update({"__x": {"type": "llm_call"}}), "E11", "error", "$.nodes.__x", "__x"),
])
def test_catalog_findings(tarnel, change, code, severity, path, witness):
    definition = base()
    change(definition)
    report = tarnel.validate(definition)
    found = [d for d in report.diagnostics if d.code == code]
    assert found, report.summary()
    d = found[0]
    assert (d.severity, d.path, d.witness) == (severity, path, witness)
    assert d.message and repr(d) == f"<{severity} {code} {path}: {d.message}>"
    assert bool(report) == (not report.has_errors())
    assert f"{severity} {code} {path}: " in report.summary()
    assert [x.code for x in report.errors()] == [x.code for x in report.diagnostics if x.severity == "error"]
    assert [x.code for x in report.warnings()] == [x.code for x in report.diagnostics if x.severity == "warning"]


def entry_graph(routes, edges=()):
    """A graph whose only way in is a conditional edge from __start__."""
    return {"schema_version": 1, "channels": {"route": {}},
            "nodes": {n: {"type": "llm_call"} for n in ("a", "b", "c")},
            "edges": [{"from": "a", "to": "__end__"}, {"from": "b", "to": "__end__"}, *edges],
            "conditional_edges": [{"from": "__start__", "condition": "route_channel", "routes": routes}]}


@pytest.mark.parametrize("definition, findings", [
    (entry_graph({"x": "a", "y": "b"}, [{"from": "a", "to": "c"}]), []),
    (entry_graph({"x": "a", "y": "__end__"}), [("E4", "$.nodes.b", "b"), ("E4", "$.nodes.c", "c")]),
    (entry_graph({"x": "ghost", "y": "a", "z": "b"}, [{"from": "b", "to": "c"}]),
     [("E3", "$.conditional_edges[0].routes.x", "ghost")]),
    (entry_graph({"x": "a", "y": "b"}, [{"from": ["a", "b"], "to": "c"}]),
     [("E5", "$.edges[2].from", ["a", "b"])]),
])
def test_conditional_entry_point(tarnel, definition, findings):
    report = tarnel.validate(definition)
    assert [(d.code, d.path, d.witness) for d in report.diagnostics] == findings
    if not report.has_errors():
        assert tarnel.GraphEngine.compile(definition, tarnel.NodeContext())


def test_warnings_keep_report_true(tarnel):
    definition = base()
    definition["edges"].pop()
    report = tarnel.validate(definition)
    assert report.warnings() and report and not report.has_errors()


def test_diagnostic_objects(tarnel):
    report = tarnel.validate({"schema_version": 1})
    first = report.errors()
    assert first[0] is not report.errors()[0]
    view = report.diagnostics[0]
    del report
    gc.collect()
    assert view.code == "E9"
    w = view.witness
    assert w == "__start__"
    with pytest.raises(TypeError):
        tarnel.Diagnostic()
    with pytest.raises(TypeError):
        tarnel.ValidationReport()


@pytest.mark.parametrize("definition, match", [
    ([], "E1 \\$: a graph definition must be a JSON object"),
    ({"schema_version": 2}, "E1 \\$.schema_version"),
    ({"schema_version": 1, "nodes": []}, "E1 \\$.nodes"),
    ({"schema_version": 1, "nodes": {"a": {}}}, "E2 \\$.nodes.a.type"),
    ({"schema_version": 1, "edges": [{"to": "a"}]}, "E2 \\$.edges\\[0\\]"),
])
def test_shape_errors_raise(tarnel, definition, match):
    with pytest.raises(RuntimeError, match=match):
        tarnel.validate(definition)


def test_self_containing_definition_is_refused(tarnel):
    definition = base()
    definition["nodes"]["a"]["config"] = definition
    with pytest.raises(RecursionError):
        tarnel.validate(definition)


def test_upgrade_topology(tarnel):
    legacy = {"name": "old", "entry_point": "a", "nodes": [{"name": "a", "type": "llm_call", "note": 1}],
              "edges": [], "finish_point": "a", "owner": "ops"}
    before = copy.deepcopy(legacy)
    up = tarnel.upgrade_topology(legacy)
    assert legacy == before and up is not legacy
    assert up == {"schema_version": 1, "name": "old",
                  "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}],
                  "nodes": {"a": {"type": "llm_call", "x-upgraded-note": 1}}, "x-upgraded-owner": "ops"}
    assert tarnel.upgrade_topology(definition=up) == up
    assert tarnel.validate(legacy)
    with pytest.raises(RuntimeError, match="E1"):
        tarnel.upgrade_topology({"schema_version": 3})
