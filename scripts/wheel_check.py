"""Run by scripts/wheel-check inside a fresh virtual environment holding only
the release wheel: imports the package, runs a graph with a SQLite checkpoint
file, reaches libpq through the PostgreSQL store, and checks that the native
libraries the wheel bundles were loaded from the wheel's own copies."""

import os
import pathlib
import sys

import tarnel_engine as te

BUNDLED = ("libcurl", "libpq", "libsqlite3", "libssl", "libcrypto")


class Inc(te.GraphNode):
    def run(self, inp):  # noqa: A002
        return [te.ChannelWrite("counter", inp.state.get("counter") + 1)]


def run_chain() -> None:
    registry = te.GraphRegistry()
    registry.register_type("inc", lambda name, config, ctx: Inc(name))
    definition = {
        "schema_version": 1,
        "name": "chain",
        "channels": {"counter": {"default": 0}},
        "nodes": {"a": {"type": "inc"}, "b": {"type": "inc"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "__end__"}],
    }
    store = te.SqliteCheckpointStore(str(pathlib.Path.cwd() / "check.db"))
    engine = te.GraphEngine.compile(definition, te.NodeContext(), store, registry)
    result = engine.run(te.RunConfig(thread_id="t", input={"counter": 0}))
    assert result.output["channels"]["counter"]["value"] == 2, result.output
    assert engine.get_state("t")["channels"]["counter"]["value"] == 2


def reach_libpq() -> None:
    # Nothing listens on port 1: the connection is refused by libpq.
    try:
        te.PostgresCheckpointStore("host=127.0.0.1 port=1 user=nobody dbname=none connect_timeout=5", 1)
    except Exception as error:  # noqa: BLE001 - any refusal will do
        print(f"wheel_check: PostgreSQL store refused as expected: {type(error).__name__}")
    else:
        raise SystemExit("wheel_check: a PostgreSQL store connected to port 1")


def loaded_libraries() -> set[str]:
    with open("/proc/self/maps") as maps:
        return {fields[5] for fields in map(str.split, maps) if len(fields) >= 6 and ".so" in fields[5]}


def main() -> int:
    package = pathlib.Path(te.__file__).resolve().parent
    if not package.is_relative_to(pathlib.Path(sys.prefix).resolve()):
        raise SystemExit(f"wheel_check: tarnel_engine imported from {package}, not from {sys.prefix}")
    run_chain()
    reach_libpq()
    bundle = package.parent / "tarnel_engine.libs"
    loaded = loaded_libraries()
    for name in BUNDLED:
        paths = sorted(p for p in loaded if os.path.basename(p).startswith((name + "-", name + ".")))
        if not paths:
            raise SystemExit(f"wheel_check: {name} is not loaded")
        outside = [p for p in paths if pathlib.Path(p).parent != bundle]
        if outside:
            raise SystemExit(f"wheel_check: {name} loaded from outside the wheel: {outside}")
    print(f"wheel_check: graph ran; {', '.join(BUNDLED)} loaded from {bundle}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
