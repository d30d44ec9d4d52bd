"""The benchmark workloads in smoke mode (tiny counts), so they never rot.
Timings are printed by the benchmark, never checked here."""

import importlib.util
import json
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "benchmarks" / "bench.py"


def smoke(tmp_path, side, *extra):
    out = tmp_path / "figures.json"
    subprocess.run([sys.executable, str(BENCH), "--smoke", "--side", side, "--json", str(out), *extra],
                   check=True, capture_output=True, text=True, timeout=200)
    return json.loads(out.read_text())


def test_engine_workloads_run_and_report(tmp_path):
    figures = smoke(tmp_path, "engine")
    assert set(figures["workloads"]) == {"W1", "W2", "W3", "W4", "W5", "W6", "W7", "W8", "W9", "W9m", "W9s", "W10",
                                         "W11", "W12"}
    for name, sides in figures["workloads"].items():
        assert list(sides) == ["engine"], name
        assert sides["engine"]["median_s"] > 0 and sides["engine"]["peak_rss_kb"] > 0
    assert figures["workloads"]["W5"]["engine"]["median_1_thread_s"] > 0
    assert figures["workloads"]["W8"]["engine"]["cpu_median_s"] > 0
    for name in ("W9", "W9m", "W9s"):
        assert figures["workloads"][name]["engine"]["last_steps_s"] > 0, name
    assert set(figures["workloads"]["W10"]["engine"]["throughput_vs_1_thread"]) == {"1", "2", "4", "8"}
    assert set(figures["workloads"]["W12"]["engine"]["scaling_vs_1_process"]) == {"1", "2", "4"}
    for leak in ("leak", "leak_failing"):
        assert figures[leak]["rss_after_large_kb"] > 0, leak


def test_node_cost_is_fitted_against_the_plain_call(tmp_path):
    cost = smoke(tmp_path, "engine", "--workloads", "W13", "--rounds", "2")["node_cost"]
    assert set(cost["per_run_by_nodes_s"]) == {"1", "2", "4", "8", "16"}
    assert len(cost["rounds"]) == 2 and cost["plain_call_s"] > 0
    assert cost["per_node_vs_plain"] == pytest.approx(cost["per_node_s"] / cost["plain_call_s"])


def peer_installed() -> bool:
    return (importlib.util.find_spec("langgraph") is not None and importlib.util.find_spec("langchain_openai") is not None
            and importlib.util.find_spec("langgraph.checkpoint.postgres") is not None)


@pytest.mark.skipif(not peer_installed(), reason="the peer framework is not installed")
def test_peer_workloads_run(tmp_path):
    figures = smoke(tmp_path, "peer")
    assert set(figures["workloads"]) == {"W1", "W2", "W3", "W4", "W5", "W6", "W8", "W9", "W9m", "W9s", "W10", "W11",
                                         "W12"}
