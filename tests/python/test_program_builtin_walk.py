"""Every built-in function reachable from the sandbox's global object, called
in an endless loop on large values in each place (receiver, first and second
argument), must end with a limit diagnostic within seconds: a built-in that
scans, copies or builds values without charging its work would let the loop
run minutes past the deadline. The functions are found by walking the global
object inside the sandbox, so a built-in nobody listed is called too.

The compiles run in child processes, one case after another, each under a
hang guard: a runaway case is reported and its child replaced."""
import json
import os
import queue
import subprocess
import sys
import threading

import pytest

from tarnel_engine import _tarnel as t

# Every function reachable from the global object through own properties
# (values and accessors) and prototypes, and from the iterators that
# built-ins return, in the order a breadth-first walk first meets them.
# The walk's roots: the global object, and the iterators that built-ins
# return (their prototypes are reachable from no global).
ROOTS = r"""
const apply = Reflect.apply;
const ROOTS = [globalThis, Object.getPrototypeOf([][Symbol.iterator]()),
  Object.getPrototypeOf(""[Symbol.iterator]()), Object.getPrototypeOf(new Map()[Symbol.iterator]()),
  Object.getPrototypeOf(new Set()[Symbol.iterator]()), Object.getPrototypeOf(/a/[Symbol.matchAll]("")),
  Object.getPrototypeOf([].values().map(Boolean)), Object.getPrototypeOf(function* () {})];
"""
# Every function reachable from the roots through own properties (values
# and accessors) and prototypes, in the order a breadth-first walk first
# meets them, with the route to it: the root's index, then steps ["v", key],
# ["g", key] or ["s", key] (an accessor's getter or setter) and ["p"] (the
# prototype). A symbol key is written as "@@" and its description.
WALK = ROOTS + r"""
function builtins() {
  const seen = new Set(), out = [], todo = ROOTS.map((o, i) => [o, [i]]);
  const name = (k) => typeof k === "symbol" ? "@@" + k.description : k;
  for (let i = 0; i < todo.length; i++) {
    const [o, route] = todo[i];
    if (seen.has(o)) continue;
    seen.add(o);
    if (typeof o === "function" && o !== Math.random) out.push(route);
    for (const key of Reflect.ownKeys(o)) {
      const d = Reflect.getOwnPropertyDescriptor(o, key);
      for (const [v, step] of [[d.value, "v"], [d.get, "g"], [d.set, "s"]])
        if (v !== null && (typeof v === "object" || typeof v === "function")) todo.push([v, [...route, [step, name(key)]]]);
    }
    const p = Object.getPrototypeOf(o);
    if (p !== null) todo.push([p, [...route, ["p"]]]);
  }
  return out;
}
"""
# Follows a route from the walk.
RESOLVE = ROOTS + r"""
function resolve(route) {
  let o = ROOTS[route[0]];
  for (const [step, name] of route.slice(1)) {
    if (step === "p") { o = Object.getPrototypeOf(o); continue; }
    const key = name.startsWith("@@") ? Reflect.ownKeys(o).find((k) => typeof k === "symbol" && "@@" + k.description === name) : name;
    const d = Reflect.getOwnPropertyDescriptor(o, key);
    o = step === "v" ? d.value : step === "g" ? d.get : d.set;
  }
  return o;
}
"""
ROOT_NAMES = ["globalThis", "%ArrayIterator%", "%StringIterator%", "%MapIterator%", "%SetIterator%",
              "%RegExpStringIterator%", "%IteratorHelper%", "%GeneratorFunction.prototype%"]


def route_name(route):
    out = ROOT_NAMES[route[0]]
    for step in route[1:]:
        out += ".__proto__" if step[0] == "p" else "." + step[1] + {"v": "", "g": "@get", "s": "@set"}[step[0]]
    return out

# Large values of each kind a built-in may scan, copy or parse, each made
# with a small share of the operation limit.
KINDS = {
    "spaces": '" ".repeat(1 << 22)',
    "array": 'JSON.parse("[" + "0,\\" \\",".repeat(1 << 17) + "0]")',
    "wide spaces": '"\\u3000".repeat(1 << 21)',
    "digits": '"1".repeat(1 << 21)',
    "object": 'Object.fromEntries(" ".repeat(1 << 14).split("").entries())',
    "bigint": '(1n << 1000000n) - 1n',
    "regexp": 'new RegExp(" ".repeat(1 << 16) + "b", "g")',
    "map": 'new Map(" ".repeat(1 << 14).split("").entries())',
    "set": 'new Set(" ".repeat(1 << 14).split("").keys())',
}
# Every built-in meets a long string and a long array (most convert their
# arguments to one or the other); the kinds of its own family as well.
FAMILIES = [
    (("String", "parse", "Number", "escape", "URI", "eval", "Function", "Symbol", "RegExp", "JSON", "BigInt",
      "%StringIterator%", "Error"), ["wide spaces", "digits"]),
    (("Object", "Reflect", "JSON", "__proto__.", "Array.from", "Iterator"), ["object"]),
    (("BigInt", "Number", "Math"), ["bigint"]),
    (("RegExp", "match", "replace", "search", "split"), ["regexp"]),
    (("Map", "Set", "Iterator", "groupBy"), ["map", "set"]),
]


def kinds_for(name):
    kinds = ["spaces", "array"]
    for words, extra in FAMILIES:
        if any(w in name for w in words):
            kinds += [k for k in extra if k not in kinds]
    return kinds


# The value in each place, beside small values: as the receiver (of a
# method), with a search that fails and a cheap native callback; as the
# first or second argument. The two are separate cases: a value converted
# to a string or number as an argument (an array joined, one tick per
# element) uses up the limit quickly and would hide a method's own scan.
CALLS = {
    "receiver": '[[V, []], [V, ["b"]], [V, [Boolean]], [V, [0, 1]]]',
    "argument": '[[V, [V]], [undefined, [V]], [undefined, [V, V]], [V, ["b", V]], ["a", [V]], [undefined, [V, Boolean]]]',
}
LOOP = r"""
const f = resolve(ROUTE);
const V = VALUE;
const calls = CALLS;
for (;;) for (const [self, args] of calls) try { apply(f, self, args); } catch {}
"""


def is_method(name):
    return ".prototype." in name or name.startswith("%") or "__proto__" in name


def cases_for(route):
    name = route_name(route)
    places = ["receiver", "argument"] if is_method(name) else ["argument"]
    return [(f"{name} on {kind} as {place}", RESOLVE + LOOP.replace("ROUTE", json.dumps(route))
             .replace("VALUE", KINDS[kind]).replace("CALLS", CALLS[place]))
            for kind in kinds_for(name) for place in places]


def builtin_routes():
    """The walk's routes, read from the error the walking source throws."""
    source = WALK + "throw new Error(JSON.stringify(builtins()));"
    try:
        t.ProgramCompiler(t.ProgramRegistryBuilder().build()).compile(t.ProgramSource.from_javascript("w.js", source))
    except RuntimeError as e:
        line = str(e).split("\n")[1]
        return json.loads(line[line.index("Error: ") + len("Error: "):])
    raise AssertionError("the walk did not report its routes")


# A third of the shipped operation limit, so the walk takes less time; the
# shipped deadline. A charged case ends within a tenth of a second; one
# whose built-in escapes its charge runs on for tens of seconds, up to the
# deadline, at this limit as at the shipped one.
MAX_OPERATIONS, DEADLINE_MS = 300000, 60000
# Generous, for slow (sanitizer) builds.
GUARD_S = 10
WORKERS = 3

# Reads case sources (one JSON string a line) and prints each outcome.
CHILD = r"""
import json, sys
sys.path[:0] = json.loads(sys.argv[1])
import _tarnel_testhooks as hooks
for line in sys.stdin:
    text = json.loads(line)
    print(hooks.compile_javascript_with_limits(text, int(sys.argv[2]), int(sys.argv[3])), flush=True)
"""


def feed(stdin, texts):
    try:
        with stdin:
            stdin.writelines(json.dumps(x) + "\n" for x in texts)
    except BrokenPipeError:
        pass  # the child was replaced after a runaway case


def run_cases(texts):
    """Outcome of each source, "timed out" for one past the guard."""
    outcomes = []
    while len(outcomes) < len(texts):
        rest = texts[len(outcomes):]
        child = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(sys.path), str(MAX_OPERATIONS),
                                  str(DEADLINE_MS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lines = queue.Queue()

        # Bound now: a replaced child's reader must not reach the next queue.
        def read(out=child.stdout, lines=lines):
            for line in out:
                lines.put(line.strip())
            lines.put(None)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        threading.Thread(target=feed, args=(child.stdin, rest), daemon=True).start()
        try:
            for _ in rest:
                line = lines.get(timeout=GUARD_S)
                if line is None:
                    outcomes.append(f"exit {child.wait()}")
                    break
                outcomes.append(line)
        except queue.Empty:
            outcomes.append("timed out")
        finally:
            child.kill()
            child.wait()
    return outcomes


LIMITS = {"program.limit.operations", "program.limit.memory", "program.limit.stack"}


@pytest.fixture(scope="module")
def walk():
    routes = builtin_routes()
    cases = [case for route in routes for case in cases_for(route)]
    shares = [cases[w::WORKERS] for w in range(WORKERS)]
    results = {}
    threads = [threading.Thread(target=lambda s=s: results.update(zip([n for n, _ in s],
                                                                      run_cases([x for _, x in s]))))
               for s in shares]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return [route_name(r) for r in routes], results


@pytest.mark.timeout(900)
def test_every_builtin_loop_ends_with_a_limit(walk):
    paths, results = walk
    # The walk reaches the built-ins of every standard global object.
    for path in ["globalThis.String.prototype.trimEnd", "globalThis.Array.prototype.reverse", "globalThis.JSON.parse",
                 "globalThis.Number", "globalThis.RegExp.prototype.@@Symbol.replace", "globalThis.BigInt.asUintN",
                 "%ArrayIterator%.next", "globalThis.Map.prototype.forEach"]:
        assert path in paths
    escaped = {name: outcome for name, outcome in results.items() if outcome not in LIMITS}
    assert escaped == {}
