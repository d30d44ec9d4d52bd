// Runs, handles and the runtime's lifetime. Each attempt is executed by
// execute() (executor.cpp) on the caller's thread (run) or on the pool.
#include <algorithm>
#include <array>
#include <stdexcept>

#include "runtime_impl.hpp"
#include "tarnel/checkpoint/checkpoint.hpp"
#include "tarnel/support/interruptible_wait.hpp"

namespace tarnel::program {

// Only the first call stores a result and later ones return without effect. Waiters are notified
// after the lock is released, so they can take `mu` at once to read `result`.
void RunShared::complete(ProgramResult r) {
  {
    std::lock_guard lock(mu);
    if (result) return;
    result.emplace(std::move(r));
  }
  cv.notify_all();
}

ProgramTerminalStatus RunShared::decide(ProgramTerminalStatus status) {
  std::lock_guard lock(mu);
  // A cancel recorded before the outcome turns any other status into Cancelled. For example,
  // Completed with `cancel_requested` set becomes Cancelled, while AmbiguousEffect stays as it is.
  if (cancel_requested && status != ProgramTerminalStatus::Cancelled &&
      status != ProgramTerminalStatus::AmbiguousEffect)
    status = ProgramTerminalStatus::Cancelled;
  decided = status;
  return status;
}

void CancelledRuns::add(const RunRecord& run) {
  Key key{run.owner_scope, run.run_id};
  if (!keys_.insert(key).second) return;
  order_.push_back(std::move(key));
  // Duplicate adds change nothing and do not move the key to the back. Once a new key brings the
  // deque to kRemembered + 1, the oldest key is dropped from both containers: the 4097th distinct
  // cancel forgets the first.
  if (order_.size() <= kRemembered) return;
  keys_.erase(order_.front());
  order_.pop_front();
}

bool CancelledRuns::contains(std::string_view owner_scope, std::string_view run_id) const {
  return keys_.count(Key{std::string(owner_scope), std::string(run_id)}) > 0;
}

// Built only from the attempt's identity, so it can stand in for an attempt that never ran or was
// cut off by shutdown.
ProgramResult shutdown_result(const RunShared& shared) {
  ResultContent c;
  c.status = ProgramTerminalStatus::Cancelled;
  c.run_id = shared.run_id;
  c.program_version_id = shared.version_id;
  c.attempt = shared.attempt;
  c.failure = ProgramFailure{"runtime.shutdown", "the program runtime shut down", "", "", 0, nullptr, {}, {}};
  return ProgramResult(std::move(c));
}

ProgramHandle::ProgramHandle(std::shared_ptr<RunShared> state) : state_(std::move(state)) {}
const std::string& ProgramHandle::run_id() const noexcept { return state_->run_id; }
const std::string& ProgramHandle::program_version_id() const noexcept { return state_->version_id; }
std::uint64_t ProgramHandle::attempt() const noexcept { return state_->attempt; }

// There are three cases. An attempt with no outcome yet is cancelled through its token. A decided
// but unsettled Interrupted attempt leaves a request for settle(). A settled Interrupted run is
// cancelled through the runtime's closure.
bool ProgramHandle::cancel() {
  std::function<bool()> cancel_record;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->result && !state_->decided) {
      // The attempt still runs: its outcome will be decided Cancelled.
      state_->cancel_requested = true;
      state_->cancel->cancel();
      return true;
    }
    // A stored result takes precedence over the decided status. Only Interrupted outcomes can
    // still be cancelled after the fact.
    const auto status = state_->result ? state_->result->status() : *state_->decided;
    if (status != ProgramTerminalStatus::Interrupted) return false;
    if (!state_->settled) {
      // Stopped Interrupted, but the run is not held for resume yet:
      // settling it ends it instead.
      state_->cancel_when_settled = true;
      return true;
    }
    // Copied under the handle's lock and called after it is released, because the closure locks
    // the runtime's `mu`. settle() takes those two locks in the opposite order.
    cancel_record = state_->cancel_interrupted;
  }
  // Outside the handle's lock: it takes the runtime's.
  return cancel_record && cancel_record();
}

ProgramResult ProgramHandle::wait() const {
  if (auto done = try_result()) return std::move(*done);
  // Entered before the handle's lock: leaving it may take the interpreter
  // lock, which must never be awaited while holding an engine mutex.
  // The host's interrupt cancels the attempt, as cancel() would; the wait
  // looks for it without the handle's lock.
  support::blocking_region region;
  // Evaluated by the condition variable while `mu` is held.
  auto done = [this] { return state_->result.has_value(); };
  support::wait_interruptibly(
      [&] {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, done);
      },
      [&](std::chrono::milliseconds slice) {
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, slice, done);
      },
      [this] { ProgramHandle(state_).cancel(); });
  // The wait returned only once `result` was set, so dereferencing it here is valid.
  std::lock_guard lock(state_->mu);
  return *state_->result;
}

std::optional<ProgramResult> ProgramHandle::try_result() const {
  std::lock_guard lock(state_->mu);
  return state_->result;
}

ProgramRuntime::ProgramRuntime(RuntimeConfig config) {
  // Zero is rejected here explicitly, before the general thread-count check.
  if (config.scheduler_threads == 0) throw std::invalid_argument("scheduler_threads must be positive");
  support::checked_thread_count(config.scheduler_threads, "scheduler_threads");
  if (!config.catalog || !config.checkpoint_store)
    throw std::invalid_argument("program runtime needs a catalog and a checkpoint store");
  impl_ = std::make_shared<Impl>();
  impl_->config = std::move(config);
  impl_->pool = std::make_shared<support::WorkerPool>(impl_->config.scheduler_threads);
  // Registered as a support::Stoppable, so its stop() and join() overrides are reachable from the
  // shutdown registry.
  support::shutdown_registry::add(impl_);
}

ProgramRuntime::~ProgramRuntime() {
  // Stopping first cancels every open attempt, so the join below mostly waits for runs that are
  // already winding down.
  impl_->stop();
  if (impl_->pool->executor().running_in_this_thread()) {
    // Destroyed by one of its own runs: joining would wait for this very
    // thread, so the stopped runtime is left to the process instead.
    new std::shared_ptr<Impl>(std::move(impl_));
    return;
  }
  // A run stuck past the bound keeps its thread, and that thread the pool.
  if (!impl_->join(std::chrono::steady_clock::now() + std::chrono::seconds(5)))
    new std::shared_ptr<Impl>(std::move(impl_));
}

void ProgramRuntime::Impl::stop() noexcept {
  std::vector<std::shared_ptr<RunShared>> attempts;
  {
    std::lock_guard lock(mu);
    // From now on, open_attempt() completes each new attempt with the shutdown result as soon as
    // it opens.
    stopping = true;
    // Strong references are collected under `mu`, and each attempt is cancelled and completed
    // after `mu` is released.
    for (auto& w : open)
      if (auto s = w.lock()) attempts.push_back(std::move(s));
    open.clear();
  }
  for (auto& s : attempts) {
    // The token stops a running execute(). The shutdown result then wins, and the attempt's own
    // later complete() is dropped.
    s->cancel->cancel();
    // Kept inside the try because stop() is noexcept.
    try {
      s->complete(shutdown_result(*s));
    } catch (...) {
    }
  }
  pool->stop();
}

bool ProgramRuntime::Impl::join(std::chrono::steady_clock::time_point deadline) noexcept {
  support::blocking_region region;
  return pool->join(deadline);
}

std::shared_ptr<RunRecord> ProgramRuntime::Impl::new_run(std::string_view owner_scope, AdmittedProgram program,
                                                         const RunBudget& budget, json input, std::string trace_id,
                                                         std::string run_id) {
  auto run = std::make_shared<RunRecord>(std::string(owner_scope), std::move(program));
  run->bindings["input"] = std::move(input);
  run->trace_id = std::move(trace_id);
  // An empty run id gets a newly generated identifier.
  run->run_id = run_id.empty() ? graph::Checkpoint::generate_id() : std::move(run_id);
  const auto ceiling = as_run_budget(run->program.policy->budget_ceiling());
  // A zero means the side gives no limit: budget 0 with ceiling 500 gives 500, budget 300 with
  // ceiling 500 gives 300, and 0 with 0 stays 0.
  auto pick = [](auto a, auto b) { return a == 0 ? b : (b == 0 ? a : std::min(a, b)); };
  run->limits.wall_time_ms = pick(budget.wall_time_ms, ceiling.wall_time_ms);
  run->limits.model_tokens = pick(budget.model_tokens, ceiling.model_tokens);
  run->limits.monetary_microunits = pick(budget.monetary_microunits, ceiling.monetary_microunits);
  run->limits.max_concurrency = pick(budget.max_concurrency, ceiling.max_concurrency);
  run->limits.max_program_operations = pick(budget.max_program_operations, ceiling.max_program_operations);
  run->limits.max_core_steps = pick(budget.max_core_steps, ceiling.max_core_steps);
  run->limits.max_dynamic_compiles = pick(budget.max_dynamic_compiles, ceiling.max_dynamic_compiles);
  run->limits.max_child_depth = pick(budget.max_child_depth, ceiling.max_child_depth);
  run->limits.max_total_children = pick(budget.max_total_children, ceiling.max_total_children);
  // Execution begins at index 0 of the main operation list under the "op:" prefix.
  run->frames.push_back(Frame{"op:", &run->program.bundle->main(), 0});
  std::lock_guard lock(mu);
  // A run id that is already present throws, and the new record is discarded without replacing the
  // existing one.
  if (!runs.emplace(run->run_id, run).second) throw std::invalid_argument("program run id is already in use");
  return run;
}

std::shared_ptr<RunShared> ProgramRuntime::Impl::open_attempt(RunRecord& run,
                                                              std::shared_ptr<const ProgramEventSink> events) {
  auto shared = std::make_shared<RunShared>();
  shared->run_id = run.run_id;
  shared->version_id = run.program.version.id();
  shared->attempt = run.attempt;
  shared->events = std::move(events);
  // Held weakly so the closure does not keep the runtime alive. Once the runtime is gone, the
  // closure answers false.
  std::weak_ptr<Impl> weak = weak_from_this();
  shared->cancel_interrupted = [weak, run_id = run.run_id, attempt = run.attempt] {
    auto self = weak.lock();
    if (!self) return false;
    std::shared_ptr<RunRecord> record;
    {
      std::lock_guard lock(self->mu);
      auto it = self->runs.find(run_id);
      if (it == self->runs.end()) return false;
      record = it->second;
      // The closure acts only while the run sits idle at this same attempt awaiting input. A
      // resume increments `attempt`, which makes closures from earlier attempts answer false.
      if (record->busy || record->finished || record->attempt != attempt || !record->pending) return false;
      record->finished = true;
      record->pending->set_state(ProgramPendingState::Cancelled);
      self->cancelled_runs.add(*record);
    }
    // Journaling and release() happen after `mu` is released, because release() locks `mu` itself.
    self->journal(*record, "ended", ProgramTerminalStatus::Cancelled, "");
    self->release(record);
    return true;
  };
  std::lock_guard lock(mu);
  std::erase_if(open, [](const std::weak_ptr<RunShared>& w) { return w.expired(); });
  open.push_back(shared);
  // Set under `mu`, so resume() refuses the run until settle() clears the flag.
  run.busy = true;
  // Callers check try_result() before executing, so an attempt opened during shutdown never runs.
  if (stopping) shared->complete(shutdown_result(*shared));
  return shared;
}

void ProgramRuntime::Impl::journal(const RunRecord& run, std::string kind, std::optional<ProgramTerminalStatus> status,
                                   std::string detail) {
  if (!config.transition_store) return;
  // With no frames, a default Frame has null `ops`, and the operation id is empty. Otherwise it is
  // prefix plus index, for example "op:" and 2 give "op:2".
  const auto& frame = run.frames.empty() ? Frame{} : run.frames.back();
  config.transition_store->append(ProgramTransition{run.owner_scope, run.run_id, run.attempt, std::move(kind),
                                                    run.program.version.id(),
                                                    frame.ops ? frame.prefix + std::to_string(frame.index) : "",
                                                    status, std::move(detail)});
}

void ProgramRuntime::Impl::emit(const RunShared& shared, std::string kind, std::string operation_id,
                                std::optional<ProgramTerminalStatus> status) {
  // Skips building the event when neither the runtime's sink nor the attempt's sink is set.
  if (!config.events && !(shared.events && *shared.events)) return;
  const ProgramEvent event{shared.run_id, shared.attempt, std::move(kind), std::move(operation_id), status};
  for (const auto* sink : std::array<const ProgramEventSink*, 2>{&config.events, shared.events.get()}) {
    if (!sink || !*sink) continue;
    // Delivered to the runtime-wide sink first, then to the attempt's own.
    try {
      (*sink)(event);
    } catch (...) {
      // An observer cannot change the run it watches.
    }
  }
}

bool ProgramRuntime::Impl::waits(const std::pair<std::string, std::uint64_t>& entry) const {
  auto it = runs.find(entry.first);
  // An entry is stale once its run was released or un-held, or once its attempt number moved on
  // after a resume.
  return it != runs.end() && it->second->held && it->second->attempt == entry.second;
}

void ProgramRuntime::Impl::settle(const std::shared_ptr<RunRecord>& run, RunShared& shared,
                                  ProgramTerminalStatus status) {
  std::vector<std::shared_ptr<RunRecord>> expired;
  bool cancelled = false;
  {
    std::lock_guard lock(mu);
    {
      // Under both locks: a cancel sees either an unsettled attempt (and
      // leaves its request here) or a run that is settled.
      std::lock_guard attempt(shared.mu);
      shared.settled = true;
      // This is true only when a cancel() arrived for an Interrupted attempt that had been decided
      // but not yet settled.
      cancelled = status == ProgramTerminalStatus::Interrupted && shared.cancel_when_settled;
    }
    run->busy = false;
    // Both cancel routes are remembered, so resume() can report that the run was cancelled.
    if (cancelled || status == ProgramTerminalStatus::Cancelled) cancelled_runs.add(*run);
    if (cancelled) {
      run->finished = true;
      if (run->pending) run->pending->set_state(ProgramPendingState::Cancelled);
    } else if (status != ProgramTerminalStatus::Interrupted) {
      run->finished = true;
    } else {
      run->held = true;
      ++idle;
      waiting.emplace_back(run->run_id, run->attempt);
      // Resumed runs leave their ids behind; drop them before they pile up.
      if (waiting.size() > 2 * idle + 64)
        std::erase_if(waiting, [&](const auto& entry) { return !waits(entry); });
    }
    // Expires the longest-waiting held runs until at most `max_interrupted_runs` remain. For
    // example, with a bound of 2, a third held run expires the oldest one whose entry is still
    // valid.
    while (idle > config.max_interrupted_runs && !waiting.empty()) {
      auto entry = std::move(waiting.front());
      waiting.pop_front();
      // Stale entries are discarded without changing `idle`.
      if (!waits(entry)) continue;
      auto it = runs.find(entry.first);
      it->second->held = false;
      --idle;
      it->second->finished = true;
      if (it->second->pending) it->second->pending->set_state(ProgramPendingState::Expired);
      expired.push_back(it->second);
    }
  }
  // Released after `mu` is dropped, since release() locks it again.
  for (auto& e : expired) release(e);
  if (cancelled) journal(*run, "ended", ProgramTerminalStatus::Cancelled, "");
  // This covers runs cancelled here as well as every non-Interrupted outcome.
  if (run->finished) release(run);
}

void ProgramRuntime::Impl::release(const std::shared_ptr<RunRecord>& run) {
  {
    std::lock_guard lock(mu);
    auto it = runs.find(run->run_id);
    // The pointer comparison keeps a newer run that reuses the same id from being erased by a late
    // release of an older record.
    if (it == runs.end() || it->second != run) return;
    // Keeps `idle` equal to the number of held runs, whichever path releases one.
    if (run->held) --idle;
    run->held = false;
    runs.erase(it);
  }
  if (config.keep_finished_checkpoints || !config.checkpoint_store) return;
  for (const auto& core : run->program.bundle->sealed_core_definitions()) {
    // Each sealed core's checkpoint thread is named "<run id>/<core name>", for example
    // "r1/draft".
    const auto thread = run->run_id + "/" + core.name;
    config.catalog->generation_cache().forget(thread);
    try {
      config.checkpoint_store->delete_thread(thread);
    } catch (...) {
      // The run is over either way; a store that cannot delete keeps it.
    }
  }
}

void ProgramRuntime::Impl::post(std::shared_ptr<RunRecord> run, std::shared_ptr<RunShared> shared,
                                std::optional<json> resume_value) {
  std::weak_ptr<Impl> weak = weak_from_this();
  // The task holds the run and attempt strongly but the runtime only weakly.
  asio::post(pool->executor(), [weak, run, shared, value = std::move(resume_value)]() mutable {
    auto self = weak.lock();
    // With the runtime gone, the attempt ends with the shutdown result and no settle.
    if (!self) return shared->complete(shutdown_result(*shared));
    // A result that already exists means shutdown completed the attempt first, so it is settled
    // without executing.
    if (auto stopped = ProgramHandle(shared).try_result()) return self->settle(run, *shared, stopped->status());
    auto result = self->execute(*run, *shared, std::move(value));
    // Settled before it is completed, so a waiter woken by complete() finds the run no longer busy
    // and can resume it.
    self->settle(run, *shared, result.status());
    shared->complete(std::move(result));
  });
}

std::pair<std::shared_ptr<RunRecord>, std::shared_ptr<RunShared>> ProgramRuntime::Impl::begin(
    std::string_view owner_scope, AdmittedProgram program, RunStart start) {
  auto run = new_run(owner_scope, std::move(program), start.budget, std::move(start.input),
                     std::move(start.trace_id), std::move(start.run_id));
  // The correlation id is carried as the detail of the "started" entry.
  journal(*run, "started", std::nullopt, std::move(start.correlation_id));
  auto shared = open_attempt(*run, std::move(start.events));
  return {std::move(run), std::move(shared)};
}

namespace {

RunStart run_start(ProgramInvocation invocation) {
  // Only top-level invocations are accepted. The empty run id leads new_run() to generate one.
  if (invocation.child_depth != 0 || invocation.parent)
    throw std::invalid_argument("child program runs are not supported by this runtime");
  return RunStart{std::move(invocation.input), invocation.budget, std::move(invocation.trace_id), "",
                  std::move(invocation.correlation_id), std::move(invocation.events)};
}

}  // namespace

ProgramResult ProgramRuntime::run(std::string_view owner_scope, const ProgramVersion& version,
                                  ProgramInvocation invocation) {
  auto start = run_start(std::move(invocation));
  auto [run, shared] = impl_->begin(owner_scope, impl_->config.catalog->find(owner_scope, version), std::move(start));
  // Set only when open_attempt() saw the runtime stopping.
  if (auto stopped = ProgramHandle(shared).try_result()) {  // the runtime is shutting down
    impl_->settle(run, *shared, stopped->status());
    return std::move(*stopped);
  }
  // Executed on the caller's thread.
  auto result = impl_->execute(*run, *shared, std::nullopt);
  impl_->settle(run, *shared, result.status());
  shared->complete(std::move(result));
  // A shutdown that raced the run decides the result, as for handles.
  return *ProgramHandle(shared).try_result();
}

ProgramHandle ProgramRuntime::start(std::string_view owner_scope, const ProgramVersion& version,
                                    ProgramInvocation invocation) {
  auto start = run_start(std::move(invocation));
  auto [run, shared] = impl_->begin(owner_scope, impl_->config.catalog->find(owner_scope, version), std::move(start));
  impl_->post(run, shared, std::nullopt);
  return ProgramHandle(shared);
}

std::pair<ProgramActivation, ProgramHandle> ProgramRuntime::start_active(RunInvocation invocation,
                                                                         ProgramEventSink events) {
  auto& catalog = *impl_->config.catalog;
  auto activation = catalog.activation(invocation.owner_scope);
  // Refused when no activation exists or its generation is older than the caller requires.
  if (!activation || activation->generation() < invocation.minimum_generation)
    throw std::runtime_error("no program version is active for this owner scope");
  // An empty expected id accepts whichever version is active.
  if (!invocation.expected_version_id.empty() && invocation.expected_version_id != activation->active_version_id())
    throw std::invalid_argument("another program version is active for this owner scope");
  auto program = catalog.find_id(invocation.owner_scope, activation->active_version_id());
  auto sink = events ? std::make_shared<const ProgramEventSink>(std::move(events)) : nullptr;
  auto [run, shared] = impl_->begin(invocation.owner_scope, std::move(program),
                                    RunStart{std::move(invocation.input), invocation.budget,
                                             std::move(invocation.trace_id), std::move(invocation.run_id),
                                             std::move(invocation.correlation_id), std::move(sink)});
  impl_->post(run, shared, std::nullopt);
  return {std::move(*activation), ProgramHandle(shared)};
}

ProgramHandle ProgramRuntime::resume(std::string_view owner_scope, const std::string& run_id, ProgramResume resume) {
  std::shared_ptr<RunRecord> run;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->runs.find(run_id);
    // A missing run and one owned by another scope look alike to the caller, except that
    // remembered cancels get their own message.
    if (it == impl_->runs.end() || it->second->owner_scope != owner_scope) {
      if (impl_->cancelled_runs.contains(owner_scope, run_id)) throw std::invalid_argument("program run was cancelled");
      throw std::invalid_argument("unknown program run for this owner scope");
    }
    run = it->second;
    if (run->busy) throw std::invalid_argument("program run is still running");
    if (run->finished || !run->pending) throw std::invalid_argument("program run has no awaiting input");
    // This may throw before any state changes, leaving the run held and still resumable.
    check_resume(*run->pending, resume.pending_id, resume.value);
    run->pending->set_state(ProgramPendingState::Consumed);
    run->trace_id = std::move(resume.trace_id);
    // The new attempt number makes earlier `waiting` entries stale.
    ++run->attempt;
    run->held = false;
    // Pairs with the `held` flag cleared just above, so the run no longer counts against the
    // interrupted bound.
    --impl_->idle;
  }
  // Journaled after `mu` is released, and before the new attempt opens.
  impl_->journal(*run, "resumed", std::nullopt, "");
  auto shared = impl_->open_attempt(*run, std::move(resume.events));
  impl_->post(run, shared, std::move(resume.value));
  return ProgramHandle(shared);
}

}  // namespace tarnel::program
