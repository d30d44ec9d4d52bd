// One compile's QuickJS sandbox: a fresh runtime and a raw context with only
// the deterministic intrinsics, bounded heap, stack, ticks and time, and a
// module loader that knows "tarnel" alone. Every failure ends in exactly one
// diagnostic; the runtime is torn down before the compile returns.
#include <pthread.h>
#include <quickjs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "javascript.hpp"
#include "tarnel/support/bounded_wait.hpp"
#include "tarnel/support/json_text.hpp"
#include "tarnel/support/shutdown.hpp"

namespace tarnel::program::detail {

namespace {

// QuickJS polls the interrupt handler once per this many ticks.
constexpr std::int64_t kTicksPerPoll = 10000;

enum class Stop { None, Operations, Deadline };

struct Sandbox {
  Sandbox(const ProgramSource& s, const ProgramCompilerConfig& c)
      : source(s),
        config(c),
        deadline(std::chrono::steady_clock::now() + support::bounded_wait_ms(c.deadline_ms)),
        max_polls(c.max_operations / kTicksPerPoll) {}

  const ProgramSource& source;
  const ProgramCompilerConfig& config;
  std::chrono::steady_clock::time_point deadline;
  std::int64_t polls = 0;
  std::int64_t max_polls;
  Stop stop = Stop::None;
  bool randomness_used = false;
  std::optional<std::string> refused_import;
  JSValue exports = JS_UNDEFINED;
  JSValue lookup = JS_UNDEFINED;

  Diagnostic diagnostic(std::string code, std::string location, std::string message, json witness = nullptr) const {
    return Diagnostic{std::move(code), std::move(location), std::move(message), std::move(witness)};
  }
  std::string at_start() const { return source.source_id() + ":1:1"; }
};

struct RuntimeDeleter {
  void operator()(JSRuntime* rt) const { JS_FreeRuntime(rt); }
};
struct ContextDeleter {
  void operator()(JSContext* ctx) const { JS_FreeContext(ctx); }
};

int on_interrupt(JSRuntime*, void* opaque) {
  auto* s = static_cast<Sandbox*>(opaque);
  ++s->polls;
  if (s->polls > s->max_polls) s->stop = Stop::Operations;
  else if (std::chrono::steady_clock::now() > s->deadline) s->stop = Stop::Deadline;
  return s->stop == Stop::None ? 0 : 1;
}

JSValue refuse_random(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  static_cast<Sandbox*>(JS_GetContextOpaque(ctx))->randomness_used = true;
  JSValue error = JS_NewError(ctx);
  JS_DefinePropertyValueStr(ctx, error, "message",
                            JS_NewString(ctx, "Math.random is not available in the deterministic profile"),
                            JS_PROP_CONFIGURABLE | JS_PROP_WRITABLE);
  // Uncatchable: a program cannot swallow the refusal and carry on.
  JS_SetUncatchableError(ctx, error);
  return JS_Throw(ctx, error);
}

int init_tarnel_module(JSContext* ctx, JSModuleDef* m) {
  auto* s = static_cast<Sandbox*>(JS_GetContextOpaque(ctx));
  for (const auto& name : vocabulary_export_names()) {
    // Looking a name up can be stopped by the limits, like any lookup.
    JSValue value = JS_GetPropertyStr(ctx, s->exports, name.c_str());
    if (JS_IsException(value) || JS_SetModuleExport(ctx, m, name.c_str(), value) < 0) return -1;
  }
  return 0;
}

JSModuleDef* load_module(JSContext* ctx, const char* name, void*) {
  auto* s = static_cast<Sandbox*>(JS_GetContextOpaque(ctx));
  if (std::strcmp(name, "tarnel") != 0) {
    if (!s->refused_import) s->refused_import = name;
    JS_ThrowReferenceError(ctx, "module '%s' is not available; only \"tarnel\" can be imported", name);
    return nullptr;
  }
  JSModuleDef* m = JS_NewCModule(ctx, "tarnel", init_tarnel_module);
  if (!m) return nullptr;
  for (const auto& export_name : vocabulary_export_names()) JS_AddModuleExport(ctx, m, export_name.c_str());
  return m;
}

std::string to_text(JSContext* ctx, JSValueConst value) {
  const char* text = JS_ToCString(ctx, value);
  if (!text) return {};
  std::string out(text);
  JS_FreeCString(ctx, text);
  return out;
}

std::string property_text(JSContext* ctx, JSValueConst object, const char* name) {
  JSValue v = JS_GetPropertyStr(ctx, object, name);
  std::string out = JS_IsUndefined(v) || JS_IsException(v) ? std::string() : to_text(ctx, v);
  JS_FreeValue(ctx, v);
  return out;
}

// "<source_id>:<line>:<col>" from the first stack frame in the source.
std::string location_of(const Sandbox& s, const std::string& stack) {
  const std::string prefix = s.source.source_id() + ":";
  for (auto pos = stack.find(prefix); pos != std::string::npos; pos = stack.find(prefix, pos + 1)) {
    auto end = pos + prefix.size();
    auto digits = [&](std::size_t from) {
      std::size_t i = from;
      while (i < stack.size() && stack[i] >= '0' && stack[i] <= '9') ++i;
      return i;
    };
    const auto line_end = digits(end);
    if (line_end == end || line_end >= stack.size() || stack[line_end] != ':') continue;
    const auto col_end = digits(line_end + 1);
    if (col_end == line_end + 1) continue;
    return stack.substr(pos, col_end - pos);
  }
  return s.at_start();
}

Diagnostic limit(const Sandbox& s, const char* which, const char* what, std::int64_t value) {
  return s.diagnostic(std::string("program.limit.") + which, s.at_start(),
                      std::string("the program exceeded its ") + what + " limit", json{{"limit", value}});
}

Diagnostic import_refused(const Sandbox& s, const std::string& where) {
  return s.diagnostic("program.import", where, "only \"tarnel\" can be imported, not \"" + *s.refused_import + "\"",
                      *s.refused_import);
}

// Classifies the pending exception; `compiling` marks a failure before any
// code ran (a syntax error).
Diagnostic failure(JSContext* ctx, Sandbox& s, bool compiling) {
  // Reading the error may run the program's getters: they get a small
  // budget of their own, never an unbounded one.
  const Stop stopped = s.stop;
  s.stop = Stop::None;
  s.polls = 0;
  s.max_polls = 10;
  s.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  JS_SetMemoryLimit(JS_GetRuntime(ctx), static_cast<size_t>(s.config.max_memory_bytes) + (8u << 20));
  JSValue error = JS_GetException(ctx);
  const bool no_error_value = JS_IsNull(error) || JS_IsUndefined(error);
  const std::string name = JS_IsObject(error) ? property_text(ctx, error, "name") : std::string();
  const std::string message = JS_IsObject(error) ? property_text(ctx, error, "message") : to_text(ctx, error);
  const std::string stack = JS_IsObject(error) ? property_text(ctx, error, "stack") : std::string();
  JS_FreeValue(ctx, error);
  JS_FreeValue(ctx, JS_GetException(ctx));
  s.stop = stopped;
  const std::string where = location_of(s, stack);
  if (s.refused_import) return import_refused(s, where);
  if (s.randomness_used)
    return s.diagnostic("program.nondeterministic", where, "Math.random is not available in the deterministic profile");
  if (s.stop == Stop::Operations) return limit(s, "operations", "operation", s.config.max_operations);
  if (s.stop == Stop::Deadline) return limit(s, "deadline", "deadline", s.config.deadline_ms);
  // Strings past the engine's maximum length are memory bombs by another name.
  if (message == "out of memory" || message == "string too long" || (no_error_value && !compiling))
    return limit(s, "memory", "memory", s.config.max_memory_bytes);
  if (message == "Maximum call stack size exceeded" || message.rfind("stack overflow", 0) == 0)
    return limit(s, "stack", "stack", s.config.max_stack_bytes);
  if (compiling && name == "SyntaxError") return s.diagnostic("program.syntax", where, message);
  // Linking a module reports a missing export as a SyntaxError.
  if (name == "SyntaxError" && message.rfind("Could not find export", 0) == 0)
    return s.diagnostic("program.import", where, message);
  return s.diagnostic("program.runtime_error", where, (name.empty() ? "Error" : name) + ": " + message);
}

void install_intrinsics(JSContext* ctx) {
  JS_AddIntrinsicBaseObjects(ctx);
  JS_AddIntrinsicEval(ctx);
  JS_AddIntrinsicRegExpCompiler(ctx);
  JS_AddIntrinsicRegExp(ctx);
  JS_AddIntrinsicJSON(ctx);
  JS_AddIntrinsicMapSet(ctx);
  JS_AddIntrinsicPromise(ctx);
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue math = JS_GetPropertyStr(ctx, global, "Math");
  JS_SetPropertyStr(ctx, math, "random", JS_NewCFunction(ctx, refuse_random, "random", 0));
  JS_FreeValue(ctx, math);
  JS_FreeValue(ctx, global);
}

// Evaluates the vocabulary script; leaves its exports and lookup in `s`.
void install_vocabulary(JSContext* ctx, Sandbox& s) {
  const std::string script = vocabulary_script();
  JSValue made = JS_Eval(ctx, script.c_str(), script.size(), "<tarnel>", JS_EVAL_TYPE_GLOBAL);
  if (JS_IsException(made)) {
    // On a thread with little stack left, or under a tiny heap limit, the
    // module itself hits the sandbox's limits: that is the program's limit
    // diagnostic, not a broken module.
    Diagnostic d = failure(ctx, s, false);
    if (d.code.rfind("program.limit.", 0) == 0) throw ProgramCompileError({std::move(d)});
    throw std::logic_error("the tarnel module failed to initialise: " + d.message);
  }
  s.exports = JS_GetPropertyStr(ctx, made, "exports");
  s.lookup = JS_GetPropertyStr(ctx, made, "lookup");
  JS_FreeValue(ctx, made);
}

// Drains the job queue; false when a job threw.
bool drain_jobs(JSRuntime* rt) {
  JSContext* job_ctx = nullptr;
  for (;;) {
    const int r = JS_ExecutePendingJob(rt, &job_ctx);
    if (r == 0) return true;
    if (r < 0) return false;
  }
}

json document_text(JSContext* ctx, Sandbox& s, JSModuleDef* module) {
  JSValue ns = JS_GetModuleNamespace(ctx, module);
  JSValue exported = JS_GetPropertyStr(ctx, ns, "default");
  JS_FreeValue(ctx, ns);
  if (JS_IsException(exported)) throw ProgramCompileError({failure(ctx, s, false)});
  if (JS_IsUndefined(exported))
    throw ProgramCompileError({s.diagnostic("program.export", s.at_start(), "the module has no default export")});
  JSValue text = JS_Call(ctx, s.lookup, JS_UNDEFINED, 1, &exported);
  JS_FreeValue(ctx, exported);
  if (JS_IsException(text)) throw ProgramCompileError({failure(ctx, s, false)});
  if (!JS_IsString(text)) {
    JS_FreeValue(ctx, text);
    throw ProgramCompileError(
        {s.diagnostic("program.export", s.at_start(), "the default export is not an object that program() returned")});
  }
  std::string doc = to_text(ctx, text);
  JS_FreeValue(ctx, text);
  if (static_cast<std::int64_t>(doc.size()) > s.config.max_text_bytes)
    throw ProgramCompileError({limit(s, "size", "document size", s.config.max_text_bytes)});
  try {
    return support::parse_json(doc, {static_cast<std::size_t>(s.config.max_text_bytes), 128});
  } catch (const support::JsonError& e) {
    throw ProgramCompileError({s.diagnostic("program.document", s.source.source_id() + ":$", e.what())});
  }
}

json evaluate(JSContext* ctx, Sandbox& s) {
  const auto& text = s.source.text();
  JSValue compiled = JS_Eval(ctx, text.c_str(), text.size(), s.source.source_id().c_str(),
                             JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(compiled)) throw ProgramCompileError({failure(ctx, s, true)});
  auto* module = static_cast<JSModuleDef*>(JS_VALUE_GET_PTR(compiled));
  JSValue promise = JS_EvalFunction(ctx, compiled);
  if (JS_IsException(promise)) throw ProgramCompileError({failure(ctx, s, false)});
  const bool drained = drain_jobs(JS_GetRuntime(ctx));
  const auto state = JS_PromiseState(ctx, promise);
  // An uncatchable error (a limit, Math.random) before a top-level await
  // leaves the module's promise pending with the error still set: that
  // error is the outcome, not a module that never settles.
  if (drained && state == JS_PROMISE_PENDING && JS_HasException(ctx)) {
    JS_FreeValue(ctx, promise);
    throw ProgramCompileError({failure(ctx, s, false)});
  }
  if (!drained || state == JS_PROMISE_REJECTED) {
    if (drained) JS_Throw(ctx, JS_PromiseResult(ctx, promise));
    JS_FreeValue(ctx, promise);
    throw ProgramCompileError({failure(ctx, s, false)});
  }
  JS_FreeValue(ctx, promise);
  // A refused dynamic import counts even when the program caught it.
  if (s.refused_import) throw ProgramCompileError({import_refused(s, s.at_start())});
  if (state != JS_PROMISE_FULFILLED && state != JS_PROMISE_NOT_A_PROMISE)
    throw ProgramCompileError(
        {s.diagnostic("program.export", s.at_start(), "the module's evaluation never settled")});
  return document_text(ctx, s, module);
}

// The interpreter's stack limit, never more than the calling thread has left:
// a Python thread may have been started with a small stack, and overrunning
// it would crash the process instead of failing the compile.
std::size_t stack_limit(std::int64_t configured) {
  constexpr std::size_t kReserve = 128u << 10;  // for the engine's own frames after a refusal
  auto limit = static_cast<std::size_t>(configured);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return limit;
  void* base = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0) {
    const char marker = 0;
    const auto here = reinterpret_cast<std::uintptr_t>(&marker);
    const auto low = reinterpret_cast<std::uintptr_t>(base);
    const std::size_t left = here > low ? here - low : 0;
    limit = std::min(limit, left > 2 * kReserve ? left - kReserve : left / 2);
  }
  pthread_attr_destroy(&attr);
  return limit;
}

}  // namespace

json run_javascript(const ProgramSource& source, const ProgramCompilerConfig& config) {
  Sandbox s(source, config);
  if (static_cast<std::int64_t>(source.text().size()) > config.max_text_bytes)
    throw ProgramCompileError({limit(s, "size", "source size", config.max_text_bytes)});
  // The JavaScript phase touches no Python object: other Python threads run
  // while it does.
  support::blocking_region unlocked;
  std::unique_ptr<JSRuntime, RuntimeDeleter> rt(JS_NewRuntime());
  if (!rt) throw std::bad_alloc();
  JS_SetMemoryLimit(rt.get(), static_cast<size_t>(config.max_memory_bytes));
  JS_SetMaxStackSize(rt.get(), stack_limit(config.max_stack_bytes));
  JS_SetModuleLoaderFunc(rt.get(), nullptr, load_module, nullptr);
  std::unique_ptr<JSContext, ContextDeleter> ctx(JS_NewContextRaw(rt.get()));
  if (!ctx) throw std::bad_alloc();
  JS_SetContextOpaque(ctx.get(), &s);
  install_intrinsics(ctx.get());
  install_vocabulary(ctx.get(), s);
  // Limits on ticks and time start with the caller's code.
  JS_SetInterruptHandler(rt.get(), on_interrupt, &s);
  struct Release {
    JSContext* ctx;
    Sandbox& s;
    ~Release() {
      JS_FreeValue(ctx, s.exports);
      JS_FreeValue(ctx, s.lookup);
    }
  } release{ctx.get(), s};
  return evaluate(ctx.get(), s);
}

}  // namespace tarnel::program::detail
