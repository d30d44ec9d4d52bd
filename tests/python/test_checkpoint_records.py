import pickle

import pytest

from tarnel_engine import _tarnel
from tarnel_engine._tarnel import Checkpoint, CheckpointPhase, PendingWrite


def test_new_checkpoint_defaults():
    cp = Checkpoint()
    assert (cp.id, cp.thread_id, cp.parent_id, cp.current_node) == ("", "", "", "")
    assert cp.channel_values is None and cp.channel_versions is None and cp.metadata is None
    assert cp.next_nodes == [] and cp.barrier_state == {}
    assert cp.interrupt_phase == CheckpointPhase.Completed
    assert (cp.step, cp.timestamp, cp.schema_version) == (0, 0, 4)


def test_new_pending_write_defaults():
    w = PendingWrite()
    assert (w.task_id, w.task_path, w.node_name) == ("", "", "")
    assert w.writes is None and w.command is None and w.sends is None
    assert (w.step, w.timestamp) == (0, 0)


def test_phase_values_and_pickling():
    names = ["Before", "After", "Completed", "NodeInterrupt", "Updated"]
    assert [int(getattr(CheckpointPhase, n)) for n in names] == [0, 1, 2, 3, 4]
    assert pickle.loads(pickle.dumps(CheckpointPhase.NodeInterrupt)) == CheckpointPhase.NodeInterrupt
    assert not hasattr(_tarnel, "Before") and not hasattr(_tarnel, "Updated")  # not exported


def test_phase_read_does_not_follow_later_assignment():
    cp = Checkpoint()
    before = cp.interrupt_phase
    cp.interrupt_phase = CheckpointPhase.Updated
    assert before == CheckpointPhase.Completed and cp.interrupt_phase == CheckpointPhase.Updated


def test_json_fields_convert_on_every_access():
    cp = Checkpoint()
    cp.channel_values = {"messages": [1, 2], "route": "a"}
    got = cp.channel_values
    got["messages"].append(3)
    assert cp.channel_values == {"messages": [1, 2], "route": "a"}
    assert list(cp.channel_values) == ["messages", "route"]
    w = PendingWrite()
    w.writes = [{"channel": "x", "value": 1, "mode": "REDUCE"}]
    w.command = None
    w.sends = [{"node": "n", "input": {}}]
    assert w.writes[0]["channel"] == "x" and w.sends[0]["node"] == "n"


def test_barrier_state_round_trip_in_key_order():
    cp = Checkpoint()
    cp.barrier_state = {"b": {"y", "x"}, "a": frozenset({"z"})}
    assert list(cp.barrier_state) == ["a", "b"]
    assert cp.barrier_state == {"a": {"z"}, "b": {"x", "y"}}
    assert isinstance(cp.barrier_state["a"], set)


def test_next_nodes_accepts_sequences_of_str():
    cp = Checkpoint()
    cp.next_nodes = ("a", "b")
    assert cp.next_nodes == ["a", "b"]


@pytest.mark.parametrize(
    "field, value",
    [
        ("barrier_state", {"a": ["x"]}),
        ("barrier_state", {1: {"x"}}),
        ("next_nodes", "ab"),
        ("step", 1.5),
        ("schema_version", -1),
        ("schema_version", 4294967296),
        ("step", 2**63),
        ("interrupt_phase", 2),
    ],
)
def test_wrong_types_are_refused_and_leave_the_record(field, value):
    cp = Checkpoint()
    cp.barrier_state = {"keep": {"me"}}
    before = getattr(cp, field)
    with pytest.raises(TypeError):
        setattr(cp, field, value)
    assert getattr(cp, field) == before


def test_integer_fields_accept_their_ranges():
    cp = Checkpoint()
    cp.step = -1
    cp.timestamp = 2**63 - 1
    cp.schema_version = 4294967295
    assert (cp.step, cp.timestamp, cp.schema_version) == (-1, 2**63 - 1, 4294967295)


def test_generate_id_is_static_and_unique():
    ids = {Checkpoint.generate_id() for _ in range(100)}
    assert len(ids) == 100
    assert all(isinstance(i, str) and len(i) == 32 for i in ids)


def test_records_accept_no_extra_attributes():
    with pytest.raises(AttributeError):
        Checkpoint().extra = 1
