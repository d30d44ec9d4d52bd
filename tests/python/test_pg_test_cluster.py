"""scripts/pg-test-cluster: the DSN it prints is usable as it stands, both
by a checkpoint store (as `make demo DEMO_ARGS="--postgres ..."` uses it) and
by the test modules that make a database of their own from it."""

import glob
import os
import pathlib
import subprocess
import tempfile

import pytest
from checkpoint_helpers import pg_database

from tarnel_engine._tarnel import Checkpoint, PostgresCheckpointStore

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "pg-test-cluster"


@pytest.fixture(scope="module")
def cluster_dsn():
    if not glob.glob("/usr/lib/postgresql/*/bin/initdb"):
        if os.environ.get("CI") == "true":
            pytest.fail("PostgreSQL server binaries are required under CI")
        pytest.skip("no PostgreSQL server binaries")
    # Not under pytest's tmp_path: the server runs as postgres when we are
    # root, and must be able to reach its directory.
    directory = tempfile.mkdtemp(prefix="tarnel-pgtest-")
    # A sanitizer run preloads its runtime into this interpreter; the
    # server's programs must not inherit it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    try:
        started = subprocess.run(
            [str(SCRIPT), "start", directory], capture_output=True, text=True, timeout=120, env=env
        )
        assert started.returncode == 0, started.stderr
        yield started.stdout.strip()
    finally:
        subprocess.run([str(SCRIPT), "stop", directory], capture_output=True, timeout=120, env=env)


def test_printed_dsn_holds_a_checkpoint_store(cluster_dsn):
    store = PostgresCheckpointStore(cluster_dsn, 1)
    cp = _checkpoint("t")
    cp.channel_values = {"x": 1}
    store.save(cp)
    assert store.load_latest("t").channel_values == {"x": 1}


def test_printed_dsn_still_makes_databases_per_module(cluster_dsn, monkeypatch):
    monkeypatch.setenv("TARNEL_TEST_PG_DSN", cluster_dsn)
    databases = pg_database("tarnel_py_cluster")
    dsn = next(databases)
    try:
        PostgresCheckpointStore(dsn, 1).save(_checkpoint("u"))
    finally:
        databases.close()


def _checkpoint(thread):
    cp = Checkpoint()
    cp.id = Checkpoint.generate_id()
    cp.thread_id = thread
    return cp
