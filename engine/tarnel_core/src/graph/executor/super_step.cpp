// One super-step: every task of the step reads the channels as they were at
// its start; tasks with pending writes (a resumed interrupt) or a cached
// result do not run again; the rest run in turn or co-spawned on the engine
// pool, each with its retries.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <list>
#include <optional>
#include <variant>

#include "../join.hpp"
#include "run.hpp"
#include "tarnel/provider/backoff.hpp"
#include "tarnel/provider/provider_errors.hpp"
#include "tarnel/support/json_text.hpp"
#include "tarnel/support/shutdown.hpp"

namespace tarnel::graph {

NodeExecutionError::NodeExecutionError(std::string node, std::int32_t attempts, std::exception_ptr inner)
    : std::runtime_error("node '" + node + "' failed after " + std::to_string(attempts) + " attempts"),
      node_(std::move(node)),
      attempts_(attempts),
      inner_(std::move(inner)) {}

std::optional<RetryPolicy> GraphEngine::Impl::retry_for(const CompiledNode& n, const Settings& s) const {
  if (auto it = s.node_retry.find(n.name); it != s.node_retry.end()) return it->second;
  if (n.retry_policy) return n.retry_policy;
  if (s.runtime_retry) return s.runtime_retry;
  return graph.retry_policy;
}

// The cache key of a task of a cached node, or nothing when the task's
// inputs have no canonical form (NaN, invalid UTF-8): such a call runs.
std::optional<std::string> GraphEngine::Impl::cache_key(const CacheKeyPolicy& policy, const Task& task,
                                                        const GraphState& view, const json& step_values,
                                                        const RunContext& ctx, const std::string& execution_id) const {
  json state = json::object();
  state["channels"] = step_values;
  if (task.is_send) state["send"] = task.send_input;
  std::optional<json> extra;
  if (policy.extra) extra = policy.extra(view, ctx);
  NodeCacheKeyParts parts;
  parts.graph_identity = graph.identity;
  parts.node = task.def->name;
  parts.config = &task.def->config;
  parts.state = &state;
  parts.resume_value = ctx.resume_value ? &*ctx.resume_value : nullptr;
  parts.extra = extra ? &*extra : nullptr;
  if (policy.scope == CacheScope::Execution) parts.execution_id = execution_id;
  try {
    return node_cache_key(parts);
  } catch (const support::JsonError&) {
    return std::nullopt;
  }
}

namespace exec {

namespace {

using asio::awaitable;
using asio::use_awaitable;

awaitable<void> retry_wait(const RunShared& rs, std::chrono::milliseconds delay) {
  co_await wait_unless_cancelled(delay, rs.ctx.cancel_token);
  if (rs.ctx.cancel_token) rs.ctx.cancel_token->throw_if_cancelled("retry wait");
}

// The pause a server asked for when it refused a model call, found in the
// failure of the node that made the call or of a subgraph whose node did.
std::optional<std::int64_t> server_pause(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ProviderOutcomeError& e) {
    if (!e.outcome()) return std::nullopt;
    if (const auto* refused = std::get_if<osk::Failure>(&*e.outcome())) return refused->error.retry_after_ms;
  } catch (const NodeExecutionError& e) {
    if (e.inner()) return server_pause(e.inner());
  } catch (...) {
  }
  return std::nullopt;
}

// The pause before retry `retry_number` of a task that failed with
// `failure`: the policy's backoff, at least what the server asked when it
// refused a model call with a pause. None when the retry must not be made:
// that pause would end past the run's deadline or is longer than any retry
// waits, as for the provider's own retries.
std::optional<std::chrono::milliseconds> retry_delay(const RunShared& rs, const RetryPolicy& p, int retry_number,
                                                     const std::exception_ptr& failure) {
  Backoff backoff;
  backoff.initial = std::chrono::milliseconds(p.initial_delay_ms);
  backoff.multiplier = p.backoff_multiplier;
  backoff.max = std::chrono::milliseconds(p.max_delay_ms);
  backoff.jitter = Backoff::Jitter::Proportional;
  backoff.spread_pct = p.jitter_pct;
  const auto own = backoff_delay(backoff, static_cast<std::uint32_t>(retry_number));
  const auto asked = server_pause(failure);
  if (!asked) return own;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (rs.ctx.deadline)
    deadline = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(*rs.ctx.deadline)));
  return server_paced_delay(own, asked, deadline);
}

std::string what_of(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void emit_node_start(const RunShared& rs, const Task& task, std::int64_t step, int attempt) {
  if (!rs.wants(bit(StreamMode::EVENTS))) return;
  json d = json::object();
  d["step"] = step;
  d["task_id"] = rs.event_task_id(task.path);
  if (rs.sink->mode & bit(StreamMode::DEBUG)) {
    d["attempt"] = attempt;
    if (task.is_send) d["input"] = task.send_input;
  }
  rs.emit(GraphEvent::Type::NODE_START, task.def->name, std::move(d));
}

// Also in TOKENS mode: the failed attempt's tokens are not the answer, and
// a consumer of tokens alone learns it here.
void emit_attempt_failed(const RunShared& rs, const Task& task, std::int64_t step, const std::exception_ptr& failure,
                         int attempt, bool will_retry) {
  if (!rs.wants(bit(StreamMode::EVENTS) | bit(StreamMode::TOKENS))) return;
  json d = json::object();
  d["step"] = step;
  d["task_id"] = rs.event_task_id(task.path);
  d["error"] = what_of(failure);
  d["attempt"] = attempt;
  d["will_retry"] = will_retry;
  rs.emit(GraphEvent::Type::ERROR, task.def->name, std::move(d));
}

// Runs one task with its retries into `out`, a fresh outcome. Never throws:
// the outcome says how it ended (cancellation and the executor's own errors
// travel as Failed outcomes).
awaitable<void> run_task(const RunShared& rs, const RunContext& ctx, const Task& task, const GraphState& state,
                         std::int64_t step, std::optional<RetryPolicy> policy, TaskOutcome& out) {
  const int max_retries = policy ? std::max(0, policy->max_retries) : 0;
  const std::string stream_task_id = rs.task_prefix.empty() ? std::string() : rs.event_task_id(task.path);
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    bool retryable = true;
    try {
      if (rs.ctx.cancel_token) rs.ctx.cancel_token->throw_if_cancelled("task start");
      emit_node_start(rs, task, step, attempt);
      out.child = nullptr;
      NodeInput input{state, ctx, rs.sink ? &rs.node_sink : nullptr, task.path, stream_task_id, attempt,
                      task.is_send ? &task.send_input : nullptr, task.child ? &*task.child : nullptr, &out.child};
      out.result = co_await task.def->node->run(input);
      out.kind = TaskOutcome::Kind::Ok;
      co_return;
    } catch (const NodeInterrupt& e) {
      out.kind = TaskOutcome::Kind::Interrupted;
      out.interrupt_reason = e.reason();
      out.interrupt_value = e.value();
      out.interrupt_tool_call = e.tool_call();
      out.interrupt_tool_answers = e.tool_answers();
      co_return;
    } catch (const NonRetryableNodeError& e) {
      failure = e.inner() ? e.inner() : std::current_exception();
      retryable = false;
    } catch (const RunCancelled&) {
      failure = std::current_exception();
      retryable = false;
    } catch (const GraphRuntimeError&) {
      failure = std::current_exception();
      retryable = false;
    } catch (const HookBoundaryBlocked&) {
      failure = std::current_exception();
      retryable = false;
    } catch (const ContextBudgetBlocked&) {
      failure = std::current_exception();
      retryable = false;
    } catch (const SafePointReached&) {
      failure = std::current_exception();
      retryable = false;
    } catch (const support::InterpreterShutdown&) {
      failure = std::current_exception();
      retryable = false;
    } catch (const support::HostInterrupt&) {
      failure = std::current_exception();
      retryable = false;
      cancel_on_host_interrupt(failure, rs.ctx.cancel_token);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!retryable) {
      out.kind = TaskOutcome::Kind::Failed;
      out.error = failure;
      co_return;
    }
    std::optional<std::chrono::milliseconds> pause;
    if (attempt <= max_retries) pause = retry_delay(rs, *policy, attempt, failure);
    emit_attempt_failed(rs, task, step, failure, attempt, pause.has_value());
    if (!pause) {
      out.kind = TaskOutcome::Kind::Failed;
      out.error = std::make_exception_ptr(NodeExecutionError(task.def->name, attempt, failure));
      co_return;
    }
    failure = nullptr;
    try {
      co_await retry_wait(rs, *pause);
    } catch (...) {
      out.kind = TaskOutcome::Kind::Failed;
      out.error = std::current_exception();
      co_return;
    }
  }
}

}  // namespace

std::int64_t Run::begin_step(bool last_of_call) {
  last_of_call_ = last_of_call;
  const std::int64_t step = st_.last_step + 1;
  ctx_.step = static_cast<std::int32_t>(step);
  hooks_->step = step;
  for (std::size_t i = 0; i < st_.tasks.size(); ++i) write_pending_task_path(st_.tasks[i].path, step, i, st_.tasks[i].def->name);
  return step;
}

// The step's scratch lives in the run and keeps its capacity from step to
// step: a step of a graph without Sends or cached nodes allocates none.
void Run::plan_step() {
  StepScratch& s = scratch_;
  // Tasks read the channels in place: writes are applied only after every
  // task of the step has finished, so nothing changes them meanwhile.
  std::shared_ptr<const ChannelValues> snapshot(std::shared_ptr<void>(), &st_.channels);
  s.base.emplace(engine_.layout, snapshot, ctx_.provider_outcomes);
  s.overlays.clear();  // stable addresses; nothing allocated without Sends
  s.views.clear();
  for (const auto& t : st_.tasks) {
    if (!t.is_send) {
      s.views.push_back(&*s.base);
      continue;
    }
    s.overlays.emplace_back(engine_.layout, snapshot, ctx_.provider_outcomes, t.send_input);
    s.views.push_back(&s.overlays.back());
  }
  s.outs.clear();
  s.outs.resize(st_.tasks.size());
  s.to_run.clear();
  s.cache_keys.clear();
  std::vector<TaskOutcome>& outs = s.outs;
  const auto& views = s.views;
  if (answered_task_ && !unasked_ctx_) {
    unasked_ctx_.emplace(ctx_);
    unasked_ctx_->resume_value.reset();
    unasked_ctx_->tool_answers = nullptr;
  }
  std::optional<json> step_values;  // made once, when a cached node runs
  for (std::size_t i = 0; i < st_.tasks.size(); ++i) {
    if (!resumed_from_.empty()) {
      auto it = pending_.find(pending_task_id(resumed_from_, st_.tasks[i].path));
      if (it != pending_.end()) {
        outs[i].kind = TaskOutcome::Kind::Ok;
        outs[i].result = result_from_pending(it->second);
        continue;
      }
    }
    if (use_cache_) {
      auto policy = set_.cache_policies.find(st_.tasks[i].def->name);
      if (policy != set_.cache_policies.end()) {
        if (s.cache_keys.empty()) s.cache_keys.resize(st_.tasks.size());
        if (!step_values) step_values = engine_.values_json(st_.channels);
        auto& key = s.cache_keys[i];
        key = engine_.cache_key(policy->second, st_.tasks[i], *views[i], *step_values, task_ctx(i), execution_id_);
        if (key) {
          if (auto hit = engine_.node_cache.lookup(*key)) {
            outs[i].kind = TaskOutcome::Kind::Ok;
            outs[i].result = std::move(*hit);
            continue;
          }
        }
      }
    }
    s.to_run.push_back(i);
  }
}

// Tasks co-spawned on the engine pool; each writes its own outcome, and the
// outcomes stay in place until every task has finished.
awaitable<void> Run::run_on_pool(std::int64_t step) {
  StepScratch& s = scratch_;
  auto join = std::make_shared<Join>(s.to_run.size());
  pool_wait_ = join;
  for (std::size_t i : s.to_run) {
    TaskOutcome& out = s.outs[i];
    asio::co_spawn(set_.pool->executor(),
                   run_task(rs_, task_ctx(i), st_.tasks[i], *s.views[i], step, engine_.retry_for(*st_.tasks[i].def, set_),
                            out),
                   [join, &out, token = rs_.ctx.cancel_token](std::exception_ptr e) {
                     if (e) {
                       cancel_on_host_interrupt(e, token);
                       out = TaskOutcome{};
                       out.kind = TaskOutcome::Kind::Failed;
                       out.error = e;
                     }
                     join->done();
                   });
  }
  co_await join->wait();
  pool_wait_.reset();
}

awaitable<void> Run::run_task_at(std::size_t i, std::int64_t step) {
  return run_task(rs_, task_ctx(i), st_.tasks[i], *scratch_.views[i], step,
                  engine_.retry_for(*st_.tasks[i].def, set_), scratch_.outs[i]);
}

// Only completed results are cached: failures and interrupts run again.
void Run::end_step() {
  StepScratch& s = scratch_;
  if (s.cache_keys.empty()) return;
  for (std::size_t i : s.to_run)
    if (s.cache_keys[i] && s.outs[i].kind == TaskOutcome::Kind::Ok)
      engine_.node_cache.insert(*s.cache_keys[i], s.outs[i].result);
}

}  // namespace exec

}  // namespace tarnel::graph
