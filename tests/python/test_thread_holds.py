"""One run per thread across worker processes: a run holds its thread
through the store from its first save until it ends, and every other writer
(a second approval, a new turn, an operator's note, a branch from an older
question) is refused before anything runs, whichever process, pid namespace
(as containers run workers) or connection pooler it comes through. A holder
that died stops holding: at once when this machine sees it gone (a zombie
included), else once its hold period has passed."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

import tarnel_engine as te
from checkpoint_helpers import pg_database
from hold_graph import HELD, act, build, effects_of, open_store

WORKER = pathlib.Path(__file__).with_name("hold_graph.py")
THREAD = "refunds"
REFUND = "issue_refund A-1"
EMAIL = "send_email A-1"
PERIOD = 4.0  # the hold period of the tests that kill a holder


def can_unshare():
    if not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"], capture_output=True).returncode == 0


# Workers in pid namespaces of their own, as container runtimes start them;
# this needs the rights a container runtime has.
needs_namespaces = pytest.mark.skipif(not can_unshare(), reason="cannot make pid namespaces here")


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_holds")


@pytest.fixture(params=["sqlite", "postgres"])
def where(request, tmp_path):
    """(store kind, its file or DSN), the thread not yet used."""
    if request.param == "postgres":
        dsn = request.getfixturevalue("pg_dsn")
        te.PostgresCheckpointStore(dsn, 1).delete_thread(THREAD)
        return "postgres", dsn
    return "sqlite", str(tmp_path / "cp.db")


def start(kind, where, effects, action, value, start_at=None, own_namespace=False, period=None, die=False,
          after_effect=False, wrap=()):
    """The worker (hold_graph.py) in a process of its own; `wrap` is the
    command that runs it (as another user, in a namespace)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if after_effect:  # acts while the other worker's tool runs
        env["HOLD_AFTER_EFFECT"] = "1"
    if period:
        env["HOLD_PERIOD"] = str(period)
    if die:
        env["HOLD_DIE"] = "1"
    argv = [sys.executable, str(WORKER), kind, where, effects, THREAD, action, value]
    if start_at is not None:
        argv.append(repr(start_at))
    if own_namespace:
        # A shell is the namespace's first process, so the worker can be
        # killed like any other.
        argv = ["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", '"$0" "$@"; exit $?', *argv]
    return subprocess.Popen([*wrap, *argv], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def outcome(proc):
    out, err = proc.communicate(timeout=90)
    assert proc.returncode == 0, err
    return out.strip()


def ask(kind, where, effects):
    engine = build(open_store(kind, where), effects)
    result = engine.run(te.RunConfig(thread_id=THREAD, input={"messages": [{"role": "user", "content": "refund"}]}))
    assert result.status == te.RunStatus.Interrupted
    return engine


def conversation(engine):
    return engine.get_state(THREAD)["channels"]["messages"]["value"]


def tool_results(engine):
    return [m["content"] for m in conversation(engine) if m["role"] == "tool"]


@needs_namespaces
@pytest.mark.parametrize("delay", [0.0, 0.3, 1.5])
def test_a_double_approval_from_another_pid_namespace_pays_once(where, tmp_path, delay):
    kind, at = where
    effects = str(tmp_path / "effects")
    engine = ask(kind, at, effects)
    start_at = time.time() + 1.5
    procs = [start(kind, at, effects, "resume", "yes", start_at),
             start(kind, at, effects, "resume", "yes", start_at + delay, own_namespace=True)]
    said = [outcome(p) for p in procs]
    # The other one ran nothing: it met the hold, or the claim saved first,
    # or (later) found the question answered and the run gone on or ended.
    assert sorted(said) in (["held", "ok"], ["advanced", "ok"], ["ok", "stale"], ["finished", "ok"]), said
    assert effects_of(effects) == [REFUND]
    assert tool_results(engine) == ["issue_refund ran"]
    assert conversation(engine)[-1]["content"] == "done: issue_refund ran"


SECOND_WRITERS = [
    ("turn", "refund again"),  # a new turn while the approved refund runs
    ("note", "customer called"),  # an operator's note
    ("resume_first", "no"),  # a branch answering the same question otherwise
    ("delete", "-"),  # deleting the conversation under the run
]


@pytest.mark.parametrize("action, value", SECOND_WRITERS)
@pytest.mark.parametrize("own_namespace", [False, pytest.param(True, marks=needs_namespaces)])
def test_another_writer_is_refused_while_the_approval_runs(where, tmp_path, action, value, own_namespace):
    kind, at = where
    effects = str(tmp_path / "effects")
    engine = ask(kind, at, effects)
    another_writer_is_refused(engine, kind, at, effects, action, value, own_namespace=own_namespace)
    assert not any(m["content"].startswith("operator:") for m in conversation(engine))


def another_writer_is_refused(engine, kind, at, effects, action="turn", value="refund again", approver_wrap=(),
                              **other):
    """A worker approves the refund `engine` asked for; once its tool runs,
    another worker (started with `other`) does `action`: it is refused, and
    the refund is paid once."""
    approver = start(kind, at, effects, "resume", "yes", wrap=approver_wrap)
    refused = start(kind, at, effects, action, value, after_effect=True, **other)
    assert outcome(refused) == "held"
    assert outcome(approver) == "ok"
    assert effects_of(effects) == [REFUND]
    assert tool_results(engine) == ["issue_refund ran"]


def test_two_new_turns_on_one_thread(where, tmp_path):
    kind, at = where
    effects = str(tmp_path / "effects")
    engine = build(open_store(kind, at), effects)
    first = start(kind, at, effects, "turn", "email")
    second = start(kind, at, effects, "turn", "email", after_effect=True)
    assert outcome(second) == "held"
    assert outcome(first) == "ok"
    assert effects_of(effects) == [EMAIL]
    assert tool_results(engine) == ["send_email ran"]


def test_a_double_approval_through_pgbouncer(tmp_path, pgbouncer_dsn):
    effects = str(tmp_path / "effects")
    te.PostgresCheckpointStore(pgbouncer_dsn, 1).delete_thread(THREAD)
    engine = ask("postgres", pgbouncer_dsn, effects)
    start_at = time.time() + 1.5
    procs = [start("postgres", pgbouncer_dsn, effects, "resume", "yes", start_at + d) for d in (0.0, 0.3)]
    assert sorted(outcome(p) for p in procs) in (["held", "ok"], ["advanced", "ok"], ["finished", "ok"])
    assert effects_of(effects) == [REFUND]
    assert tool_results(engine) == ["issue_refund ran"]


def wait_for_effect(effects, limit=60.0):
    end = time.monotonic() + limit
    while not effects_of(effects) and time.monotonic() < end:
        time.sleep(0.01)


def zombie(pid):
    """Whether the process has exited as a whole and waits to be reaped:
    state Z and no thread of it left."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return fields[0] == "Z" and int(fields[17]) <= 1  # fields 3 and 20 of stat


@pytest.mark.parametrize("case", ["reaped", "zombie", pytest.param("own_namespace", marks=needs_namespaces)])
def test_a_holder_killed_during_its_tool_lets_go(where, tmp_path, case):
    """At least once: the refund paid before the crash is paid again by the
    resume that recovers the run."""
    kind, at = where
    effects = str(tmp_path / "effects")
    ask(kind, at, effects)
    dying = start(kind, at, effects, "resume", "yes", period=PERIOD, die=True,
                  own_namespace=case == "own_namespace")
    wait_for_effect(effects)
    if case == "zombie":
        # Killed, and its parent (this process) has not reaped it yet. Its
        # first thread shows Z while the others are still on their way out,
        # and a process with threads left counts as live.
        end = time.monotonic() + 30
        while not zombie(dying.pid):
            assert time.monotonic() < end
            time.sleep(0.01)
    else:
        dying.communicate(timeout=60)
        assert dying.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL)
    engine = build(open_store(kind, at), effects)
    if case == "own_namespace":
        # Not seen from here: refused until its hold lapses.
        assert act(engine, THREAD, "resume", "yes") == "held"
        time.sleep(PERIOD + 0.5)
    # The newest checkpoint is the dead run's claim of the question: answered again.
    assert act(engine, THREAD, "resume", "yes") == "ok"
    assert effects_of(effects) == [REFUND, REFUND]
    assert conversation(engine)[-1]["content"] == "done: issue_refund ran"
    dying.communicate(timeout=60)


@pytest.mark.parametrize("case", ["reaped", "stopped"])
def test_a_delete_goes_on_once_the_holder_is_gone_or_its_hold_lapsed(where, tmp_path, case):
    """A holder killed is seen gone at once; one that cannot renew (stopped
    here, as a paused machine) holds until its hold lapses, and then finds
    the thread gone at its next save."""
    kind, at = where
    effects = str(tmp_path / "effects")
    ask(kind, at, effects)
    holder = start(kind, at, effects, "resume", "yes", period=PERIOD, die=case == "reaped")
    wait_for_effect(effects)
    store = open_store(kind, at)
    if case == "reaped":
        holder.communicate(timeout=60)
        store.delete_thread(THREAD)
    else:
        os.kill(holder.pid, signal.SIGSTOP)
        try:
            with pytest.raises(RuntimeError, match=HELD):
                store.delete_thread(THREAD)
            time.sleep(PERIOD + 0.5)
            store.delete_thread(THREAD)
        finally:
            os.kill(holder.pid, signal.SIGCONT)
        assert outcome(holder) == "advanced"
    assert store.list(THREAD, 10) == []
    assert effects_of(effects) == [REFUND]


@pytest.mark.parametrize("kind", ["memory", "sqlite"])
def test_a_stale_answer_to_a_run_that_asks_nothing_is_refused(tmp_path, kind):
    effects = str(tmp_path / "effects")
    store = te.InMemoryCheckpointStore() if kind == "memory" else te.SqliteCheckpointStore(str(tmp_path / "cp.db"))
    asker = build(store, effects, fail_reply=True)
    asker.run(te.RunConfig(thread_id=THREAD, input={"messages": [{"role": "user", "content": "refund"}]}))
    with pytest.raises(RuntimeError, match="the model is down"):
        asker.resume(THREAD, "yes")
    assert effects_of(effects) == [REFUND]
    left = store.load_latest(THREAD)
    with pytest.raises(RuntimeError, match="no question waits") as refused:
        build(store, effects).resume(THREAD, "yes")
    assert "resume(thread_id)" in str(refused.value)
    assert store.load_latest(THREAD).id == left.id  # nothing ran or was saved
    done = build(store, effects).resume(THREAD)
    assert done.status == te.RunStatus.Completed
    assert effects_of(effects) == [REFUND]
    assert [m["role"] for m in conversation(build(store, effects))] == ["user", "assistant", "tool", "assistant"]


def test_the_hold_period_is_a_store_setting(tmp_path):
    assert te.SqliteCheckpointStore(str(tmp_path / "a.db")).hold_period == 30.0
    assert te.SqliteCheckpointStore(str(tmp_path / "b.db"), hold_period=2.5).hold_period == 2.5
    assert te.SqliteCheckpointStore(str(tmp_path / "b.db"), hold_period=2).hold_period == 2.0
    for bad in (0, -1, float("nan"), 1e9):
        with pytest.raises(ValueError, match="hold_period"):
            te.SqliteCheckpointStore(str(tmp_path / "c.db"), hold_period=bad)


BUDGET_RANGE = "memo_budget_bytes must be between 0 and 18446744073709551615 bytes"
BAD_SETTINGS = [
    ({"hold_period": True}, TypeError, "hold_period must be a number of seconds, not bool"),
    ({"hold_period": "30"}, TypeError, "hold_period must be a number of seconds, not str"),
    ({"memo_budget_bytes": True}, TypeError, "memo_budget_bytes must be an int, not bool"),
    ({"memo_budget_bytes": 1.5}, TypeError, "memo_budget_bytes must be an int, not float"),
    ({"memo_budget_bytes": -1}, ValueError, BUDGET_RANGE),
    ({"memo_budget_bytes": 1 << 64}, ValueError, BUDGET_RANGE),
]


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
@pytest.mark.parametrize("setting, error, says", BAD_SETTINGS)
def test_a_bad_store_setting_is_refused_naming_it(tmp_path, kind, setting, error, says):
    """Before the store opens anything: no file, no connection (the server
    named here does not exist)."""
    path = tmp_path / "cp.db"
    with pytest.raises(error) as refused:
        if kind == "sqlite":
            te.SqliteCheckpointStore(str(path), **setting)
        else:
            te.PostgresCheckpointStore("host=127.0.0.1 port=1 connect_timeout=2", 1, **setting)
    who = "SqliteCheckpointStore" if kind == "sqlite" else "PostgresCheckpointStore"
    assert str(refused.value) == f"{who}: {says}"
    assert not path.exists()


def test_the_memo_budget_takes_its_whole_range(tmp_path):
    for budget in (0, (1 << 64) - 1):
        assert te.SqliteCheckpointStore(str(tmp_path / "cp.db"), budget).memo_budget_bytes == budget


@pytest.fixture(scope="module")
def pgbouncer_dsn(pg_dsn):
    """A PgBouncer in session mode on loopback in front of the test cluster,
    as a deployment puts one: the DSN of `pg_dsn`'s database through it."""
    from psycopg.conninfo import conninfo_to_dict, make_conninfo

    binary = shutil.which("pgbouncer") or "/usr/sbin/pgbouncer"
    if not os.path.exists(binary):
        if os.environ.get("CI") == "true":
            pytest.fail("pgbouncer is required under CI")
        pytest.skip("no pgbouncer")
    server = conninfo_to_dict(pg_dsn)
    import tempfile

    # Its own directory, which the server's user can reach when the tests run as root.
    home = pathlib.Path(tempfile.mkdtemp(prefix="tarnel-pgbouncer-"))
    port = free_port()
    (home / "users.txt").write_text(f'"{server["user"]}" "{server["password"]}"\n')
    (home / "pgbouncer.ini").write_text(
        "[databases]\n"
        f"* = host={server['host']} port={server['port']}\n"
        "[pgbouncer]\n"
        f"listen_addr = 127.0.0.1\nlisten_port = {port}\nunix_socket_dir =\n"
        f"auth_type = scram-sha-256\nauth_file = {home / 'users.txt'}\n"
        f"pool_mode = session\nlogfile = {home / 'pgbouncer.log'}\n"
        "ignore_startup_parameters = options\n")
    argv = [binary, str(home / "pgbouncer.ini")]
    if os.geteuid() == 0:  # it refuses to run as root
        os.chmod(home, 0o755)
        shutil.chown(home, "postgres")
        for f in home.iterdir():
            shutil.chown(f, "postgres")
            os.chmod(f, 0o600)
        argv = ["runuser", "-u", "postgres", "--", *argv]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    dsn = make_conninfo(pg_dsn, port=str(port))
    try:
        wait_until_listening(port, proc)
        yield dsn
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        shutil.rmtree(home, ignore_errors=True)


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_listening(port, proc):
    import socket

    end = time.monotonic() + 30
    while time.monotonic() < end:
        assert proc.poll() is None, proc.stdout.read()
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    pytest.fail("pgbouncer did not start")
