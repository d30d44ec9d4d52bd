// Executes a run's operations in order, one attempt at a time.
#include <chrono>
#include <condition_variable>
#include <limits>
#include <thread>

#include "runtime_impl.hpp"
#include "tarnel/checkpoint/checkpoint.hpp"
#include "tarnel/support/bounded_wait.hpp"
#include "tarnel/tools/tool.hpp"

namespace tarnel::program {

namespace {

using Clock = std::chrono::steady_clock;

// Cancels the attempt's token when the wall-time budget runs out, so even a
// node that never reaches a safe point is stopped at its next check.
class WallTimer {
 public:
  // Without a deadline no thread starts, so fired() stays false and the destructor has nothing to
  // join.
  WallTimer(std::shared_ptr<CancelToken> token, std::optional<Clock::time_point> deadline) {
    if (!deadline) return;
    // The lambda captures this, which is why the destructor must join the thread before the
    // members go away; the token is captured by value.
    thread_ = std::thread([this, token = std::move(token), at = *deadline] {
      std::unique_lock lock(mu_);
      // The predicate returns true when done_ was set before the deadline, meaning the attempt
      // ended in time and the token is left alone.
      if (cv_.wait_until(lock, at, [&] { return done_; })) return;
      fired_ = true;
      // The lock is released before cancelling, so cancel() never runs under mu_ and a caller of
      // fired() is not held up behind it.
      lock.unlock();
      token->cancel();
    });
  }
  // Setting done_ under the lock and notifying wakes a timer that is still waiting, so destruction
  // never blocks until the deadline.
  ~WallTimer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// Null, false, numeric zero and the empty string are false; every array and object is true, even
// an empty one.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v != json(0);
  if (v.is_string()) return !v.get<std::string>().empty();
  return true;
}

// The first character of path is skipped, and the text up to the first '.' or '[' names the
// binding. Example: "$x.a[1]" reads binding x, then key a, then element 1. Any missing binding,
// key or index yields null rather than an error.
json lookup(const json& bindings, const std::string& path) {
  std::size_t i = 1;
  auto end = path.find_first_of(".[", i);
  std::string name = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
  if (!bindings.contains(name)) return nullptr;
  const json* at = &bindings.at(name);
  while (end != std::string::npos) {
    if (path[end] == '.') {
      auto next = path.find_first_of(".[", end + 1);
      auto key = path.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
      if (!at->is_object() || !at->contains(key)) return nullptr;
      at = &at->at(key);
      end = next;
    } else {
      auto close = path.find(']', end);
      auto index = std::stoull(path.substr(end + 1, close - end - 1));
      if (!at->is_array() || index >= at->size()) return nullptr;
      at = &(*at)[index];
      end = path.find_first_of(".[", close + 1);
    }
  }
  return *at;
}

// Walks the expression tree and copies it. Only an object whose single key is a string "$ref" is
// replaced, by that path's value; for example {"a": {"$ref": "$x"}} becomes {"a": <value of x>},
// and other scalars are returned as they are.
json evaluate(const json& expr, const json& bindings) {
  if (expr.is_array()) {
    json out = json::array();
    for (const auto& e : expr) out.push_back(evaluate(e, bindings));
    return out;
  }
  if (!expr.is_object()) return expr;
  if (expr.size() == 1 && expr.contains("$ref") && expr.at("$ref").is_string())
    return lookup(bindings, expr.at("$ref").get<std::string>());
  json out = json::object();
  for (const auto& [k, v] : expr.items()) out[k] = evaluate(v, bindings);
  return out;
}

// A limit of 0 means unlimited and gives the largest value; otherwise the result is clamped at 0,
// so overspending never wraps around.
std::uint64_t remaining(std::uint64_t limit, std::uint64_t used) {
  if (limit == 0) return std::numeric_limits<std::uint64_t>::max();
  return used >= limit ? 0 : limit - used;
}

// One execution pass over a run, from execute until the run ends or is interrupted. c collects the
// result content that finish seals.
struct Attempt {
  ProgramRuntime::Impl& rt;
  RunRecord& run;
  RunShared& shared;
  std::optional<Clock::time_point> deadline;
  WallTimer& timer;
  Clock::time_point started = Clock::now();
  ResultContent c;
  bool time_charged = false;

  // Adds the attempt's wall time to the run's usage, once.
  void charge_wall_time() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // Both stopped and finish call this, and the flag makes sure the elapsed time is added only
    // once.
    if (time_charged) return;
    time_charged = true;
    run.usage.wall_time_ms += static_cast<std::uint64_t>(duration_cast<milliseconds>(Clock::now() - started).count());
  }

  ProgramResult finish(ProgramTerminalStatus status) {
    // shared.decide settles a race with a concurrent cancel. When it picks a different status,
    // this attempt's output, failure, interrupt and checkpoint are all dropped.
    if (const auto decided = shared.decide(status); decided != status) {
      // A cancel got in before this outcome: the run ends Cancelled.
      if (status == ProgramTerminalStatus::Interrupted && run.pending)
        run.pending->set_state(ProgramPendingState::Cancelled);
      status = decided;
      c.output = nullptr;
      c.failure.reset();
      c.interrupt.reset();
      c.checkpoint.reset();
    }
    charge_wall_time();
    // Operations run one at a time, so the peak is always 1.
    run.usage.peak_concurrency = 1;
    auto authority = run.accounts->authority_snapshot();
    run.usage.model_tokens = authority.charged;
    // The provider authority snapshot is attached only when something was reported, charged or
    // reserved.
    if (authority.has_report || authority.charged || authority.reserved) c.provider_budget_authority = std::move(authority);
    c.status = status;
    c.run_id = run.run_id;
    c.program_version_id = run.program.version.id();
    c.bundle_id = run.program.bundle->id();
    c.attempt = run.attempt;
    c.usage = run.usage;
    c.execution_trace = run.trace;
    const auto& l = run.limits;
    auto& r = c.remaining_budget;
    r.wall_time_ms = remaining(l.wall_time_ms, run.usage.wall_time_ms);
    r.model_tokens = remaining(l.model_tokens, run.usage.model_tokens);
    // Monetary units, dynamic compiles and total children are counted as unused, so each reports
    // its full limit, or the maximum when that limit is 0.
    r.monetary_microunits = remaining(l.monetary_microunits, 0);
    r.max_concurrency = l.max_concurrency == 0 ? std::numeric_limits<std::uint32_t>::max() : l.max_concurrency;
    r.max_program_operations = remaining(l.max_program_operations, run.usage.program_operations);
    r.max_core_steps = remaining(l.max_core_steps, run.usage.core_steps);
    r.max_dynamic_compiles = remaining(l.max_dynamic_compiles, 0);
    r.max_child_depth = l.max_child_depth == 0 ? std::numeric_limits<std::uint32_t>::max() : l.max_child_depth;
    r.max_total_children = remaining(l.max_total_children, 0);
    // An interrupted run stays open so that a later attempt can resume it.
    if (status != ProgramTerminalStatus::Interrupted) run.finished = true;
    return ProgramResult(std::move(c));
  }

  ProgramResult fail(ProgramTerminalStatus status, std::string code, std::string message, json witness = nullptr) {
    // The failure is tied to the current operation id, with no node name and zero attempts.
    c.failure = ProgramFailure{std::move(code), std::move(message), c.operation_id, "", 0, std::move(witness), {}, {}};
    return finish(status);
  }

  ProgramResult exhausted(const char* field, std::uint64_t limit, std::uint64_t used) {
    return fail(ProgramTerminalStatus::BudgetExhausted, "budget.exhausted", std::string("budget exhausted: ") + field,
                json{{"field", field}, {"limit", limit}, {"used", used}});
  }

  ProgramResult incompatible(const std::string& why) {
    return fail(ProgramTerminalStatus::CheckpointIncompatible, "checkpoint.incompatible", why);
  }

  // The checks come in a fixed order: an ambiguous effect comes first, then a timeout (timer fired
  // or deadline passed), then runtime shutdown, and otherwise a plain cancel.
  ProgramResult stopped(bool ambiguous) {
    if (ambiguous) return fail(ProgramTerminalStatus::AmbiguousEffect, "effect.ambiguous",
                               "the run stopped while a node with unmanaged effects was running");
    if (timer.fired() || (deadline && Clock::now() >= *deadline)) {
      charge_wall_time();  // the witness reports the time spent, past the limit when a node overran it
      return fail(ProgramTerminalStatus::TimedOut, "budget.exhausted", "wall time exhausted",
                  json{{"field", "wall_time_ms"}, {"limit", run.limits.wall_time_ms}, {"used", run.usage.wall_time_ms}});
    }
    if (support::host_finalizing()) return fail(ProgramTerminalStatus::Cancelled, "runtime.shutdown", "the program runtime shut down");
    return finish(ProgramTerminalStatus::Cancelled);
  }

  // Each wait gets a fresh id from Checkpoint::generate_id. The pending input is stored on the run
  // for the later answer, and the result carries the run's current checkpoint.
  void interrupt(std::string core_node, json value, json payload, json schema, std::optional<std::uint64_t> expires) {
    ProgramPendingInput pending(c.operation_id, graph::Checkpoint::generate_id(), ProgramPendingInputKind::Input,
                                ProgramPendingState::Awaiting, std::move(payload), std::move(schema), expires);
    run.pending = pending;
    c.interrupt = ProgramInterrupt{std::move(core_node), std::move(value), std::move(pending), std::nullopt};
    c.checkpoint = run.checkpoint;
  }

  // Runs (or resumes) a core; returns a result when the run ends here.
  std::optional<ProgramResult> run_core(const json& op, std::optional<json> resume_value);
  std::optional<ProgramResult> step(std::optional<json>& resume_value);
};

// Why the core checkpoint a run stopped at cannot be resumed by this
// generation of the core; empty when it can.
std::string checkpoint_mismatch(const CoreCheckpointIdentity& at, const std::string& generation_id,
                                graph::CheckpointStore& store) {
  // Checked in order: the core generation, the schema version recorded at the interrupt, whether
  // the store still holds that checkpoint for the same thread, and the stored schema version.
  if (at.core_generation_id != generation_id) return "the core's generation changed since its checkpoint";
  if (at.checkpoint_schema_version != graph::kCheckpointSchemaVersion) return "checkpoint schema version differs";
  const auto stored = store.load_by_id(at.checkpoint_id);
  if (!stored || stored->thread_id != at.core_thread_id) return "the core's checkpoint is gone";
  if (stored->schema_version != at.checkpoint_schema_version) return "checkpoint schema version differs";
  return {};
}

std::optional<ProgramResult> Attempt::run_core(const json& op, std::optional<json> resume_value) {
  const auto core_name = op.at("core").get<std::string>();
  const auto* core = run.program.bundle->core(core_name);
  auto& cache = rt.config.catalog->generation_cache();
  const auto generation_id = EngineGenerationCache::generation_id(*run.program.bundle, *core);
  // On a resume, run.checkpoint must be set, and compatibility is checked before any engine is
  // built.
  if (resume_value) {
    auto why = checkpoint_mismatch(*run.checkpoint, generation_id, *rt.config.checkpoint_store);
    if (!why.empty()) return incompatible(why);
  }
  graph::EngineConfig ec{graph::NodeContext{}, rt.config.checkpoint_store};
  ec.context.provider = rt.config.provider;
  auto engine = cache.engine(*run.program.bundle, *core, rt.config.catalog->registry(), ec);
  // A resumed core gets an empty input, since its state comes from the checkpoint. When "input" is
  // absent, a fresh run gets {"$ref": "$input"}, which evaluates to the $input binding.
  json input = resume_value ? json::object() : evaluate(op.value("input", json{{"$ref", "$input"}}), run.bindings);
  if (!input.is_null() && !input.is_object())
    return fail(ProgramTerminalStatus::Failed, "program.type_error", "a core's input must be an object or null");
  graph::RunConfig cfg;
  cfg.thread_id = run.run_id + "/" + core_name;
  cfg.input = input.is_null() ? json::object() : std::move(input);
  const auto steps_left = remaining(run.limits.max_core_steps, run.usage.core_steps);
  // With no step limit each core run gets 50 steps; otherwise it gets the steps the run has left,
  // capped at 2^30 to fit int32. Example: a limit of 100 with 40 used gives 60.
  cfg.max_steps = run.limits.max_core_steps == 0 ? 50 : static_cast<std::int32_t>(std::min<std::uint64_t>(steps_left, 1 << 30));
  cfg.cancel_token = shared.cancel;
  cfg.native_history_archive = rt.config.native_history_archive;
  cfg.usage = run.accounts;
  cfg.model_token_budget = run.limits.model_tokens;  // checked against the run's accounts, not this core's
  graph::RunMetadata md;
  if (deadline) md.deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
  md.run_id = run.run_id;
  md.trace_id = run.trace_id;
  md.owner_scope = run.owner_scope;
  // The state's step counter is read before and after the run to charge core_steps; -1 stands in
  // when the thread has no state yet.
  const auto before = engine->get_state(cfg.thread_id);
  const std::int64_t step_before = before ? before->value("step", -1) : -1;
  cache.forget(cfg.thread_id);  // each core run is judged on its own nodes
  graph::RunResult r;
  try {
    r = resume_value ? engine->resume_from(cfg, run.checkpoint->checkpoint_id, std::move(*resume_value), {}, md, {})
                     : engine->run(cfg, md);
  } catch (const RunCancelled&) {
    return stopped(cache.take_ambiguous(cfg.thread_id));
  } catch (const graph::NodeExecutionError& e) {
    // The engine's "node '<n>' failed after <k> attempts", then the node's own error.
    std::string message = e.what();
    if (e.inner()) message += ": " + describe_tool_error(e.inner());
    c.failure = ProgramFailure{"core.node_failed", std::move(message), c.operation_id, e.node_name(),
                               static_cast<std::uint32_t>(e.attempts()), nullptr, {}, e.inner()};
    return finish(ProgramTerminalStatus::Failed);
  } catch (const support::InterpreterShutdown&) {
    return fail(ProgramTerminalStatus::Cancelled, "runtime.shutdown", "the program runtime shut down");
  } catch (const std::exception& e) {
    return fail(ProgramTerminalStatus::Failed, "core.error", e.what());
  }
  const auto after = engine->get_state(cfg.thread_id);
  const std::int64_t step_after = after ? after->value("step", step_before) : step_before;
  // Only a positive change in the step counter is charged.
  if (step_after > step_before) run.usage.core_steps += static_cast<std::uint64_t>(step_after - step_before);
  const json marks = r.output.value("_tarnel", json::object());
  // The checkpoint identity is saved so that the resume can be validated. The interrupt value
  // serves as both value and payload, with an empty schema and no expiry.
  if (r.interrupted) {
    run.checkpoint = CoreCheckpointIdentity{core_name, generation_id, cfg.thread_id, r.checkpoint_id,
                                            graph::kCheckpointSchemaVersion};
    interrupt(r.interrupt_node, r.interrupt_value, r.interrupt_value, json::object(), std::nullopt);
    return finish(ProgramTerminalStatus::Interrupted);
  }
  // Hitting the step limit counts as budget exhaustion when the run sets max_core_steps, and as a
  // core failure against the default 50 steps when it does not.
  if (marks.value("max_steps_exhausted", false)) {
    if (run.limits.max_core_steps) return exhausted("max_core_steps", run.limits.max_core_steps, run.usage.core_steps);
    return fail(ProgramTerminalStatus::Failed, "core.step_limit", "core '" + core_name + "' reached its step limit");
  }
  // A safe-point stop after the deadline is treated as a timeout; otherwise it is reported as
  // model-token exhaustion, using the charged amount from the run's accounts.
  if (marks.value("safe_point", false)) {
    if (deadline && Clock::now() >= *deadline) return stopped(cache.take_ambiguous(cfg.thread_id));
    return exhausted("model_tokens", run.limits.model_tokens, run.accounts->authority_snapshot().charged);
  }
  json values = json::object();
  const json channels = r.output.value("channels", json::object());
  for (const auto& [name, channel] : channels.items()) values[name] = channel.value("value", json());
  // The binding maps each channel name to its value. Without "as", the core's output is discarded.
  if (op.contains("as")) run.bindings[op.at("as").get<std::string>()] = std::move(values);
  return std::nullopt;
}

std::optional<ProgramResult> Attempt::step(std::optional<json>& resume_value) {
  auto& frame = run.frames.back();
  // A finished frame is popped. When no frames remain, execute ends the run as Completed.
  if (frame.index >= frame.ops->size()) {
    run.frames.pop_back();
    return std::nullopt;
  }
  const json& op = (*frame.ops)[frame.index];
  const auto name = op.at("op").get<std::string>();
  const auto id = frame.prefix + std::to_string(frame.index);
  c.operation_id = id;
  // The operation at the current index is the one that interrupted. It takes the resume value
  // without the cancel, deadline and budget checks, and without being counted a second time.
  if (resume_value) {
    auto value = std::move(*resume_value);
    resume_value.reset();
    if (name == "awaitInput") {
      run.bindings[op.at("as").get<std::string>()] = std::move(value);
    } else if (auto ended = run_core(op, std::move(value))) {
      return ended;
    }
    ++run.frames.back().index;
    return std::nullopt;
  }
  if (shared.cancel->is_cancelled()) return stopped(false);
  if (deadline && Clock::now() >= *deadline) return stopped(false);
  // The count is checked before it is incremented. Example: with a limit of 3, the fourth
  // operation exhausts the budget, reporting 3 used.
  if (run.limits.max_program_operations && run.usage.program_operations >= run.limits.max_program_operations)
    return exhausted("max_program_operations", run.limits.max_program_operations, run.usage.program_operations);
  ++run.usage.program_operations;
  rt.emit(shared, "operation", id, std::nullopt);
  // Trace entries read "id:name", plus ":core" for runCore, for example "0:runCore:plan" for a
  // top-level core named plan.
  run.trace.push_back(id + ":" + name + (name == "runCore" ? ":" + op.at("core").get<std::string>() : ""));
  if (name == "runCore") {
    if (auto ended = run_core(op, std::nullopt)) return ended;
    ++run.frames.back().index;
  } else if (name == "awaitInput") {
    std::optional<std::uint64_t> expires;
    if (op.contains("ttl_ms")) {
      using namespace std::chrono;
      // The expiry is wall-clock epoch milliseconds, unlike the steady-clock deadline.
      expires = static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) +
                op.at("ttl_ms").get<std::uint64_t>();
    }
    json payload = evaluate(op.value("payload", json()), run.bindings);
    // An input wait leaves no core checkpoint on the run or the result.
    run.checkpoint.reset();
    interrupt("", payload, payload, op.value("schema", json::object()), expires);
    return finish(ProgramTerminalStatus::Interrupted);
  } else if (name == "when") {
    const bool yes = truthy(evaluate(op.at("expr"), run.bindings));
    // The index moves past the when before the branch frame is pushed, so execution continues
    // after the when once that frame is popped. Branch ids nest, as in "3.then.0".
    ++frame.index;
    const char* branch = yes ? "then" : "else";
    if (op.contains(branch)) run.frames.push_back(Frame{id + "." + branch + ".", &op.at(branch), 0});
  } else if (name == "output") {
    c.output = evaluate(op.at("expr"), run.bindings);
    return finish(ProgramTerminalStatus::Completed);
  } else {
    // Every other op name ends the run as Failed, using the op's own code and message.
    return fail(ProgramTerminalStatus::Failed, op.at("code").get<std::string>(), op.at("message").get<std::string>());
  }
  return std::nullopt;
}

}  // namespace

ProgramResult ProgramRuntime::Impl::execute(RunRecord& run, RunShared& shared, std::optional<json> resume_value) {
  std::optional<Clock::time_point> deadline;
  // The deadline covers only the wall time the run has left after earlier attempts.
  if (run.limits.wall_time_ms) {
    const auto left = remaining(run.limits.wall_time_ms, run.usage.wall_time_ms);
    deadline = Clock::now() + support::bounded_wait_ms(left);
  }
  std::optional<ProgramResult> result;
  {
    // The timer lives in this inner scope, so its thread is joined before the run is journaled.
    WallTimer timer(shared.cancel, deadline);
    Attempt attempt{*this, run, shared, deadline, timer, Clock::now(), {}};
    try {
      while (!result) {
        if (run.frames.empty()) result = attempt.finish(ProgramTerminalStatus::Completed);
        else result = attempt.step(resume_value);
      }
    } catch (const std::exception& e) {
      // Any exception that escapes the attempt ends the run as Failed with code runtime.error.
      result = attempt.fail(ProgramTerminalStatus::Failed, "runtime.error", e.what());
    }
  }
  const auto status = result->status();
  // Interrupted runs are journaled as "interrupted" and every other status as "ended"; the "ended"
  // event is emitted afterwards either way.
  journal(run, status == ProgramTerminalStatus::Interrupted ? "interrupted" : "ended", status, result->id());
  emit(shared, "ended", result->operation_id(), status);
  return std::move(*result);
}

}  // namespace tarnel::program
