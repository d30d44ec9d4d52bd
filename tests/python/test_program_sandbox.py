"""The JavaScript compiler's sandbox under hostile sources: native loops over
huge lengths, superlinear built-ins, small thread stacks and keys that
JavaScript treats specially. Each risky compile runs in a child process with
a timeout, so a regression fails its case instead of hanging the suite."""
import concurrent.futures
import json
import os
import subprocess
import sys
import threading
import time

import pytest

from tarnel_engine import _tarnel as t

# Compiles the source read from stdin on a thread with the given stack size
# (0: the default) and prints the first diagnostic code, or "ok".
CHILD = r"""
import sys, threading
from tarnel_engine import _tarnel as t
stack, text = int(sys.argv[1]), sys.stdin.read()
out = []
def work():
    try:
        t.ProgramCompiler(t.ProgramRegistryBuilder().build()).compile(t.ProgramSource.from_javascript("p.js", text))
        out.append("ok")
    except RuntimeError as e:
        out.append(str(e).split("\n")[-1].split(" ")[0])
if stack:
    threading.stack_size(stack)
th = threading.Thread(target=work)
th.start()
th.join()
print(out[0] if out else "no result")
"""

# Generous: each case ends within a few seconds when the limits hold, and
# ran for minutes to hours (or for ever) when they did not.
CHILD_TIMEOUT_S = 60


def compile_in_child(text, stack=0):
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, str(stack)], input=text, capture_output=True, text=True,
                              timeout=CHILD_TIMEOUT_S, env=dict(os.environ))
    except subprocess.TimeoutExpired:
        return "timed out"
    return done.stdout.strip() or f"exit {done.returncode}: {done.stderr.strip()[-300:]}"


OPS, MEMORY = "program.limit.operations", "program.limit.memory"
HUGE = "{length: 2 ** 53 - 1}"
BIGSTR = "const s = 'a'.repeat(1 << 23), n = 'a'.repeat(1 << 22) + 'b';"
# Native loops over a length the program chose, and built-ins whose work
# grows faster than the values they touch.
HOSTILE = [
    ("join", f"Array.prototype.join.call({HUGE}, '')", {OPS}),
    ("copyWithin", f"Array.prototype.copyWithin.call({HUGE}, 0, 1)", {OPS}),
    ("reverse", f"Array.prototype.reverse.call({HUGE})", {OPS}),
    ("splice", f"Array.prototype.splice.call({HUGE}, 0, 1)", {OPS}),
    ("shift", f"Array.prototype.shift.call({HUGE})", {OPS}),
    ("unshift", "Array.prototype.unshift.call({length: 2 ** 53 - 2}, 1)", {OPS}),
    ("sort", "Array.prototype.sort.call({length: 2 ** 32})", {OPS, MEMORY}),
    ("flat", "Array(2 ** 32 - 1).flat()", {OPS}),
    ("fill", f"Array.prototype.fill.call({HUGE}, 0)", {OPS, MEMORY}),
    ("lastIndexOf", f"Array.prototype.lastIndexOf.call({HUGE}, 1)", {OPS}),
    ("Array.from", "Array.from({length: 2 ** 32 - 1})", {OPS, MEMORY}),
    ("JSON.stringify", "JSON.stringify(Array(2 ** 32 - 1))", {OPS, MEMORY}),
    ("repeat", "'ab'.repeat(2 ** 28)", {OPS, MEMORY}),
    ("padStart", "''.padStart(2 ** 30 - 2, 'ab')", {OPS, MEMORY}),
    ("regexp backtracking", "/(a+)+b/.test('a'.repeat(64))", {OPS}),
    ("string indexOf", BIGSTR + "s.indexOf(n)", {OPS}),
    ("string includes", BIGSTR + "s.includes(n)", {OPS}),
    ("string split", BIGSTR + "s.split(n)", {OPS}),
    ("string replaceAll", BIGSTR + "s.replaceAll(n, '')", {OPS}),
    ("bigint products", "const x = 7n ** 60000n; for (;;) x * x;", {OPS}),
    ("large values in a loop", "const s = 'a'.repeat(1 << 21); for (;;) s.toUpperCase();", {OPS}),
]

# Two-code-unit blocks that all advance the engine's string hash by the same
# step, so names made of them collide in every hash table.
BLOCKS = [chr(x) + chr(65535 - 263 * x) for x in range(40, 241) if x != 92]


def colliding(n):
    b = len(BLOCKS)
    return [BLOCKS[i % b] + BLOCKS[i // b % b] + BLOCKS[i // b // b] for i in range(n)]


def colliding_json_object(n):
    return "{" + ",".join(f'"{k}":0' for k in colliding(n)) + "}"


def names(prefix, n):
    return [f"{prefix}{i}" for i in range(n)]


# A mark of class 230 before every mark of class 220: the canonical ordering
# moves each of the latter past all of the former.
MARKS = 'const s = "a" + "\\u0301".repeat(170000) + "\\u0316".repeat(170000);'
CLOSURE_SCAN = ("function outer() { var " + ",".join(names("v", 60000)) + ";\n"
                + "".join(f"function f{k}() {{ return {'+'.join(names('v', 60000))}; }}\n" for k in range(3)) + "}")
# Work that grows faster than the values a program holds, inside one
# built-in call or inside the compiler: it ran for minutes past the deadline,
# or for seconds without a tick, until the lookups and merges were charged.
# The sources that finish on their own end without a default export.
HOSTILE += [
    ("normalize marks", MARKS + 's.normalize("NFD");', {OPS}),
    ("localeCompare marks", MARKS + 'for (;;) s.localeCompare("b");', {OPS}),
    # Floats whose two halves XOR to the same value.
    ("Map keys of one hash", "const m = new Map();"
     "for (let j = 0; ; j++) m.set(2 + (j * 4294967296 + 1073741824 + j) / 2 ** 51, j);", {OPS, MEMORY}),
    ("Set of strings of one hash", f"new Set(JSON.parse({json.dumps(colliding(250000), ensure_ascii=False)}));", {OPS}),
    ("object literal names of one hash", f"const o = {colliding_json_object(300000)};", {OPS}),
    ("JSON.parse names of one hash", f"JSON.parse({json.dumps(colliding_json_object(300000), ensure_ascii=False)});", {OPS}),
    ("closure variables", CLOSURE_SCAN, {OPS}),
    ("top-level declarations", "".join(f"let {v};" for v in names("v", 200000)), {OPS}),
    ("exports", "const a = 0; export {" + ",".join(f"a as {x}" for x in names("x", 400000)) + "};", {OPS}),
    ("call frames", "function f() { var " + ",".join(names("a", 30000)) + "; }"
     "for (let i = 0; i < 100000; i++) f();", {OPS}),
    ("regexp forward group names", 'new RegExp("\\\\k<a>".repeat(1 << 20) + "(?<a>x)");', {OPS}),
    ("regexp long back references",
     'new RegExp("^(" + "a".repeat(500000) + ")(?:(?=\\\\1)a)*").exec("a".repeat(2000000));', {OPS}),
    ("regexp long literal", 'new RegExp("a".repeat(500000) + "b").test("a".repeat(2000000));', {OPS}),
    ("regexp alternatives",
     'new RegExp(Array.from({length: 100000}, (_, i) => "a" + i).join("|"));', {OPS}),
    ("regexp class of single characters", 'let t = "";'
     'for (let i = 0; i < 30000; i++) t += String.fromCharCode(0x100 + 2 * i); new RegExp("[" + t + "]", "u");', {OPS}),
    ("regexp class of properties", 'new RegExp("[" + "\\\\p{L}".repeat(1000000) + "]", "u");', {OPS}),
    ("regexp class subtractions", 'new RegExp("[\\\\p{L}" + "--[a]".repeat(500000) + "]", "v");', {OPS}),
]

# A loop of calls that each scan a value the program already holds: one
# operation per call ran minutes past the deadline until the scans were
# charged where they happen.
MILLION = 'const a = JSON.parse("[" + "0,".repeat(1 << 20) + "0]");'
HOSTILE += [
    ("trimEnd in a loop", 'const s = " ".repeat(1 << 23); for (;;) s.trimEnd();', {OPS}),
    ("trim in a loop", 'const s = " ".repeat(1 << 23); for (;;) s.trim();', {OPS}),
    ("Number of a long string in a loop", 'const s = "1".repeat(1 << 23); for (;;) Number(s);', {OPS}),
    ("JSON.parse of a long string in a loop", 'const s = " ".repeat(1 << 23) + "1"; for (;;) JSON.parse(s);', {OPS}),
    ("isWellFormed in a loop", 'const s = "\\u3000".repeat(1 << 22); for (;;) s.isWellFormed();', {OPS}),
    ("array indexOf in a loop", MILLION + "for (;;) a.indexOf(1);", {OPS, MEMORY}),
    ("array includes in a loop", MILLION + "for (;;) a.includes(1);", {OPS, MEMORY}),
    ("array reverse in a loop", MILLION + "for (;;) a.reverse();", {OPS, MEMORY}),
]


WORKERS = 4


@pytest.fixture(scope="module")
def hostile_outcomes():
    with concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS) as pool:
        futures = {name: pool.submit(compile_in_child, text) for name, text, _ in HOSTILE}
        return {name: f.result() for name, f in futures.items()}


# Time enough for every case to run into its hang guard, so a regression
# fails its cases instead of stopping the whole run.
@pytest.mark.timeout(CHILD_TIMEOUT_S * (len(HOSTILE) // WORKERS + 2))
@pytest.mark.parametrize("name,expected", [(n, e) for n, _, e in HOSTILE], ids=[n for n, _, _ in HOSTILE])
def test_native_work_ends_within_the_limits(hostile_outcomes, name, expected):
    assert hostile_outcomes[name] in expected


def test_a_small_thread_stack_gives_the_stack_diagnostic():
    assert compile_in_child("export default 1;", stack=32 * 1024) == "program.limit.stack"


def test_other_threads_run_while_javascript_runs():
    # Some hundreds of milliseconds of JavaScript, well inside every limit:
    # long loop bodies of arithmetic, which ticks only once per iteration.
    text = ("let n = 0;\nfor (let i = 0; i < 100000; i++) {" + "n = (n * 31 + i) % 1000003;" * 400
            + "}\nexport default n;")
    compiler = t.ProgramCompiler(t.ProgramRegistryBuilder().build())
    stamps, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    th = threading.Thread(target=tick)
    th.start()
    try:
        begin = time.monotonic()
        with pytest.raises(RuntimeError, match="program.export"):
            compiler.compile(t.ProgramSource.from_javascript("p.js", text))
        end = time.monotonic()
    finally:
        stop.set()
        th.join()
    # Holding the lock, the compile would leave one gap as long as itself.
    assert end - begin > 0.2, "the program ran too briefly to tell"
    inside = [begin] + [s for s in stamps if begin < s < end] + [end]
    assert max(b - a for a, b in zip(inside, inside[1:])) < (end - begin) / 2


SPECIAL_KEYS = ["__proto__", "constructor", "toString", "hasOwnProperty"]


@pytest.mark.parametrize("key", SPECIAL_KEYS)
def test_special_names_survive_into_the_compiled_core(key):
    node_type = "progsandbox_writer"
    t.NodeFactory.register_type(node_type, lambda name, config, ctx: None)
    snapshot = t.ProgramRegistryBuilder().add_registered_node(node_type, "1.0.0", "sha256:n").build()
    text = f"""import {{ graph, program, START, END }} from "tarnel";
const k = {json.dumps(key)};
const core = graph("main").channel(k, {{ default: 1 }}).node(k, "{node_type}", {{ [k]: 2 }})
  .conditional(k, "route_channel", {{ [k]: END }}, {{ channel: k }})
  .edge(START, k);
export default program({{ cores: [core] }});"""
    source = t.ProgramSource.from_javascript("p.js", text)
    if key.startswith("__"):
        # Reserved for the engine: refused by name, never silently dropped.
        with pytest.raises(RuntimeError) as info:
            t.ProgramCompiler(snapshot).compile(source)
        lines = str(info.value).split("\n")[1:]
        assert lines == [f"graph.E11 p.js:$.cores[0].definition.{table}.{key}: {what} '{key}': names beginning with"
                         ' "__" or "_tarnel" are reserved' for table, what in [("channels", "channel"), ("nodes", "node")]]
        return
    bundle = t.ProgramCompiler(snapshot).compile(source)
    definition = bundle.sealed_core_definitions[0]["definition"]
    assert definition["channels"] == {key: {"default": 1}}
    assert definition["nodes"] == {key: {"type": node_type, "config": {key: 2}}}
    edge = definition["conditional_edges"][0]
    assert edge["routes"] == {key: "__end__"} and edge["channel"] == key
