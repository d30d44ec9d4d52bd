"""A holder that another worker cannot see is live to it: the hold keeps
every other writer out until the holder lets go or its hold lapses, never
taken for gone at once. Both workers run on one host, in one pid namespace:
one of them where /proc hides other users' processes (mounted hidepid=1 or
hidepid=2, as hardened hosts mount it) and as another user, or one in a
time namespace with a boot-time offset (as restored containers run), which
shifts every start time that process reads in /proc."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from hold_graph import effects_of
from test_thread_holds import (REFUND, another_writer_is_refused, ask, outcome, pg_dsn,  # noqa: F401
                               start, wait_for_effect, where)

NOBODY = 65534


def as_nobody_under_hidepid(hidepid):
    """Runs a worker as nobody in a mount namespace of its own whose /proc
    is mounted with `hidepid`. It may read any file (the interpreter and the
    build may lie where nobody could read them), and do nothing else root
    could: it cannot see, read or signal root's processes."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            f"mount -t proc -o hidepid={hidepid} proc /proc && exec setpriv --reuid={NOBODY} --regid={NOBODY}"
            ' --clear-groups --inh-caps=+dac_read_search --ambient-caps=+dac_read_search -- "$@"', "sh"]


IN_TIME_NAMESPACE = ["unshare", "--time", "--boottime", "1000"]


def works(wrap):
    if os.geteuid() != 0 or not all(shutil.which(tool) for tool in ("unshare", "setpriv")):
        return False
    return subprocess.run([*wrap, sys.executable, "-c", "pass"], capture_output=True).returncode == 0


needs_hidepid = pytest.mark.skipif(not works(as_nobody_under_hidepid(2)),
                                   reason="needs root to mount a /proc with hidepid and run a worker as nobody")
needs_time_namespaces = pytest.mark.skipif(not works(IN_TIME_NAMESPACE),
                                           reason="needs root and a kernel with time namespaces")


@pytest.fixture
def shared(where, tmp_path):
    """(kind, file or DSN, effects file), in a directory that nobody may
    write to, once `open_to_nobody` has been called."""
    kind, at = where
    home = tmp_path / "shared"
    home.mkdir()
    if kind == "sqlite":
        at = str(home / "cp.db")
    effects = home / "effects"
    effects.touch()
    return kind, at, str(effects)


def open_to_nobody(effects):
    """Hands the shared directory and its files (the SQLite file and its
    WAL, which SQLite makes with the file's owner, and the effects) to
    nobody; root writes them anyway."""
    home = pathlib.Path(effects).parent
    for path in [home, *home.iterdir()]:
        os.chown(path, NOBODY, NOBODY)


@needs_hidepid
@pytest.mark.parametrize("hidepid", [1, 2])
def test_a_holder_hidden_by_hidepid_keeps_its_thread(shared, hidepid):
    kind, at, effects = shared
    engine = ask(kind, at, effects)
    open_to_nobody(effects)
    another_writer_is_refused(engine, kind, at, effects, wrap=as_nobody_under_hidepid(hidepid))


@needs_hidepid
def test_a_hidden_holder_killed_and_reaped_lets_go_at_once(shared):
    """No process has its pid any more, which a worker sees however /proc
    is mounted: the next one recovers the run without waiting out the hold
    (and pays again: at least once)."""
    kind, at, effects = shared
    ask(kind, at, effects)
    open_to_nobody(effects)
    dying = start(kind, at, effects, "resume", "yes", period=120, die=True)
    wait_for_effect(effects)
    dying.communicate(timeout=60)
    recovering = start(kind, at, effects, "resume", "yes", wrap=as_nobody_under_hidepid(2))
    assert outcome(recovering) == "ok"
    assert effects_of(effects) == [REFUND, REFUND]


@needs_time_namespaces
@pytest.mark.parametrize("in_namespace", ["holder", "other writer"])
def test_a_holder_in_another_time_namespace_keeps_its_thread(where, tmp_path, in_namespace):
    kind, at = where
    effects = str(tmp_path / "effects")
    engine = ask(kind, at, effects)
    another_writer_is_refused(engine, kind, at, effects,
                              approver_wrap=IN_TIME_NAMESPACE if in_namespace == "holder" else (),
                              wrap=IN_TIME_NAMESPACE if in_namespace == "other writer" else ())

