"""The hook vocabulary from Python: enums, predicates, input mappers,
definitions and their canonical texts, and building a hook runtime."""

import operator
import pickle

import pytest

import tarnel_engine._tarnel as t

ENUMS = {
    "HookPhase": ["MessageAdmitted", "BeforeProviderRequest", "AfterProviderResponse", "BeforeToolExecution",
                  "AfterToolExecution", "CheckpointPublished", "BeforeTerminalPublication", "RunFailed",
                  "RunCancelled"],
    "HookDelivery": ["BlockingMandatory", "DurableObservational"],
    "HookFailureMode": ["FailClosed", "Continue"],
    "HookIdempotency": ["Idempotent", "NonIdempotent"],
    "HookPredicateKind": ["True", "All", "Any", "Not", "Equals", "Exists"],
    "RuntimeEventField": ["Type", "OwnerScope", "RunId", "DataPointer"],
    "HookInputMapperKind": ["JsonPointer", "Template", "HostMapper"],
    "ToolEffectClass": ["Unknown", "ReadOnly", "ExternalRead", "WorkspaceWrite", "ExternalWrite"],
}


def data(definition_id="h1", target_id="tgt", **fields):
    d = t.HookDefinitionData()
    d.definition_id, d.target_id = definition_id, target_id
    for name, value in fields.items():
        setattr(d, name, value)
    return d


def test_module_registers_the_area_in_order():
    names = list(vars(t))
    order = [*ENUMS, "HookPredicate", "HookInputMapper", "HookDefinitionData", "HookDefinition", "HookRuntime",
             "HookBoundaryBlocked", "create_hook_runtime"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    assert t.create_hook_runtime.__doc__.rstrip().endswith(
        "Create a mandatory lifecycle Hook runtime backed by Python callbacks.")
    assert "RunFailed" not in names and "True" not in names


@pytest.mark.parametrize("enum_name", ENUMS)
def test_enums_number_their_members_in_order(enum_name):
    enum = getattr(t, enum_name)
    assert list(enum.__members__) == ENUMS[enum_name]
    for number, name in enumerate(ENUMS[enum_name]):
        member = enum.__members__[name]
        assert int(member) == operator.index(member) == member.value == number
        assert enum(number) == member and pickle.loads(pickle.dumps(member)) == member
    assert enum(200).name == "???"
    for bad in (256, -1, 1.0, "1"):
        with pytest.raises(TypeError):
            enum(bad)
    assert enum(0) != 0 and hash(enum(0)) == hash(enum(0))
    assert enum.__doc__ is None


ENUM_PROPERTIES = [
    ("HookPredicate", "kind", "HookPredicateKind"), ("HookPredicate", "field", "RuntimeEventField"),
    ("HookInputMapper", "kind", "HookInputMapperKind"), ("HookDefinitionData", "phase", "HookPhase"),
    ("HookDefinitionData", "delivery", "HookDelivery"), ("HookDefinitionData", "failure_mode", "HookFailureMode"),
    ("HookDefinitionData", "idempotency", "HookIdempotency"), ("HookDefinitionData", "effect", "ToolEffectClass"),
]


# Shown as the records' other properties are (`pointer`, `predicate`), with
# the enum's class.
@pytest.mark.parametrize("cls, name, enum", ENUM_PROPERTIES)
def test_enum_properties_name_their_enum_and_read_as_views(cls, name, enum):
    record_type, enum_type = f"{t.__name__}.{cls}", f"{t.__name__}.{enum}"
    prop = vars(getattr(t, cls))[name]
    assert prop.fget.__doc__ == f"(arg0: {record_type}) -> {enum_type}\n"
    assert prop.fset.__doc__ == f"(arg0: {record_type}, arg1: {enum_type}) -> None\n"
    record = getattr(t, cls)()
    read = getattr(record, name)
    last = list(getattr(t, enum).__members__.values())[-1]
    setattr(record, name, last)
    assert getattr(record, name) == last and read == last


def test_enum_fields_take_members_only():
    assert int(t.HookPhase.RunCancelled) == 8 and int(t.ToolEffectClass.ExternalWrite) == 4
    assert t.HookDelivery(1) == t.HookDelivery.DurableObservational
    p = t.HookPredicate()
    with pytest.raises(TypeError):
        p.kind = 4
    with pytest.raises(TypeError):
        p.kind = t.HookPhase.RunFailed
    p.kind = t.HookPredicateKind.Equals
    assert p.kind == t.HookPredicateKind.Equals


def test_predicate_and_mapper_defaults_and_json_values():
    p, m = t.HookPredicate(), t.HookInputMapper()
    assert (p.kind, p.field, p.pointer, p.value, p.children) == (
        getattr(t.HookPredicateKind, "True"), t.RuntimeEventField.Type, "", None, [])
    assert (m.kind, m.json_pointer, m.host_mapper_id, m.value_template) == (t.HookInputMapperKind.JsonPointer, "", "", None)
    p.value = {"a": [1, 2.5, None]}
    first = p.value
    first["a"].append(3)
    assert p.value == {"a": [1, 2.5, None]} and p.value is not p.value
    p.value = (1, 2)
    assert p.value == [1, 2]
    p.value = {1: "x"}
    assert p.value == {"1": "x"}
    with pytest.raises(RuntimeError):
        p.value = 10 ** 400
    assert p.value == {"1": "x"}
    m.value_template = {"k": "{{/x}}"}
    assert m.value_template == {"k": "{{/x}}"}


def not_sequences(item):
    """Iterables that are no sequences: a set, a generator and dict views."""
    return [{item}, (x for x in [item]), {0: item}.values(), {item: 0}.keys()]


def test_children_copy_in_and_refuse_other_types():
    parent, a, b = t.HookPredicate(), t.HookPredicate(), t.HookPredicate()
    parent.children = [a, b]
    a.kind = t.HookPredicateKind.Exists
    assert parent.children[0].kind == getattr(t.HookPredicateKind, "True")
    parent.children = (b,)
    assert len(parent.children) == 1
    for bad in ("ab", [a, 1], *not_sequences(a)):
        with pytest.raises(TypeError):
            parent.children = bad
    assert len(parent.children) == 1


def test_definition_data_defaults_and_field_types():
    d = t.HookDefinitionData()
    assert d.effect == t.ToolEffectClass.ReadOnly and d.priority == 0
    assert [int(v) for v in (d.phase, d.delivery, d.failure_mode, d.idempotency)] == [0, 0, 0, 0]
    d.priority = 4294967295
    for bad in (4294967296, -1, 1.0):
        with pytest.raises(TypeError):
            d.priority = bad
    assert d.priority == 4294967295
    d.required_capabilities = {"a", "b"}
    d.required_capabilities = frozenset({"c"})
    assert d.required_capabilities == {"c"}
    for bad in (["x"], ("x",), {"x": 0}.keys(), (x for x in ["x"]), "x"):
        with pytest.raises(TypeError):
            d.required_capabilities = bad
    assert d.required_capabilities == {"c"}
    with pytest.raises(TypeError):
        d.phase = "RunFailed"


def test_predicate_and_mapper_of_a_record_are_views_and_assignment_copies():
    d = t.HookDefinitionData()
    view = d.predicate
    view.kind = t.HookPredicateKind.Exists
    assert d.predicate.kind == t.HookPredicateKind.Exists
    mapper_view = d.input_mapper
    del d
    mapper_view.json_pointer = "/still/alive"
    assert mapper_view.json_pointer == "/still/alive"
    d, p = t.HookDefinitionData(), t.HookPredicate()
    d.predicate = p
    p.kind = t.HookPredicateKind.Any
    assert d.predicate.kind == getattr(t.HookPredicateKind, "True")


def test_canonical_text_round_trips_and_refuses_tampering():
    d = data(priority=7, phase=t.HookPhase.AfterToolExecution, required_capabilities={"b", "a"})
    d.predicate.kind, d.predicate.field, d.predicate.pointer = (t.HookPredicateKind.Equals,
                                                                t.RuntimeEventField.DataPointer, "/tool_name")
    d.predicate.value = "lookup"
    h = t.HookDefinition.create(d)
    text = h.serialize_canonical()
    assert h.id.startswith("sha256:") and len(h.id) == 71
    assert text.startswith('{"definition_id":"h1"') and '"required_capabilities":["a","b"]' in text
    assert '"type":"tarnel.hook_definition"' in text and '"phase":"AfterToolExecution"' in text
    assert t.HookDefinition.parse(text).id == h.id
    assert t.HookDefinition.parse(text.encode()).id == h.id
    assert t.HookDefinition.parse(bytearray(text.encode())).serialize_canonical() == text
    for tampered in (text.replace('"h1"', '"h2"'), text.replace(":7,", ":07,"), text + " ", text.replace("{", "{ ", 1),
                     text.replace('"v":1', '"v":2'), text.replace('"v":1', '"v":1,"x":1'), "[]", "{", ""):
        with pytest.raises(ValueError):
            t.HookDefinition.parse(tampered)
    for wrong in (None, 1, d):
        with pytest.raises(TypeError):
            t.HookDefinition.parse(wrong)
    with pytest.raises(TypeError):
        t.HookDefinition.create(h)
    with pytest.raises(TypeError):
        t.HookDefinition()


def test_definition_is_independent_of_its_source_and_follows_its_own_data():
    d = data()
    h = t.HookDefinition.create(d)
    before = h.id
    d.priority = 3
    assert h.data.priority == 0 and h.id == before
    view = h.data
    view.priority = 5
    assert h.data.priority == 5 and h.id != before
    assert t.HookDefinition.parse(h.serialize_canonical()).data.priority == 5


def deep_not(depth):
    node = t.HookPredicate()
    for _ in range(depth):  # children copy in, so the tree grows from its leaf
        parent = t.HookPredicate()
        parent.kind, parent.children = t.HookPredicateKind.Not, [node]
        node = parent
    return node


def test_create_refuses_invalid_records():
    cases = [
        data(definition_id="\x01"),
        data(definition_id="x" * 257),
        data(target_id=b"\xff"),
    ]
    bad_pointer = data()
    bad_pointer.predicate.pointer = "tool"
    not_without_child = data()
    not_without_child.predicate.kind = t.HookPredicateKind.Not
    leaf_with_children = data()
    leaf_with_children.predicate.children = [t.HookPredicate()]
    nan_value = data()
    nan_value.predicate.value = float("nan")
    host_without_id = data()
    host_without_id.input_mapper.kind = t.HookInputMapperKind.HostMapper
    bad_phase = data(phase=t.HookPhase(42))
    too_deep = data(predicate=deep_not(40))
    cases += [bad_pointer, not_without_child, leaf_with_children, nan_value, host_without_id, bad_phase, too_deep]
    for record in cases:
        with pytest.raises(ValueError):
            t.HookDefinition.create(record)
    t.HookDefinition.create(data(predicate=deep_not(20)))


def test_create_hook_runtime_builds_and_refuses():
    assert isinstance(t.create_hook_runtime([], {}), t.HookRuntime)
    h = t.HookDefinition.create(data())
    assert isinstance(t.create_hook_runtime(definitions=[h], callbacks={"tgt": print}, timeout_ms=5), t.HookRuntime)

    class Callbacks(dict):
        pass

    t.create_hook_runtime((h,), Callbacks(tgt=print))
    with pytest.raises(ValueError, match="^Hook timeout_ms must be positive$"):
        t.create_hook_runtime([h], {"tgt": print}, 0)
    with pytest.raises(ValueError, match="^Hook timeout_ms is out of range$"):
        t.create_hook_runtime([h], {"tgt": print}, 2 ** 63)
    for args in (([h], {"tgt": print}, -1), ([h], {"tgt": print}, 1.5), ([h], {"tgt"}), ([h], [("tgt", print)]),
                 ([data()], {"tgt": print}), ("ab", {}), *[(bad, {"tgt": print}) for bad in not_sequences(h)]):
        with pytest.raises(TypeError):
            t.create_hook_runtime(*args)
    with pytest.raises(TypeError):
        t.HookRuntime()
    a, b = t.HookDefinition.create(data("a", "first")), t.HookDefinition.create(data("b", "second"))
    with pytest.raises(ValueError, match="^Missing Python Hook callback for target: first$"):
        t.create_hook_runtime([a, b], {"second": print})


def test_runtime_admission_refusals():
    same = t.HookDefinition.create(data("dup"))
    with pytest.raises(ValueError, match="duplicate"):
        t.create_hook_runtime([same, same], {"tgt": print})
    for record in (data(definition_id=""), data(target_id="")):
        with pytest.raises(ValueError):
            t.create_hook_runtime([t.HookDefinition.create(record)], {"": print, "tgt": print})
    host = data()
    host.input_mapper.kind, host.input_mapper.host_mapper_id = t.HookInputMapperKind.HostMapper, "m"
    with pytest.raises(ValueError, match="host mapper"):
        t.create_hook_runtime([t.HookDefinition.create(host)], {"tgt": print})
    # A changed definition is validated again when the runtime admits it.
    h = t.HookDefinition.create(data())
    h.data.predicate.pointer = "not a pointer"
    with pytest.raises(ValueError):
        t.create_hook_runtime([h], {"tgt": print})


def test_one_contract_per_target_with_the_union_of_its_definitions():
    read = data("r", required_capabilities={"read"}, effect=t.ToolEffectClass.ReadOnly)
    write = data("w", required_capabilities={"write"}, effect=t.ToolEffectClass.ExternalWrite)
    # Both definitions are admitted against the one merged contract.
    t.create_hook_runtime([t.HookDefinition.create(read), t.HookDefinition.create(write)], {"tgt": print})


def test_engine_block_arrives_as_hook_boundary_blocked():
    testhooks = pytest.importorskip("_tarnel_testhooks")
    assert issubclass(t.HookBoundaryBlocked, Exception)
    assert t.HookBoundaryBlocked.__module__ + "." + t.HookBoundaryBlocked.__qualname__ == \
        "tarnel_engine._tarnel.HookBoundaryBlocked"
    with pytest.raises(t.HookBoundaryBlocked) as info:
        testhooks.raise_hook_boundary_blocked("hook 'x' failed closed at RunFailed: no")
    assert str(info.value) == "hook 'x' failed closed at RunFailed: no" and info.value.args == (str(info.value),)
    with pytest.raises(t.HookBoundaryBlocked, match="^Unknown exception$"):
        testhooks.raise_hook_boundary_blocked(None)
