// Runs, handles and the runtime's lifetime. Each attempt is executed by
// execute() (executor.cpp) on the caller's thread (run) or on the pool.
#include <algorithm>
#include <stdexcept>

#include "runtime_impl.hpp"
#include "tarnel/checkpoint/checkpoint.hpp"

namespace tarnel::program {

void RunShared::complete(ProgramResult r) {
  {
    std::lock_guard lock(mu);
    if (result) return;
    result.emplace(std::move(r));
  }
  cv.notify_all();
}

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

bool ProgramHandle::cancel() {
  std::function<bool()> cancel_record;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->result) {
      state_->cancel->cancel();
      return true;
    }
    if (state_->result->status() != ProgramTerminalStatus::Interrupted) return false;
    cancel_record = state_->cancel_interrupted;
  }
  // Outside the handle's lock: it takes the runtime's.
  return cancel_record && cancel_record();
}

ProgramResult ProgramHandle::wait() const {
  if (auto done = try_result()) return std::move(*done);
  // Entered before the handle's lock: leaving it may take the interpreter
  // lock, which must never be awaited while holding an engine mutex.
  support::blocking_region region;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->result.has_value(); });
  return *state_->result;
}

std::optional<ProgramResult> ProgramHandle::try_result() const {
  std::lock_guard lock(state_->mu);
  return state_->result;
}

ProgramRuntime::ProgramRuntime(RuntimeConfig config) {
  if (config.scheduler_threads == 0) throw std::invalid_argument("scheduler_threads must be positive");
  impl_ = std::make_shared<Impl>();
  impl_->config = std::move(config);
  impl_->pool = std::make_shared<support::WorkerPool>(impl_->config.scheduler_threads);
  support::shutdown_registry::add(impl_);
}

ProgramRuntime::~ProgramRuntime() {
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
    stopping = true;
    for (auto& w : open)
      if (auto s = w.lock()) attempts.push_back(std::move(s));
    open.clear();
  }
  for (auto& s : attempts) {
    s->cancel->cancel();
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
                                                         const RunBudget& budget, json input, std::string trace_id) {
  auto run = std::make_shared<RunRecord>(std::string(owner_scope), std::move(program));
  run->bindings["input"] = std::move(input);
  run->trace_id = std::move(trace_id);
  run->run_id = graph::Checkpoint::generate_id();
  const auto& ceiling = config.catalog->policy().budget_ceiling;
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
  run->frames.push_back(Frame{"op:", &run->program.bundle->main(), 0});
  std::lock_guard lock(mu);
  runs.emplace(run->run_id, run);
  return run;
}

std::shared_ptr<RunShared> ProgramRuntime::Impl::open_attempt(RunRecord& run) {
  auto shared = std::make_shared<RunShared>();
  shared->run_id = run.run_id;
  shared->version_id = run.program.version.id();
  shared->attempt = run.attempt;
  std::weak_ptr<Impl> weak = weak_from_this();
  shared->cancel_interrupted = [weak, run_id = run.run_id, attempt = run.attempt] {
    auto self = weak.lock();
    if (!self) return false;
    std::lock_guard lock(self->mu);
    auto it = self->runs.find(run_id);
    if (it == self->runs.end()) return false;
    auto& record = *it->second;
    if (record.busy || record.finished || record.attempt != attempt || !record.pending) return false;
    record.finished = true;
    record.pending->set_state(ProgramPendingState::Cancelled);
    return true;
  };
  std::lock_guard lock(mu);
  std::erase_if(open, [](const std::weak_ptr<RunShared>& w) { return w.expired(); });
  open.push_back(shared);
  run.busy = true;
  if (stopping) shared->complete(shutdown_result(*shared));
  return shared;
}

void ProgramRuntime::Impl::post(std::shared_ptr<RunRecord> run, std::shared_ptr<RunShared> shared,
                                std::optional<json> resume_value) {
  std::weak_ptr<Impl> weak = weak_from_this();
  asio::post(pool->executor(), [weak, run, shared, value = std::move(resume_value)]() mutable {
    auto self = weak.lock();
    if (!self) return shared->complete(shutdown_result(*shared));
    shared->complete(self->execute(*run, *shared, std::move(value)));
  });
}

ProgramResult ProgramRuntime::run(std::string_view owner_scope, const ProgramVersion& version, json input,
                                  const RunBudget& budget, std::string trace_id) {
  auto run = impl_->new_run(owner_scope, impl_->config.catalog->find(owner_scope, version), budget,
                            std::move(input), std::move(trace_id));
  auto shared = impl_->open_attempt(*run);
  auto result = impl_->execute(*run, *shared, std::nullopt);
  shared->complete(std::move(result));
  // A shutdown that raced the run decides the result, as for handles.
  return *ProgramHandle(shared).try_result();
}

ProgramHandle ProgramRuntime::start(std::string_view owner_scope, const ProgramVersion& version, json input,
                                    const RunBudget& budget, std::string trace_id) {
  auto run = impl_->new_run(owner_scope, impl_->config.catalog->find(owner_scope, version), budget,
                            std::move(input), std::move(trace_id));
  auto shared = impl_->open_attempt(*run);
  impl_->post(run, shared, std::nullopt);
  return ProgramHandle(shared);
}

std::pair<ProgramActivation, ProgramHandle> ProgramRuntime::start_active(std::string_view owner_scope, json input,
                                                                         const RunBudget& budget,
                                                                         std::string trace_id) {
  auto activation = impl_->config.catalog->activation(owner_scope);
  if (!activation) throw std::runtime_error("no program version is active for this owner scope");
  auto program = impl_->config.catalog->find_id(owner_scope, activation->active_version_id());
  auto handle = start(owner_scope, program.version, std::move(input), budget, std::move(trace_id));
  return {std::move(*activation), std::move(handle)};
}

ProgramHandle ProgramRuntime::resume(std::string_view owner_scope, const std::string& run_id,
                                     ProgramResumeRequest request) {
  std::shared_ptr<RunRecord> run;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->runs.find(run_id);
    if (it == impl_->runs.end() || it->second->owner_scope != owner_scope)
      throw std::invalid_argument("unknown program run for this owner scope");
    run = it->second;
    if (run->busy) throw std::invalid_argument("program run is still running");
    if (run->finished || !run->pending) throw std::invalid_argument("program run has no awaiting input");
    check_resume(*run->pending, request.pending_id, request.value);
    run->pending->set_state(ProgramPendingState::Consumed);
    run->trace_id = std::move(request.trace_id);
    ++run->attempt;
  }
  auto shared = impl_->open_attempt(*run);
  impl_->post(run, shared, std::move(request.value));
  return ProgramHandle(shared);
}

}  // namespace tarnel::program
