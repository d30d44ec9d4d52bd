// The authoring vocabulary of the "tarnel" module. Each function checks its
// arguments (TypeError on a wrong type) and returns frozen plain data; the
// compiler re-checks the document they produce, so nothing here is trusted.
#include "javascript.hpp"

namespace tarnel::program::detail {

namespace {

// Shared helpers visible to every body; captured before user code runs, so a
// program that replaces JSON or Object later cannot change them.
constexpr const char* kPrelude = R"JS(
"use strict";
const apply = Reflect.apply, freeze = Object.freeze, create = Object.create, isArray = Array.isArray, stringify = JSON.stringify, parseJson = JSON.parse;
const START = "__start__", END = "__end__";
const mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapHas = Map.prototype.has;
// Bookkeeping the program cannot reach or spoof, even by replacing Map's methods.
class Registry {
  constructor() { this.map = new Map(); }
  get(k) { return apply(mapGet, this.map, [k]); }
  set(k, v) { apply(mapSet, this.map, [k, v]); }
  has(k) { return apply(mapHas, this.map, [k]); }
}
freeze(Registry.prototype);
const builders = new Registry(), issuedOps = new Registry(), issuedPrograms = new Registry();
// Name-keyed tables have no prototype, so a channel or node called
// "__proto__" is an entry like any other, not the table's prototype.
function table() { return create(null); }
const refPattern = /^\$[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*|\[[0-9]+\])*$/;
function text(v, what) {
  if (typeof v !== "string" || v === "") throw new TypeError(what + " must be a non-empty string");
  return v;
}
function record(v, what) {
  if (v === undefined) return {};
  if (v === null || typeof v !== "object" || isArray(v)) throw new TypeError(what + " must be an object");
  return v;
}
function data(v, what) {
  const s = stringify(v);
  if (s === undefined) throw new TypeError(what + " must be JSON data");
  return parseJson(s);
}
function nodeNames(v, what) {
  if (typeof v === "string") return text(v, what);
  if (!isArray(v) || v.length < 2) throw new TypeError(what + " must be a node name or an array of two or more");
  return v.map((n) => text(n, what));
}
function opList(v, what) {
  if (!isArray(v)) throw new TypeError(what + " must be an array of operations");
  return v.map((op) => {
    if (!issuedOps.has(op)) throw new TypeError(what + " must hold operations made by the tarnel module");
    return op;
  });
}
function issue(op) { freeze(op); issuedOps.set(op, true); return op; }
function coreName(v) {
  if (builders.has(v)) return builders.get(v).name;
  return text(v, "core");
}
function definitionOf(s) {
  const d = { schema_version: 1, name: s.name, channels: s.channels, nodes: s.nodes, edges: s.edges };
  if (s.conditional_edges.length) d.conditional_edges = s.conditional_edges;
  if (s.interrupt_before.length) d.interrupt_before = s.interrupt_before;
  if (s.interrupt_after.length) d.interrupt_after = s.interrupt_after;
  if (s.retry_policy !== undefined) d.retry_policy = s.retry_policy;
  return d;
}
const builderProto = {};
)JS";

}  // namespace

// Each entry is a name, its parameter list and a JavaScript body that can use the prelude's
// helpers. Every entry becomes a property of the module's exports. program() returns a frozen
// token. The real document is a JSON string stored in issuedPrograms under that token, so only the
// exact object program() returned can be looked up. When main is omitted there must be exactly one
// core; the default main runs that core on $input as "result" and outputs $result.
const std::vector<VocabularyEntry>& vocabulary_functions() {
  static const std::vector<VocabularyEntry> table{
      {"graph", {"name"}, R"JS(
  const b = create(builderProto);
  builders.set(b, { name: text(name, "graph name"), channels: table(), nodes: table(), edges: [], conditional_edges: [],
                    interrupt_before: [], interrupt_after: [], retry_policy: undefined });
  return freeze(b);)JS"},
      {"ref", {"path"}, R"JS(
  if (typeof path !== "string" || !refPattern.test(path))
    throw new TypeError("ref path must be $input or $<name>, then .key or [index] steps");
  return freeze({ $ref: path });)JS"},
      {"runCore", {"core", "options"}, R"JS(
  const o = record(options, "runCore options");
  const op = { op: "runCore", core: coreName(core), input: o.input === undefined ? { $ref: "$input" } : data(o.input, "input") };
  if (o.as !== undefined) op.as = text(o.as, "as");
  return issue(op);)JS"},
      {"awaitInput", {"as", "options"}, R"JS(
  const o = record(options, "awaitInput options");
  const op = { op: "awaitInput", as: text(as, "as") };
  if (o.schema !== undefined) op.schema = data(record(o.schema, "schema"), "schema");
  if (o.ttlMs !== undefined) {
    if (!Number.isInteger(o.ttlMs) || o.ttlMs <= 0) throw new TypeError("ttlMs must be a positive integer");
    op.ttl_ms = o.ttlMs;
  }
  if (o.payload !== undefined) op.payload = data(o.payload, "payload");
  return issue(op);)JS"},
      {"when", {"expr", "ops", "elseOps"}, R"JS(
  const op = { op: "when", expr: data(expr, "expr"), then: opList(ops, "ops") };
  if (elseOps !== undefined) op.else = opList(elseOps, "elseOps");
  return issue(op);)JS"},
      {"output", {"expr"}, R"JS(
  return issue({ op: "output", expr: data(expr, "expr") });)JS"},
      {"fail", {"code", "message"}, R"JS(
  if (typeof message !== "string") throw new TypeError("fail message must be a string");
  return issue({ op: "fail", code: text(code, "fail code"), message });)JS"},
      {"program", {"spec"}, R"JS(
  const s = record(spec, "program spec");
  if (!isArray(s.cores) || s.cores.length === 0) throw new TypeError("cores must be a non-empty array of graphs");
  const cores = s.cores.map((b) => {
    if (!builders.has(b)) throw new TypeError("cores must hold graphs made by graph()");
    const st = builders.get(b);
    return { name: st.name, definition: definitionOf(st) };
  });
  let main;
  if (s.main === undefined) {
    if (cores.length !== 1) throw new TypeError("main is required when there is more than one core");
    main = [{ op: "runCore", core: cores[0].name, input: { $ref: "$input" }, as: "result" },
            { op: "output", expr: { $ref: "$result" } }];
  } else {
    main = opList(s.main, "main");
  }
  const result = freeze({ program_schema_version: 1, cores: freeze(cores.map((c) => c.name)) });
  issuedPrograms.set(result, stringify({ program_schema_version: 1, cores, main }));
  return result;)JS"},
  };
  return table;
}

// Each method reads its graph's state through builders.get(this), a registry the program cannot
// reach, and returns this so calls can be chained. Assigning into a channel or node table replaces
// any earlier entry of the same name. The "...names" parameters become rest parameters.
const std::vector<VocabularyEntry>& vocabulary_builder_methods() {
  static const std::vector<VocabularyEntry> table{
      {"channel", {"name", "options"}, R"JS(
  const s = builders.get(this), o = record(options, "channel options"), c = {};
  if (o.reducer !== undefined) c.reducer = text(o.reducer, "reducer");
  if (o.default !== undefined) c.default = data(o.default, "default");
  s.channels[text(name, "channel name")] = c;
  return this;)JS"},
      {"node", {"name", "type", "config", "options"}, R"JS(
  const s = builders.get(this), o = record(options, "node options"), n = { type: text(type, "node type") };
  if (config !== undefined) n.config = data(record(config, "config"), "config");
  if (o.retryPolicy !== undefined) n.retry_policy = data(record(o.retryPolicy, "retryPolicy"), "retryPolicy");
  s.nodes[text(name, "node name")] = n;
  return this;)JS"},
      {"edge", {"from", "to"}, R"JS(
  builders.get(this).edges.push({ from: nodeNames(from, "edge from"), to: text(to, "edge to") });
  return this;)JS"},
      {"conditional", {"from", "condition", "routes", "params"}, R"JS(
  const r = data(record(routes, "routes"), "routes");
  for (const k in r) text(r[k], "route target");
  // A fresh copy of plain data: assigning to it defines keys, it never runs setters.
  const e = data(record(params, "params"), "params");
  e.from = text(from, "conditional from");
  e.condition = text(condition, "condition");
  e.routes = r;
  builders.get(this).conditional_edges.push(e);
  return this;)JS"},
      {"interruptBefore", {"...names"}, R"JS(
  const s = builders.get(this);
  for (const n of names) s.interrupt_before.push(text(n, "interrupt node"));
  return this;)JS"},
      {"interruptAfter", {"...names"}, R"JS(
  const s = builders.get(this);
  for (const n of names) s.interrupt_after.push(text(n, "interrupt node"));
  return this;)JS"},
      {"retryPolicy", {"policy"}, R"JS(
  builders.get(this).retry_policy = data(record(policy, "retry policy"), "retry policy");
  return this;)JS"},
  };
  return table;
}

// START and END come first, then every function name in table order. The module loader declares
// exactly these exports and reads each one from the exports object, so this list must match the
// keys that vocabulary_script defines.
std::vector<std::string> vocabulary_export_names() {
  std::vector<std::string> out{"START", "END"};
  for (const auto& f : vocabulary_functions()) out.push_back(f.name);
  return out;
}

namespace {

// Parameters are joined with ", " and pasted in as written. For example, edge with {"from", "to"}
// becomes "function edge(from, to) {<body>\n}". The newline keeps the closing brace off the last
// body line.
std::string function_text(const VocabularyEntry& e) {
  std::string params;
  for (const auto* p : e.params) params += (params.empty() ? "" : ", ") + std::string(p);
  return "function " + std::string(e.name) + "(" + params + ") {" + e.body + "\n}";
}

}  // namespace

// The whole script is one function expression that is called at once. The prelude's constants and
// registries are therefore locals of that closure, not globals the program could see. Evaluated as
// a global script, its value is the returned object holding exports and lookup.
std::string vocabulary_script() {
  std::string out = "(function () {";
  out += kPrelude;
  // Each method is defined and then replaced at once by a wrapper, all before builderProto is
  // frozen.
  for (const auto& m : vocabulary_builder_methods()) {
    // Builder methods only work on builders graph() made.
    out += "builderProto." + std::string(m.name) + " = " + function_text(m) + ";\n";
    // The wrapper keeps the original in a block-scoped impl and calls it through the prelude's
    // captured Reflect.apply. For example, builderProto.edge.call({}, "a", "b") throws a TypeError
    // saying edge must be called on a graph builder.
    out += "{ const impl = builderProto." + std::string(m.name) + "; builderProto." + m.name +
           " = function " + m.name + "(...a) { if (!builders.has(this)) throw new TypeError(\"" + m.name +
           " must be called on a graph builder\"); return apply(impl, this, a); }; }\n";
  }
  // Freezing comes after every method is installed, so the program can neither add methods to
  // builders nor replace them.
  out += "freeze(builderProto);\nconst exports = { START, END };\n";
  // Each exported function is defined inside the same closure, so its body sees builders,
  // issuedOps and issuedPrograms.
  for (const auto& f : vocabulary_functions()) out += "exports." + std::string(f.name) + " = " + function_text(f) + ";\n";
  // lookup returns the stored JSON string for a token program() issued, and undefined for any
  // other value.
  out += "return { exports: freeze(exports), lookup: (v) => issuedPrograms.get(v) };\n})()";
  return out;
}

}  // namespace tarnel::program::detail
