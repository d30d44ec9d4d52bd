import pytest

from tarnel_engine import _tarnel as t
from context_helpers import DIGEST, artifact, epoch

hooks = pytest.importorskip("_tarnel_testhooks")

Kind = t.ContextArtifactKind


@pytest.fixture
def world():
    """An epoch over a raw window 3..6 with a skill, a constraint, a flagged
    and an optional artifact; a stray artifact outside the epoch."""
    items = {
        "skill": artifact({"skill": 1}, kind=Kind.RequiredSkill),
        "constraint": artifact({"rule": 1}, kind=Kind.HardConstraint),
        "flagged": artifact({"note": 1}, required=True),
        "optional": artifact({"note": 2}),
    }
    items["stray"] = artifact({"stray": 1})
    items["epoch"] = epoch([items[k] for k in ("skill", "constraint", "flagged", "optional")], window=(3, 6),
                           digest=DIGEST)
    return items


def assembly_data(**fields):
    data = t.ContextAssemblyReceiptData()
    for name, value in fields.items():
        setattr(data, name, value)
    return data


def transform_data(inputs, outputs, preserved, identity="summariser"):
    data = t.ContextTransformReceiptData()
    data.transformer_identity = identity
    data.input_artifact_ids = [a.id for a in inputs]
    data.output_artifact_ids = [a.id for a in outputs]
    data.preserved_required_artifact_ids = [a.id for a in preserved]
    return data


def test_receipt_data_defaults():
    a = t.ContextAssemblyReceiptData()
    assert [a.context_epoch_id, a.normalized_request_digest, a.message_window_digest] == [""] * 3
    assert [a.artifact_ids, a.required_skill_artifact_ids] == [[], []]
    assert [a.raw_from_sequence, a.raw_through_sequence, a.estimated_input_tokens, a.mandatory_input_tokens] == [0] * 4
    tr = t.ContextTransformReceiptData()
    assert [tr.source_context_epoch_id, tr.transformer_identity] == ["", ""]
    assert [tr.input_artifact_ids, tr.output_artifact_ids, tr.preserved_required_artifact_ids] == [[], [], []]
    d = t.ProviderDispatchReceiptData()
    assert [d.dispatch_id, d.provider_binding_identity, d.assembly_receipt_id, d.normalized_request_digest,
            d.model] == [""] * 5
    o = t.ProviderDispatchOutcomeReceiptData()
    assert o.state == t.ProviderDispatchState.ReconciliationRequired
    assert [o.dispatch_id, o.dispatch_receipt_id, o.response_digest, o.error] == [""] * 4
    view = o.state
    with pytest.raises(TypeError):
        o.state = 3
    o.state = t.ProviderDispatchState.Succeeded
    assert view == t.ProviderDispatchState.Succeeded
    with pytest.raises(TypeError):
        a.raw_from_sequence = 1.0
    a.artifact_ids = ("x", b"y")
    assert a.artifact_ids == ["x", "y"]
    with pytest.raises(TypeError):
        a.artifact_ids = "xy"


# ---- Assembly receipts

def test_assembly_receipt_binds_its_epoch_and_round_trips(world):
    ep, skill, optional = world["epoch"], world["skill"], world["optional"]
    data = assembly_data(artifact_ids=[skill.id, optional.id], required_skill_artifact_ids=[skill.id],
                         normalized_request_digest=DIGEST, message_window_digest=DIGEST, raw_from_sequence=3,
                         raw_through_sequence=9, estimated_input_tokens=10, mandatory_input_tokens=10)
    given = [optional, world["stray"], skill]
    receipt = t.ContextAssemblyReceipt.create(data, ep, given)
    assert receipt.context_epoch_id == ep.id
    data.artifact_ids = []
    given.clear()
    assert receipt.artifact_ids == [skill.id, optional.id]
    first = receipt.artifact_ids
    first.append("x")
    assert receipt.artifact_ids == [skill.id, optional.id]
    text = receipt.serialize_canonical()
    back = t.ContextAssemblyReceipt.parse(text, ep, (skill, optional))
    assert (back.id, back.serialize_canonical(), back.raw_through_sequence) == (receipt.id, text, 9)
    with pytest.raises(ValueError, match="not among the given artifacts"):
        t.ContextAssemblyReceipt.parse(text, ep, [skill])
    with pytest.raises(ValueError, match="another context epoch"):
        t.ContextAssemblyReceipt.parse(text, epoch([skill, optional], window=(3, 6), digest=DIGEST, run_id="x"),
                                       [skill, optional])


def test_default_assembly_data_makes_a_receipt(world):
    receipt = t.ContextAssemblyReceipt.create(t.ContextAssemblyReceiptData(), world["epoch"], ())
    assert receipt.context_epoch_id == world["epoch"].id and receipt.artifact_ids == []


@pytest.mark.parametrize("case", [
    "other epoch", "not in epoch", "not given", "duplicate", "skill not listed", "skill of another kind",
    "window before epoch", "window inverted", "window from zero", "mandatory over estimate", "bad digest",
])
def test_assembly_receipt_refuses_what_does_not_match(world, case):
    ep, skill, optional, stray = world["epoch"], world["skill"], world["optional"], world["stray"]
    given = [skill, optional, stray]
    fields = {
        "other epoch": dict(context_epoch_id=DIGEST),
        "not in epoch": dict(artifact_ids=[stray.id]),
        "not given": dict(artifact_ids=[world["flagged"].id]),
        "duplicate": dict(artifact_ids=[skill.id, skill.id]),
        "skill not listed": dict(required_skill_artifact_ids=[skill.id]),
        "skill of another kind": dict(artifact_ids=[optional.id], required_skill_artifact_ids=[optional.id]),
        "window before epoch": dict(raw_from_sequence=2, raw_through_sequence=6),
        "window inverted": dict(raw_from_sequence=5, raw_through_sequence=4),
        "window from zero": dict(raw_from_sequence=0, raw_through_sequence=4),
        "mandatory over estimate": dict(estimated_input_tokens=5, mandatory_input_tokens=6),
        "bad digest": dict(message_window_digest="sha256:xyz"),
    }[case]
    with pytest.raises(ValueError, match="^assembly receipt: "):
        t.ContextAssemblyReceipt.create(assembly_data(**fields), ep, given)


def test_receipt_arguments_are_positional_and_typed(world):
    ep, skill = world["epoch"], world["skill"]
    data = assembly_data()
    with pytest.raises(TypeError):
        t.ContextAssemblyReceipt.create(data, ep, [skill, "not an artifact"])
    for bad in (None, "text", b"bytes", 3):
        with pytest.raises(TypeError):
            t.ContextAssemblyReceipt.create(data, ep, bad)
    with pytest.raises(TypeError):
        t.ContextAssemblyReceipt.create(data, None, [])
    with pytest.raises(TypeError):
        t.ContextAssemblyReceipt.create(None, ep, [])
    with pytest.raises(TypeError):
        t.ContextAssemblyReceipt.create(data=data, epoch=ep, artifacts=[])
    receipt = t.ContextAssemblyReceipt.create(data, ep, [])
    with pytest.raises(TypeError):
        t.ContextAssemblyReceipt.parse(receipt.serialize_canonical(), ep, artifacts=[])
    tr = t.ContextTransformReceipt.create(transform_data([], [], []), ep, [], [])
    with pytest.raises(TypeError):
        t.validate_context_transform_receipt(tr, ep, [], outputs=[])
    with pytest.raises(TypeError):
        t.validate_context_transform_receipt(None, ep, [], [])
    with pytest.raises(TypeError):
        t.validate_context_transform_receipt(tr, ep, [None], [])


# ---- Transform receipts

def test_transform_receipt_preserving_required_inputs(world):
    ep = world["epoch"]
    required = [world["skill"], world["constraint"], world["flagged"]]
    summary = artifact({"summary": "of the optional note"})
    inputs, outputs = required + [world["optional"]], required + [summary]
    data = transform_data(inputs, outputs, required)
    receipt = t.ContextTransformReceipt.create(data, ep, inputs, outputs)
    assert receipt.source_context_epoch_id == ep.id and receipt.transformer_identity == "summariser"
    assert t.validate_context_transform_receipt(receipt, ep, inputs, outputs) is None
    text = receipt.serialize_canonical()
    back = t.ContextTransformReceipt.parse(text, ep, tuple(inputs), tuple(outputs))
    assert (back.id, back.serialize_canonical()) == (receipt.id, text)
    assert back.preserved_required_artifact_ids == [a.id for a in required]
    with pytest.raises(ValueError):
        t.validate_context_transform_receipt(receipt, ep, outputs, inputs)
    with pytest.raises(ValueError):
        t.validate_context_transform_receipt(receipt, epoch(inputs, window=(3, 6), digest=DIGEST, run_id="x"),
                                             inputs, outputs)
    with pytest.raises(ValueError):
        t.ContextTransformReceipt.parse(text, ep, inputs, outputs[:-1])


@pytest.mark.parametrize("dropped", ["skill", "constraint", "flagged"])
def test_transform_dropping_a_required_input_is_refused(world, dropped):
    ep = world["epoch"]
    required = [world["skill"], world["constraint"], world["flagged"]]
    kept = [a for a in required if a is not world[dropped]]
    inputs = required + [world["optional"]]
    with pytest.raises(ValueError, match="was not preserved"):
        t.ContextTransformReceipt.create(transform_data(inputs, kept, kept), ep, inputs, kept)
    # Listing it as preserved does not help when it is not among the outputs.
    with pytest.raises(ValueError, match="not both an input and an output"):
        t.ContextTransformReceipt.create(transform_data(inputs, kept, required), ep, inputs, kept)


@pytest.mark.parametrize("case", ["no identity", "ids not the inputs", "ids not the outputs", "input outside epoch",
                                  "preserved not an input", "other epoch", "duplicate input"])
def test_transform_receipt_refuses_what_does_not_match(world, case):
    ep, optional, stray = world["epoch"], world["optional"], world["stray"]
    inputs, outputs = [optional], [stray]
    data = transform_data(inputs, outputs, [])
    if case == "no identity":
        data.transformer_identity = ""
    elif case == "ids not the inputs":
        data.input_artifact_ids = [world["skill"].id]
    elif case == "ids not the outputs":
        data.output_artifact_ids = []
    elif case == "input outside epoch":
        inputs = [stray]
        data.input_artifact_ids = [stray.id]
    elif case == "preserved not an input":
        data.preserved_required_artifact_ids = [stray.id]
    elif case == "other epoch":
        data.source_context_epoch_id = DIGEST
    elif case == "duplicate input":
        data.input_artifact_ids = [optional.id, optional.id]
    with pytest.raises(ValueError, match="^transform receipt: "):
        t.ContextTransformReceipt.create(data, ep, inputs, outputs)


# ---- Dispatch receipts

def dispatch_data(**fields):
    data = t.ProviderDispatchReceiptData()
    data.dispatch_id, data.provider_binding_identity, data.assembly_receipt_id = "d1", "binding", DIGEST
    data.normalized_request_digest, data.model = DIGEST, "model-a"
    for name, value in fields.items():
        setattr(data, name, value)
    return data


def outcome_data(**fields):
    data = t.ProviderDispatchOutcomeReceiptData()
    data.dispatch_id, data.dispatch_receipt_id = "d1", DIGEST
    data.state, data.response_digest = t.ProviderDispatchState.Succeeded, DIGEST
    for name, value in fields.items():
        setattr(data, name, value)
    return data


@pytest.mark.parametrize("field,value", [("dispatch_id", "d2"), ("provider_binding_identity", "b2"),
                                         ("assembly_receipt_id", "a"), ("normalized_request_digest", ""),
                                         ("model", "model-b")])
def test_every_dispatch_field_is_part_of_the_id(field, value):
    assert t.ProviderDispatchReceipt.create(dispatch_data(**{field: value})).id != \
        t.ProviderDispatchReceipt.create(dispatch_data()).id


@pytest.mark.parametrize("field,value", [("dispatch_id", "d2"), ("dispatch_receipt_id", "r"),
                                         ("state", t.ProviderDispatchState.Failed), ("response_digest", ""),
                                         ("error", "RemoteFailure: boom")])
def test_every_outcome_field_is_part_of_the_id(field, value):
    assert t.ProviderDispatchOutcomeReceipt.create(outcome_data(**{field: value})).id != \
        t.ProviderDispatchOutcomeReceipt.create(outcome_data()).id


def test_dispatch_receipts_round_trip_and_copy_their_data():
    data = dispatch_data()
    receipt = t.ProviderDispatchReceipt.create(data)
    data.dispatch_id = "changed"
    assert receipt.dispatch_id == "d1" and not hasattr(receipt, "model")
    assert '"guarantee_profile":"Legacy"' in receipt.serialize_canonical()
    back = t.ProviderDispatchReceipt.parse(receipt.serialize_canonical().encode())
    assert (back.id, back.dispatch_id) == (receipt.id, "d1")
    with pytest.raises(TypeError):
        t.ProviderDispatchReceipt.create(data=data)
    odata = outcome_data(error="Transport: reset")
    outcome = t.ProviderDispatchOutcomeReceipt.create(odata)
    odata.state = t.ProviderDispatchState.Failed
    assert outcome.state == t.ProviderDispatchState.Succeeded
    back = t.ProviderDispatchOutcomeReceipt.parse(outcome.serialize_canonical())
    assert (back.id, back.state, back.error, back.dispatch_receipt_id) == (
        outcome.id, t.ProviderDispatchState.Succeeded, "Transport: reset", DIGEST)


@pytest.mark.parametrize("state", ["Unavailable", "Missing", "AdmittedPending"])
def test_an_outcome_settles_only_in_a_final_state(state):
    with pytest.raises(ValueError, match="^dispatch outcome: state must be"):
        t.ProviderDispatchOutcomeReceipt.create(outcome_data(state=getattr(t.ProviderDispatchState, state)))


@pytest.mark.parametrize("make", [
    lambda: t.ProviderDispatchReceipt.create(dispatch_data(normalized_request_digest="abc")),
    lambda: t.ProviderDispatchReceipt.create(dispatch_data(model=b"\xff")),
    lambda: t.ProviderDispatchOutcomeReceipt.create(outcome_data(response_digest="sha256:" + "0" * 63)),
    lambda: t.ProviderDispatchOutcomeReceipt.create(outcome_data(state=t.ProviderDispatchState(9))),
    lambda: t.ProviderDispatchOutcomeReceipt.create(outcome_data(error=b"\xe2\x82")),
])
def test_dispatch_receipts_refuse_bad_data(make):
    with pytest.raises(ValueError):
        make()


# ---- ContextBudgetBlocked

@pytest.mark.parametrize("message,expected", [("context budget blocked: mandatory input needs 9 tokens, limit 4",
                                               "context budget blocked: mandatory input needs 9 tokens, limit 4"),
                                              ("", ""), (None, "Unknown exception")])
def test_budget_blocks_arrive_as_context_budget_blocked(message, expected):
    with pytest.raises(t.ContextBudgetBlocked) as caught:
        hooks.raise_context_budget_blocked(message)
    assert type(caught.value) is t.ContextBudgetBlocked and caught.value.args == (expected,)


@pytest.mark.parametrize("field,value", [
    ("normalized_request_digest", DIGEST), ("message_window_digest", DIGEST), ("artifact_ids", ["skill"]),
    ("required_skill_artifact_ids", ["skill"]), ("raw_from_sequence", 4), ("raw_through_sequence", 8),
    ("estimated_input_tokens", 9), ("mandatory_input_tokens", 1),
])
def test_every_assembly_field_is_part_of_the_id(world, field, value):
    ep, skill = world["epoch"], world["skill"]
    base = dict(artifact_ids=[skill.id], raw_from_sequence=3, raw_through_sequence=7, estimated_input_tokens=5)
    changed = dict(base, **{field: [skill.id] if value == ["skill"] else value})
    if field == "artifact_ids":
        changed["artifact_ids"] = [skill.id, world["optional"].id]
    made = t.ContextAssemblyReceipt.create(assembly_data(**base), ep, [skill, world["optional"]])
    other = t.ContextAssemblyReceipt.create(assembly_data(**changed), ep, [skill, world["optional"]])
    assert other.id != made.id


@pytest.mark.parametrize("change", ["identity", "inputs", "outputs", "preserved", "epoch"])
def test_every_transform_field_is_part_of_the_id(world, change):
    ep, skill, optional, stray = world["epoch"], world["skill"], world["optional"], world["stray"]
    made = t.ContextTransformReceipt.create(transform_data([skill], [skill], [skill]), ep, [skill], [skill])
    inputs, outputs, preserved, identity = [skill], [skill], [skill], "summariser"
    if change == "identity":
        identity = "compactor"
    elif change == "inputs":
        inputs = [skill, optional]
    elif change == "outputs":
        outputs = [skill, stray]
    elif change == "preserved":
        preserved, inputs, outputs = [], [optional], [optional]
    elif change == "epoch":
        ep = epoch([skill], window=(3, 6), digest=DIGEST)
    other = t.ContextTransformReceipt.create(transform_data(inputs, outputs, preserved, identity), ep, inputs, outputs)
    assert other.id != made.id
