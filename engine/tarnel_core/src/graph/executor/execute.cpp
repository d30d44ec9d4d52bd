// The super-step executor's run loop.
//
// A run is a coroutine. Each step reads the channels as they were at the
// step's start, runs its tasks (in turn, or co-spawned on the engine pool),
// then applies the writes in task order, routes, and checkpoints. Sync runs
// drive an io_context on the caller's thread, so Python nodes run
// there and a node may start a nested sync run of its own.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <thread>

#include "../join.hpp"
#include "run.hpp"
#include "tarnel/support/shared_driver.hpp"
#include "tarnel/support/thread_spare.hpp"

namespace tarnel::graph {

namespace {

// What ends the run after a step's tasks: Stop::None when it goes on.
exec::Stop settle_step(exec::Run& run, std::int64_t step) {
  run.end_step();
  const std::vector<exec::TaskOutcome>& outs = run.outcomes();
  if (run.stopped_at_safe_point(outs)) return exec::Stop::SafePoint;
  if (run.node_interrupted(outs, step)) return exec::Stop::Interrupt;
  if (const CompiledNode* stop_after = run.commit_step(outs, step)) {
    run.interrupt_after(*stop_after);
    return exec::Stop::Interrupt;
  }
  return exec::Stop::None;
}

}  // namespace

namespace exec {

// A pool made on first use: a phase holds a store thread for as long as its
// store waits, never longer, and does not queue long for one behind the
// waits of another store's phases (the pool grows instead), so a store that
// waits holds up no run of another store. Phases of one store take no more
// threads than the pool was made with while that store's work moves: more
// would only queue for its connections; the user code a phase calls (a
// reducer, a condition, the sink of the commit's events) does not count
// (support::user_code_region), so code that blocks there holds only its own
// run. A cancelled run's phase goes ahead.
asio::awaitable<void> Run::on_store_thread(const CheckpointStore* store, std::shared_ptr<CancelToken> token,
                                           std::function<void()> phase) {
  static support::WorkerPool& store_threads = support::WorkerPool::for_process(
      std::min<std::size_t>(32, std::max(1u, std::thread::hardware_concurrency()) + 4));
  std::function<bool()> urgent;
  if (token) urgent = [token = std::move(token)] { return token->is_cancelled(); };
  co_await support::run_on_own_thread(store_threads, store, std::move(urgent), std::move(phase));
}

asio::awaitable<void> Run::on_store_thread(std::function<void()> phase) const {
  return on_store_thread(set_.store.get(), ctx_.cancel_token, std::move(phase));
}

}  // namespace exec

// A run's frame may be dropped mid-step (the context driving it destroyed)
// while the step's tasks still run on the pool, writing into the run: `held`
// then passes to them, with the engine, and the last one to end releases
// both, so the run's blocks go back to a spare only once nothing writes into
// them. That last task ends on a pool thread, and the run's settings or the
// engine may hold the last reference to the pool, whose destructor joins its
// threads: a thread of its own releases them.
struct GraphEngine::Impl::StrayGuard {
  support::thread_spare<exec::Run>::pointer& held;
  Impl& engine;
  ~StrayGuard();
};

GraphEngine::Impl::StrayGuard::~StrayGuard() {
  std::shared_ptr<Join> join = held->take_pool_wait();
  if (!join) return;
  struct Stray {
    std::shared_ptr<Impl> engine;  // outlives the run
    support::thread_spare<exec::Run>::pointer run;
  };
  std::shared_ptr<Stray> stray;
  try {
    stray = std::shared_ptr<Stray>(new Stray{}, [](Stray* p) {
      try {
        std::thread([p] { delete p; }).detach();
      } catch (...) {  // no thread: leaked, never reused under its tasks
      }
    });
  } catch (...) {
    held.release();  // leaked, as above
    return;
  }
  stray->engine = engine.shared_from_this();
  stray->run = std::move(held);
  join->keep_until_done(std::move(stray));
}

// `resume_latest` is the thread's newest checkpoint when the caller loaded
// `resume_cp` as that; otherwise the run asks the store. The caller keeps
// `out`, `config`, `meta` and `resume_cp` alive until the run ends: a
// synchronous caller waits for it, an async one awaits it in its own frame.
//
// The run is one coroutine whose frame stays small: the run's state lives in
// a block its thread keeps for the next run, and the result goes straight to
// the caller's `out`, a fresh RunResult the run fills in (a failed run's
// caller drops it). A frame or a run allocated anew each time would be too
// large for the allocator's fast path. The run and its claim on the thread id
// end before the hooks of a failed run fire.
//
// The phases that may wait on the checkpoint store go through `store_work`:
// run in place, or handed to a store thread when the run's thread drives
// other runs too (Run::stores_off_driver). Hooks fire on the run's thread.
asio::awaitable<void> GraphEngine::Impl::execute(RunResult& out, const RunConfig& config, const RunMetadata& meta,
                                                 GraphEventSink sink, bool streamed, const Checkpoint* resume_cp,
                                                 json resume_value, std::optional<std::string> resume_latest) {
  auto records = std::make_shared<exec::RunRecords>();
  std::exception_ptr failure;
  std::optional<ThreadClaim> slot;  // it keeps the engine alive too
  support::thread_spare<exec::Run>::pointer held;
  try {
    const std::string& thread_id = resume_cp ? resume_cp->thread_id : config.thread_id;
    check_thread_id(thread_id);
    slot.emplace(shared_from_this(), thread_id, true);
    held = support::thread_spare<exec::Run>::make(*this, out, config, meta, std::move(sink), streamed, thread_id, records);
    exec::Run& run = *held;
    StrayGuard guard{held, *this};  // destroyed before `held`
    // A phase that may wait on the store runs in place, or comes back as
    // the hop to a store thread that the loop awaits.
    const auto store_work = [&run](auto phase) -> std::optional<asio::awaitable<void>> {
      if (run.stores_off_driver()) return run.on_store_thread(std::move(phase));
      phase();
      return std::nullopt;
    };
    if (auto hop = store_work([&] {
          if (resume_cp)
            run.start_resumed(*resume_cp, resume_value, std::move(resume_latest));
          else
            run.start_fresh(config);
        }))
      co_await std::move(*hop);
    // Outside messages, a resume's answer among them, are admitted (or
    // refused) before anything is saved; then a resume claims the checkpoint
    // it continues, before any task runs.
    if (run.hooks_noted()) co_await run.fire_noted_hooks();
    if (auto hop = store_work([&] {
          if (resume_cp) run.claim_resumed(*resume_cp);
          run.publish_input();
        }))
      co_await std::move(*hop);

    exec::Stop stop = exec::Stop::None;
    for (int steps_run = 0; stop == exec::Stop::None; ++steps_run) {
      stop = run.stop_before_step(steps_run, config.max_steps);
      const bool goes_on = stop == exec::Stop::None && run.has_tasks();
      // A cancelled run keeps what it did; a stopping one's last checkpoint
      // waits for the terminal hooks.
      if ((goes_on || run.cancelled()) && run.holds_back())
        if (auto hop = store_work([&run] { run.save_held(); })) co_await std::move(*hop);
      if (run.hooks_noted()) co_await run.fire_noted_hooks();
      run.throw_if_cancelled();
      if (!goes_on) break;
      const std::int64_t step = run.begin_step(steps_run + 1 >= config.max_steps);
      bool before = false;
      if (!graph.interrupt_before.empty())
        if (auto hop = store_work([&] { before = run.interrupt_before(); })) co_await std::move(*hop);
      if (before) {
        stop = exec::Stop::Interrupt;
        break;
      }
      run.plan_step();
      if (run.runs_on_pool()) {
        co_await run.run_on_pool(step);
      } else {
        for (std::size_t i : run.tasks_to_run()) {
          co_await run.run_task_at(i, step);
          if (run.outcomes()[i].kind == exec::TaskOutcome::Kind::Failed) break;  // fail fast when tasks run in turn
        }
      }
      if (auto hop = store_work([&] { stop = settle_step(run, step); })) co_await std::move(*hop);
    }
    if (auto hop = store_work([&] { run.finish(stop); })) co_await std::move(*hop);
    if (run.hooked()) co_await run.fire_terminal_hooks(stop, run.result());
  } catch (...) {
    failure = std::current_exception();
    // The host's interrupt raised in the loop's own callbacks (a reducer, a
    // condition, the store) cancels the run as one raised in a task does.
    cancel_on_host_interrupt(failure, config.cancel_token);
  }
  // A hold the run still has is let go of where its store work goes.
  if (held && held->holds_thread() && held->stores_off_driver()) {
    exec::Run& run = *held;
    co_await run.on_store_thread([&run] { run.release_hold(); });
  }
  held.reset();
  slot.reset();
  if (!failure) co_return;
  co_await hook_run_ended(records->hooks, failure);
  std::rethrow_exception(failure);
}

}  // namespace tarnel::graph
