"""What a thread id and a delete cost, against what the store holds.

    python benchmarks/thread_costs.py delete [--deletes N] [--kinds sqlite,postgres]
    python benchmarks/thread_costs.py colons [--runs N] [--kinds memory,sqlite,postgres]
    python benchmarks/thread_costs.py answers [--runs N] [--kinds memory,sqlite,postgres]
    python benchmarks/thread_costs.py forks [--runs N] [--kinds memory,sqlite,postgres]
    python benchmarks/thread_costs.py branches [--runs N] [--kinds memory,sqlite,postgres]

`delete`: the median time of one `delete_thread` of a thread of three
checkpoints (a run: input, two steps appending to a list), in a fresh store
and in one of 200,000 checkpoints more (20,000 threads of 10 checkpoints,
each a list grown by one message per checkpoint, stored as one full blob and
nine deltas, beside a counter shared by all threads). The large store is
written once by direct inserts and kept in the temporary directory (SQLite: a file, copied to
/dev/shm for each measurement; PostgreSQL: a template database on the
cluster of TARNEL_BENCH_PG_DSN, copied for each measurement), so every build
measures the same rows.

`colons`: the median time of a run (no `resume_if_exists`, a small input)
on an existing thread `a::b` beside one on `a_b`, each thread's newest
checkpoint holding an 8 MB channel (written by a run just before, not
timed).

`answers`: the median time of a parent's `resume` with the answer to a
question asked two subgraphs deep (the child's child asks; the answer runs
it to the end), each on a thread of its own asked just before (not timed).

`forks`: the median time of a `fork` of such a thread stopped at that
question, and of the fork's first `resume` with the answer.

`branches`: the median time of a `resume_from` of such a thread's question
once the thread answered it and finished (a branch, which answers again), in
a fresh store and, for SQLite and PostgreSQL, beside the 200,000 checkpoints
of the large store.

Run it with each build's stage on PYTHONPATH to compare them."""

import argparse
import hashlib
import json
import os
import shutil
import sqlite3
import statistics
import tempfile
import time
import uuid

import tarnel_engine as te

THREADS, PER_THREAD = 20_000, 10
CACHE = os.path.join(tempfile.gettempdir(), "tarnel_bench_large_store")
PG_TEMPLATE = "tarnel_bench_large_v1"
FAST = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def large_rows():
    """The rows of the large store: (checkpoints, blobs, channel rows)."""
    checkpoints, blobs, channels = [], {}, []
    for n in range(PER_THREAD):
        text = compact(n)
        blobs[hashlib.sha256(text.encode()).hexdigest()] = text
    for t in range(THREADS):
        thread, parent, base = f"bulk-{t}", "", None
        for step in range(PER_THREAD):
            cid = uuid.uuid4().hex
            message = {"role": "user", "content": f"message {step} of thread {t} " + "x" * 120}
            if base is None:
                text = compact([message])
                key = hashlib.sha256(text.encode()).hexdigest()
            else:
                text = "[" + compact(base) + "," + compact(message) + "]"
                key = "+" + hashlib.sha256(text.encode()).hexdigest()
            blobs[key] = text
            base = key
            counter = hashlib.sha256(compact(step).encode()).hexdigest()
            checkpoints.append((cid, thread, parent, step, 1_700_000_000_000 + step, 4, 0, "", "[]", "{}",
                                compact({"messages": step, "n": step}), compact({"source": "loop", "step": step}),
                                "object"))
            channels += [(cid, "messages", 0, key), (cid, "n", 1, counter)]
            parent = cid
    return checkpoints, list(blobs.items()), channels


CHECKPOINT_COLUMNS = ("checkpoint_id, thread_id, parent_id, step, ts, schema_version, phase, current_node, "
                      "next_nodes, barrier_state, channel_versions, metadata, values_kind")


def sqlite_large():
    path = os.path.join(CACHE, "large.db")
    if os.path.exists(path):
        return path
    os.makedirs(CACHE, exist_ok=True)
    building = path + ".building"
    if os.path.exists(building):
        os.remove(building)
    del_store = te.SqliteCheckpointStore(building)  # the schema
    del del_store
    checkpoints, blobs, channels = large_rows()
    db = sqlite3.connect(building)
    with db:
        db.executemany(f"INSERT INTO tarnel_checkpoints ({CHECKPOINT_COLUMNS}) VALUES "
                       "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", checkpoints)
        db.executemany("INSERT INTO tarnel_blobs (hash, value) VALUES (?, ?)", blobs)
        db.executemany("INSERT INTO tarnel_checkpoint_channels (checkpoint_id, channel, position, hash) "
                       "VALUES (?, ?, ?, ?)", channels)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    os.rename(building, path)
    return path


def pg_large(dsn):
    import psycopg
    from psycopg import sql

    with psycopg.connect(dsn, autocommit=True) as admin:
        if admin.execute("SELECT 1 FROM pg_database WHERE datname = %s", (PG_TEMPLATE,)).fetchone():
            return
        building = PG_TEMPLATE + "_building"
        admin.execute(sql.SQL("DROP DATABASE IF EXISTS {} WITH (FORCE)").format(sql.Identifier(building)))
        admin.execute(sql.SQL("CREATE DATABASE {}").format(sql.Identifier(building)))
        where = psycopg.conninfo.make_conninfo(dsn, dbname=building)
        store = te.PostgresCheckpointStore(where, 1)  # the schema
        del store
        checkpoints, blobs, channels = large_rows()
        with psycopg.connect(where) as db:
            with db.cursor() as cur:
                for table, columns, rows in (("tarnel_checkpoints", CHECKPOINT_COLUMNS, checkpoints),
                                             ("tarnel_blobs", "hash, value", blobs),
                                             ("tarnel_checkpoint_channels", "checkpoint_id, channel, position, hash",
                                              channels)):
                    with cur.copy(f"COPY {table} ({columns}) FROM STDIN") as copy:
                        for row in rows:
                            copy.write_row(row)
            db.execute("ANALYZE")
        admin.execute(sql.SQL("ALTER DATABASE {} RENAME TO {}").format(sql.Identifier(building),
                                                                       sql.Identifier(PG_TEMPLATE)))


class Scratch:
    """A store of one kind, empty or a copy of the large one, removed after."""

    def __init__(self, kind, large):
        self.kind, self.large = kind, large

    def __enter__(self):
        if self.kind == "sqlite":
            self.dir = tempfile.mkdtemp(dir=FAST)
            path = os.path.join(self.dir, "store.db")
            if self.large:
                shutil.copy(sqlite_large(), path)
            return te.SqliteCheckpointStore(path)
        import psycopg
        from psycopg import sql

        dsn = os.environ["TARNEL_BENCH_PG_DSN"]
        if self.large:
            pg_large(dsn)
        self.name = f"tarnel_bench_{uuid.uuid4().hex[:10]}"
        with psycopg.connect(dsn, autocommit=True) as admin:
            template = sql.SQL(" TEMPLATE {}").format(sql.Identifier(PG_TEMPLATE)) if self.large else sql.SQL("")
            admin.execute(sql.SQL("CREATE DATABASE {}").format(sql.Identifier(self.name)) + template)
        return te.PostgresCheckpointStore(psycopg.conninfo.make_conninfo(dsn, dbname=self.name), 2)

    def __exit__(self, *exc):
        if self.kind == "sqlite":
            shutil.rmtree(self.dir)
            return
        import psycopg
        from psycopg import sql

        with psycopg.connect(os.environ["TARNEL_BENCH_PG_DSN"], autocommit=True) as admin:
            admin.execute(sql.SQL("DROP DATABASE IF EXISTS {} WITH (FORCE)").format(sql.Identifier(self.name)))


LIST_GRAPH = {
    "schema_version": 1,
    "channels": {"log": {"reducer": "append", "default": []}},
    "nodes": {"one": {"type": "append"}, "two": {"type": "append"}},
    "edges": [{"from": "__start__", "to": "one"}, {"from": "one", "to": "two"}, {"from": "two", "to": "__end__"}],
}


class Append(te.GraphNode):
    def run(self, input):  # noqa: A002
        return [te.ChannelWrite("log", {"role": "assistant", "content": f"{self.name} of {input.ctx.thread_id}"})]


def engine_over(store):
    registry = te.GraphRegistry()
    registry.register_type("append", lambda name, config, ctx: Append(name))
    return te.GraphEngine.compile(LIST_GRAPH, te.NodeContext(), store, registry)


def time_deletes(store, deletes):
    engine = engine_over(store)
    threads = [f"victim-{i}" for i in range(deletes)]
    for t in threads:
        engine.run(te.RunConfig(thread_id=t, input={"log": [{"role": "user", "content": t}]}))
    store.delete_thread("warm-up")
    spent = []
    for t in threads:
        begin = time.perf_counter()
        store.delete_thread(t)
        spent.append(time.perf_counter() - begin)
    return statistics.median(spent)


def bench_delete(kinds, deletes):
    print(f"{'store':<10}{'fresh (ms)':>12}{'200,000 checkpoints (ms)':>26}")
    for kind in kinds:
        with Scratch(kind, False) as store:
            fresh = time_deletes(store, deletes)
        with Scratch(kind, True) as store:
            large = time_deletes(store, deletes)
        print(f"{kind:<10}{fresh * 1e3:>12.2f}{large * 1e3:>26.2f}")


def colon_stores(kinds):
    for kind in kinds:
        if kind == "memory":
            yield kind, te.InMemoryCheckpointStore()
        else:
            with Scratch(kind, False) as store:
                yield kind, store


def bench_colons(kinds, runs):
    big = [{"role": "user", "content": "x" * (8 << 20)}]
    small = [{"role": "user", "content": "hello"}]
    print(f"{'store':<10}{'a_b (ms)':>10}{'a::b (ms)':>11}")
    for kind, store in colon_stores(kinds):
        engine = engine_over(store)
        spent = {"a_b": [], "a::b": []}
        for i in range(runs):
            for thread in (("a_b", "a::b") if i % 2 == 0 else ("a::b", "a_b")):
                # The newest checkpoint holds 8 MB; the timed run writes little.
                engine.run(te.RunConfig(thread_id=thread, input={"log": big}))
                begin = time.perf_counter()
                engine.run(te.RunConfig(thread_id=thread, input={"log": small}))
                spent[thread].append(time.perf_counter() - begin)
        print(f"{kind:<10}{statistics.median(spent['a_b']) * 1e3:>10.1f}{statistics.median(spent['a::b']) * 1e3:>11.1f}")


class Ask(te.GraphNode):
    def run(self, input):  # noqa: A002
        if input.ctx.resume_value is None:
            raise te.NodeInterrupt("go on?", {})
        return [te.ChannelWrite("log", {"role": "user", "content": input.ctx.resume_value})]


def asked_two_deep():
    """A parent whose child's child asks."""
    graph = dict(LIST_GRAPH, nodes={"ask": {"type": "ask"}}, edges=[{"from": "__start__", "to": "ask"}])
    for _ in range(2):
        graph = dict(LIST_GRAPH, nodes={"sub": {"type": "subgraph", "config": {"graph": graph}}},
                     edges=[{"from": "__start__", "to": "sub"}])
    return graph


def bench_answers(kinds, runs):
    print(f"{'store':<10}{'resume with an answer (ms)':>28}")
    for kind, store in colon_stores(kinds):
        engine = two_deep_engine(store)
        spent = []
        for i in range(runs):
            thread = f"asked-{i}"
            engine.run(te.RunConfig(thread_id=thread))
            begin = time.perf_counter()
            engine.resume(thread, "yes")
            spent.append(time.perf_counter() - begin)
        print(f"{kind:<10}{statistics.median(spent) * 1e3:>28.3f}")


def two_deep_engine(store):
    registry = te.GraphRegistry()
    registry.register_type("ask", lambda name, config, ctx: Ask(name))
    return te.GraphEngine.compile(asked_two_deep(), te.NodeContext(), store, registry)


def timed(call):
    begin = time.perf_counter()
    call()
    return time.perf_counter() - begin


def bench_forks(kinds, runs):
    print(f"{'store':<10}{'fork (ms)':>11}{'first resume (ms)':>19}")
    for kind, store in colon_stores(kinds):
        engine = two_deep_engine(store)
        forks, resumes = [], []
        for i in range(runs):
            engine.run(te.RunConfig(thread_id=f"source-{i}"))
            forks.append(timed(lambda: engine.fork(f"source-{i}", f"fork-{i}", "")))
            resumes.append(timed(lambda: engine.resume(f"fork-{i}", "yes")))
        print(f"{kind:<10}{statistics.median(forks) * 1e3:>11.3f}{statistics.median(resumes) * 1e3:>19.3f}")


def time_branches(store, runs):
    engine = two_deep_engine(store)
    spent = []
    for i in range(runs):
        thread = f"branched-{i}"
        engine.run(te.RunConfig(thread_id=thread))
        question = store.list(thread, 1)[0].id
        engine.resume(thread, "yes")
        spent.append(timed(lambda: engine.resume_from(te.RunConfig(thread_id=thread), question, "again")))
    return statistics.median(spent)


def bench_branches(kinds, runs):
    print(f"{'store':<10}{'fresh (ms)':>12}{'200,000 checkpoints (ms)':>26}")
    for kind in kinds:
        if kind == "memory":
            print(f"{kind:<10}{time_branches(te.InMemoryCheckpointStore(), runs) * 1e3:>12.3f}{'-':>26}")
            continue
        with Scratch(kind, False) as store:
            fresh = time_branches(store, runs)
        with Scratch(kind, True) as store:
            large = time_branches(store, runs)
        print(f"{kind:<10}{fresh * 1e3:>12.3f}{large * 1e3:>26.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["delete", "colons", "answers", "forks", "branches"])
    parser.add_argument("--deletes", type=int, default=50)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--kinds", default="")
    args = parser.parse_args()
    default = "sqlite" if args.what == "delete" else "memory,sqlite"
    if os.environ.get("TARNEL_BENCH_PG_DSN"):
        default += ",postgres"
    kinds = (args.kinds or default).split(",")
    if args.what == "delete":
        bench_delete(kinds, args.deletes)
    else:
        bench = {"colons": bench_colons, "answers": bench_answers, "forks": bench_forks, "branches": bench_branches}
        bench[args.what](kinds, args.runs)


if __name__ == "__main__":
    main()
