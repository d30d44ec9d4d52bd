"""What `delete_thread` collects on the durable stores, whose threads share
channel-value blobs: every blob only the deleted threads reached, and no
blob a remaining checkpoint reaches, also while other processes save
threads that rely on the same blobs."""

import json
import os
import pathlib
import subprocess
import sys
import time

import pytest
from checkpoint_helpers import pg_database
from shared_blobs_worker import COMMON, engine_over, expected_log, open_store

import tarnel_engine as te

WORKER = pathlib.Path(__file__).with_name("shared_blobs_worker.py")


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_delete_collection")


@pytest.fixture(params=["sqlite", "postgres"])
def durable(request, tmp_path):
    """(kind, file or DSN) of a store of the test's own."""
    if request.param == "sqlite":
        return "sqlite", str(tmp_path / "shared.db")
    return "postgres", request.getfixturevalue("pg_dsn")


def check_threads(store, kept):
    """Every checkpoint of each kept thread reads back, the newest whole."""
    for thread, runs in kept.items():
        history = store.list(thread, 100)
        assert len(history) == 3 * runs, thread  # input, two steps per run
        assert history[0].channel_values["log"] == expected_log(thread, runs), thread


def test_deleting_a_thousand_threads_reclaims_what_only_they_reached(durable):
    kind, where = durable
    store = open_store(kind, where)
    engine = engine_over(store)
    kept = {"keep-a": 1, "keep-b": 1}
    for thread in kept:
        engine.run(te.RunConfig(thread_id=thread, input={"log": COMMON}))
    before = store.blob_count
    doomed = [f"gone-{i}" for i in range(1000)]
    for thread in doomed:
        engine.run(te.RunConfig(thread_id=thread, input={"log": COMMON}))
    # Each thread adds its own delta and its input checkpoint's and its
    # steps' counters are shared: about one blob per thread.
    assert store.blob_count >= before + 1000
    for thread in doomed:
        store.delete_thread(thread)
    assert store.blob_count == before
    assert all(store.latest_id(t) is None for t in doomed[::97])
    check_threads(open_store(kind, where), kept)
    for thread in kept:
        store.delete_thread(thread)
    assert store.blob_count == 0


def test_deletes_racing_saves_of_shared_blobs_lose_no_data(durable):
    """Three processes run threads that share their blobs and delete most of
    them again at once, for about three seconds: every kept thread reads
    back whole, and deleting them all leaves no blob behind."""
    kind, where = durable
    open_store(kind, where)  # the schema, before the workers race to it
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    start_at = time.time() + 1.0
    procs = [subprocess.Popen([sys.executable, str(WORKER), kind, where, f"w{n}", "3", repr(start_at)],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for n in range(3)]
    kept = {}
    for p in procs:
        out, err = p.communicate(timeout=110)
        assert p.returncode == 0, err
        kept.update(json.loads(out))
    assert len(kept) >= 6
    store = open_store(kind, where)
    check_threads(store, kept)
    for thread in kept:
        store.delete_thread(thread)
    assert store.blob_count == 0
