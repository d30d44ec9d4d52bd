"""Usage accounting and provider bookkeeping shared between Python and runs."""

import pytest

import tarnel_engine as te


def test_fresh_records():
    acc = te.UsageAccumulator()
    assert acc.total_tokens_wide == 0
    assert te.ProviderLoopHistory().snapshot() == {}
    snap = acc.authority_snapshot()
    assert (snap.charged, snap.reserved, snap.provider_effects, snap.has_report) == (0, 0, [], False)


@pytest.mark.parametrize("cls", [te.ProviderBudgetAuthority, te.ProviderLoopEntry])
def test_snapshot_records_have_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        cls()


def test_run_uses_the_configured_accounting_objects():
    seen = {}

    class Probe(te.GraphNode):
        def run(self, input):  # noqa: A002
            seen["usage"] = input.ctx.usage
            seen["loop"] = input.ctx.provider_loop_history
            seen["token"] = input.ctx.cancel_token
            return None

    registry = te.GraphRegistry()
    registry.register_type("probe", lambda name, config, ctx: Probe(name))
    engine = te.GraphEngine.compile(
        {"schema_version": 1, "nodes": {"p": {"type": "probe"}}, "edges": [{"from": "__start__", "to": "p"}]},
        te.NodeContext(), None, registry)
    config = te.RunConfig(thread_id="t")
    acc, loop, token = te.UsageAccumulator(), te.ProviderLoopHistory(), te.CancelToken()
    config.usage, config.provider_loop_history, config.cancel_token = acc, loop, token
    engine.run(config)
    assert seen["usage"] is acc and seen["loop"] is loop and seen["token"] is token
    # Left None, the engine makes an accumulator for the run.
    engine.run(te.RunConfig(thread_id="t"))
    assert isinstance(seen["usage"], te.UsageAccumulator) and seen["usage"] is not acc
    assert seen["loop"] is None and seen["token"] is None
