// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "tarnel/hooks/runtime.hpp"
#include "tarnel/support/anchored_wait.hpp"
#include "tarnel/support/bounded_wait.hpp"
#include "tarnel/support/digest.hpp"
#include "tarnel/support/interruptible_wait.hpp"
#include "tarnel/support/json_text.hpp"
#include "tarnel/support/shutdown.hpp"
#include "tarnel/support/worker_pool.hpp"

namespace tarnel {

namespace {

constexpr std::size_t kHookThreads = 4;
constexpr std::uint32_t kObservationalAttempts = 3;

thread_local bool t_on_hook_thread = false;

HookExecutionReceiptData failed_receipt(const HookInvocation& inv, std::uint32_t number, HookExecutionState state,
                                        std::string error) {
  return {inv.invocation_id, number, state, inv.invocation_id, true, false, error, error};
}

HookExecutionReceiptData timed_out_receipt(const HookInvocation& inv, std::uint32_t number,
                                           std::chrono::milliseconds timeout) {
  return failed_receipt(inv, number, HookExecutionState::TimedOut,
                        "timed out after " + std::to_string(timeout.count()) + " ms");
}

// Hook time limits run on a thread of their own that never runs a callback,
// so a limit fires however many hook threads are stuck.
asio::any_io_executor deadline_executor() {
  static support::WorkerPool& pool = support::WorkerPool::for_process(1, [] { t_on_hook_thread = true; });
  return pool.executor();
}

// One attempt's outcome, settled once: by the callback's return, on the hook
// thread it returned on, or by the time limit, on the deadline thread,
// whichever comes first. The hook and deadline threads hold only this,
// never the firing coroutine or its executor. A receipt that arrives after
// the deadline is a time-out however it reads.
class Race : public std::enable_shared_from_this<Race> {
 public:
  enum class Callback { Queued, Running, Succeeded, Failed };

  // `timed_out` is the receipt of an attempt past its limit.
  Race(std::chrono::steady_clock::time_point deadline, HookExecutionReceiptData timed_out)
      : deadline_(deadline), timed_out_(std::move(timed_out)) {}

  // Starts the time limit on the deadline thread.
  void arm() {
    timer_ = std::make_shared<asio::steady_timer>(deadline_executor(), deadline_);
    timer_->async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->settle(self->timed_out_);
    });
  }

  // On the hook thread, before the callback: false once the attempt is
  // settled or its limit passed (it waited too long for a thread); the
  // callback is then never entered.
  bool enter() {
    std::lock_guard lock(mu_);
    if (settled_ || std::chrono::steady_clock::now() >= deadline_) return false;
    callback_ = Callback::Running;
    return true;
  }

  // On the hook thread, as the callback returns: settles the attempt with
  // its receipt, or as timed out when the limit passed meanwhile.
  void returned(HookExecutionReceiptData receipt) {
    {
      std::lock_guard lock(mu_);
      callback_ = receipt.state == HookExecutionState::Succeeded ? Callback::Succeeded : Callback::Failed;
    }
    settle(std::chrono::steady_clock::now() < deadline_ ? std::move(receipt) : timed_out_);
  }

  // The first settlement counts; it stops the timer. With `error` the
  // attempt's wait throws it instead of returning a receipt.
  void settle(HookExecutionReceiptData receipt, std::exception_ptr error = nullptr) {
    {
      std::lock_guard lock(mu_);
      if (settled_) return;
      settled_ = true;
    }
    outcome_.deliver(std::move(error), std::move(receipt));
    asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
  }

  asio::awaitable<HookExecutionReceiptData> wait() { return outcome_.wait(); }

  // Whether another attempt may follow this settled one: not while its
  // callback still runs or after it succeeded, however late, so a hook is
  // never called beside itself nor again after it did its work.
  bool may_retry() const {
    std::lock_guard lock(mu_);
    return callback_ == Callback::Queued || callback_ == Callback::Failed;
  }

 private:
  const std::chrono::steady_clock::time_point deadline_;
  const HookExecutionReceiptData timed_out_;
  mutable std::mutex mu_;
  bool settled_ = false;
  Callback callback_ = Callback::Queued;
  support::Handoff<HookExecutionReceiptData> outcome_;
  std::shared_ptr<asio::steady_timer> timer_;  // set by arm(), before any other thread sees the race
};

std::string invocation_id(const std::string& runner_id, const HookDefinition& d, const RuntimeEvent& event) {
  json key{{"runner", runner_id}, {"definition", d.id()},      {"type", event.type},
           {"owner_scope", event.owner_scope}, {"run_id", event.run_id}, {"data", event.data}};
  return "sha256:" + support::sha256_hex(support::dump_canonical(key));
}

void journal_entry(InMemoryHookJournal& journal, const std::string& runner_id, const HookInvocation& inv,
                   const RuntimeEvent& event, const HookExecutionReceiptData& receipt) {
  journal.record(HookJournalEntry{runner_id, inv, event.type, receipt});
}

std::string blocked_text(const HookInvocation& inv, const RuntimeEvent& event, const HookExecutionReceiptData& r) {
  const std::string& why = r.error.empty() ? r.message : r.error;
  return "hook '" + inv.definition_id + "' failed closed at " + event.type + ": " + why;
}

}  // namespace

MandatoryHookRunner::MandatoryHookRunner(std::shared_ptr<InMemoryHookJournal> journal,
                                         std::shared_ptr<const HookRegistry> registry, HookExecutionBackend backend,
                                         HookArtifactFunction artifacts, std::string runner_id)
    : journal_(std::move(journal)),
      registry_(std::move(registry)),
      backend_(std::move(backend)),
      artifacts_(std::move(artifacts)),
      runner_id_(std::move(runner_id)) {
  if (!journal_ || !registry_ || !backend_) throw std::invalid_argument("Hook runner needs a journal, registry and backend");
}

MandatoryHookRunner::~MandatoryHookRunner() {
  // A pool cannot join the thread it runs on, and once the host is going
  // away a stuck callback may never return: leave the threads then.
  if (pool_ && (t_on_hook_thread || support::host_finalizing())) new std::shared_ptr<support::WorkerPool>(std::move(pool_));
}

asio::any_io_executor MandatoryHookRunner::hook_executor() {
  std::lock_guard lock(pool_mutex_);
  if (!pool_) pool_ = std::make_shared<support::WorkerPool>(kHookThreads);
  return pool_->executor();
}

asio::awaitable<MandatoryHookRunner::Settled> MandatoryHookRunner::attempt(
    const HookInvocation& inv, const RuntimeEvent& event, std::uint32_t number, std::chrono::milliseconds timeout,
    const std::shared_ptr<CancelToken>& cancel) {
  auto hook_ex = hook_executor();
  auto backend = backend_;
  auto artifacts = artifacts_;
  ToolExecutionContext context{cancel, event.owner_scope, 0, inv.invocation_id, std::nullopt};
  // The limit counts from now: time spent queued behind other callbacks is
  // part of it.
  const auto deadline = std::chrono::steady_clock::now() + support::bounded_wait_ms(timeout.count());
  auto race = std::make_shared<Race>(deadline, timed_out_receipt(inv, number, timeout));
  race->arm();
  // Settles the race itself as the callback returns: a completion posted to
  // the hook pool would queue behind other callbacks and lose to the limit.
  auto run = [race, backend, artifacts, inv, event, number, context]() -> asio::awaitable<void> {
    t_on_hook_thread = true;
    if (!race->enter()) co_return;
    HookExecutionReceiptData receipt;
    try {
      auto outcome = co_await backend(inv, event, number, context);
      if (artifacts) artifacts(inv, event, outcome.context_artifacts);
      receipt = outcome.receipt.data();
    } catch (const support::HostInterrupt&) {
      // No failure of the hook: the call it serves ends, raising it.
      const std::exception_ptr interrupt = std::current_exception();
      race->settle(failed_receipt(inv, number, HookExecutionState::Failed, "interrupted"), interrupt);
      cancel_on_host_interrupt(interrupt, context.cancel_token);
      co_return;
    } catch (const std::exception& e) {
      receipt = failed_receipt(inv, number, HookExecutionState::Failed, e.what());
    } catch (...) {
      receipt = failed_receipt(inv, number, HookExecutionState::Failed, "unknown error");
    }
    race->returned(std::move(receipt));
  };
  asio::co_spawn(hook_ex, std::move(run), asio::detached);
  // Cancelling the call settles an attempt begun before it at once, as its
  // limit would: nothing can stop the callback, which finishes on its hook
  // thread, its result discarded. Hooks that report the cancel still run.
  std::optional<CancelSubscription> watch;
  if (cancel && !cancel->is_cancelled())
    watch.emplace(cancel, [race, inv, number] {
      race->settle(failed_receipt(inv, number, HookExecutionState::Failed, "run cancelled"),
                   std::make_exception_ptr(RunCancelled()));
    });
  // Built before it is awaited: g++ 12 may destroy the temporaries of a
  // full-expression holding co_await twice.
  auto outcome = race->wait();
  auto receipt = co_await std::move(outcome);
  co_return Settled{std::move(receipt), race->may_retry()};
}

asio::awaitable<void> MandatoryHookRunner::fire(RuntimeEvent event, std::chrono::milliseconds timeout,
                                                std::shared_ptr<CancelToken> cancel) {
  for (const auto& definition : registry_->for_phase(event.phase)) {
    const auto& d = definition.data();
    if (!hook_predicate_matches(d.predicate, event)) continue;
    HookInvocation inv{invocation_id(runner_id_, definition, event), d.definition_id, d.target_id,
                       hook_input(d.input_mapper, event)};
    bool observational = d.delivery == HookDelivery::DurableObservational;
    std::uint32_t attempts = observational && d.idempotency == HookIdempotency::Idempotent ? kObservationalAttempts : 1;
    HookExecutionReceiptData receipt;
    for (std::uint32_t n = 1; n <= attempts; ++n) {
      auto settled = co_await attempt(inv, event, n, timeout, cancel);
      receipt = std::move(settled.receipt);
      journal_entry(*journal_, runner_id_, inv, event, receipt);
      if (receipt.state == HookExecutionState::Succeeded || !settled.may_retry) break;
    }
    if (receipt.state == HookExecutionState::Succeeded || observational) continue;
    if (d.failure_mode == HookFailureMode::Continue) continue;
    throw HookBoundaryBlocked(blocked_text(inv, event, receipt));
  }
}

HookRuntime::HookRuntime(std::shared_ptr<MandatoryHookRunner> runner, std::chrono::milliseconds timeout)
    : runner_(std::move(runner)), timeout_(timeout) {
  if (!runner_) throw std::invalid_argument("Hook runtime needs a runner");
  if (timeout_.count() <= 0) throw std::invalid_argument("Hook timeout_ms must be positive");
}

asio::awaitable<void> HookRuntime::fire(RuntimeEvent event, std::shared_ptr<CancelToken> cancel) const {
  auto runner = runner_;  // keeps the runner alive across the suspension
  co_await runner->fire(std::move(event), timeout_, std::move(cancel));
}

asio::awaitable<void> HookRuntime::fire_phase(HookPhase phase, std::string owner_scope, std::string run_id, json data,
                                              std::shared_ptr<CancelToken> cancel) const {
  co_await fire(make_runtime_event(phase, std::move(owner_scope), std::move(run_id), std::move(data)),
                std::move(cancel));
}

}  // namespace tarnel
