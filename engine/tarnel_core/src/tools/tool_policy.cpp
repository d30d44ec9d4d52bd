// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarnel/tools/tool_policy.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/support/anchored_wait.hpp"
#include "tarnel/support/bounded_wait.hpp"
#include "tarnel/support/interruptible_wait.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel {

void ToolExecutionPolicy::validate() const {
  if ((concurrency == ToolConcurrency::Capacity || concurrency == ToolConcurrency::ExternalLimited) && capacity == 0)
    throw std::invalid_argument("tool execution policy: capacity must be at least 1");
  if (resource_key_template.empty()) throw std::invalid_argument("tool execution policy: empty resource_key_template");
  for (std::size_t i = 0; i < resource_key_template.size(); ++i) {
    const char c = resource_key_template[i];
    if (c == '}') throw std::invalid_argument("tool execution policy: unmatched '}' in resource_key_template");
    if (c != '{') continue;
    const auto end = resource_key_template.find('}', i);
    if (end == std::string::npos)
      throw std::invalid_argument("tool execution policy: unmatched '{' in resource_key_template");
    const std::string_view name(resource_key_template.data() + i + 1, end - i - 1);
    if (name != "tool" && name != "thread")
      throw std::invalid_argument("tool execution policy: unknown placeholder '{" + std::string(name) +
                                  "}' in resource_key_template");
    i = end;
  }
  if (acquire_timeout_ms == 0) throw std::invalid_argument("tool execution policy: acquire_timeout_ms must be positive");
}

std::string ToolExecutionPolicy::resource_key(std::string_view tool, std::string_view thread) const {
  std::string out;
  for (std::size_t i = 0; i < resource_key_template.size(); ++i) {
    if (resource_key_template.compare(i, 6, "{tool}") == 0) {
      out += tool;
      i += 5;
    } else if (resource_key_template.compare(i, 8, "{thread}") == 0) {
      out += thread;
      i += 7;
    } else {
      out += resource_key_template[i];
    }
  }
  return out;
}

ToolExecutionPolicy default_tool_policy() {
  ToolExecutionPolicy policy;
  policy.resource_key_template = "thread:{thread}:tool:{tool}";
  return policy;
}

void ToolExecutionPolicyRegistry::upsert(std::string tool_name, ToolExecutionPolicy policy) {
  std::lock_guard lock(mu_);
  policies_.insert_or_assign(std::move(tool_name), std::move(policy));
}

void ToolExecutionPolicyRegistry::erase(std::string_view tool_name) {
  std::lock_guard lock(mu_);
  if (auto it = policies_.find(tool_name); it != policies_.end()) policies_.erase(it);
}

void ToolExecutionPolicyRegistry::set_default(ToolExecutionPolicy policy) {
  std::lock_guard lock(mu_);
  default_ = std::move(policy);
}

ToolExecutionPolicy ToolExecutionPolicyRegistry::resolve(std::string_view tool_name) const {
  std::lock_guard lock(mu_);
  auto it = policies_.find(tool_name);
  return it != policies_.end() ? it->second : default_;
}

namespace tool_policy_detail {

enum class WaitOutcome { Granted, TimedOut, Cancelled };

// One queued call. Its outcome is guarded by the controller's mutex, so the
// granting, timing-out and cancelling threads agree on one. They wake the
// call through the rendezvous only, never holding its coroutine.
struct Waiter {
  std::optional<WaitOutcome> outcome;
  std::shared_ptr<support::Rendezvous> rendezvous = std::make_shared<support::Rendezvous>();
};

struct KeyState {
  std::uint32_t in_use = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

}  // namespace tool_policy_detail

using namespace tool_policy_detail;

struct ToolExecutionController::KeyTable : std::map<std::string, KeyState> {};

namespace tool_policy_detail {

// One SingleFlight execution and the identical calls waiting for it.
struct Flight {
  bool done = false;
  // The leader's own run was cancelled, so it stopped waiting for the call
  // (it may still run where it started): its outcome is not the call's.
  bool abandoned = false;
  std::string result;
  std::exception_ptr error;
  std::vector<std::shared_ptr<Waiter>> followers;
};

}  // namespace tool_policy_detail

struct ToolExecutionController::Flights : std::map<std::string, std::shared_ptr<Flight>> {};
using Slots = ToolExecutionController::KeyTable;

namespace {

// Settles a waiter once; later attempts lose. Requires the controller's mutex.
bool settle(Waiter& w, WaitOutcome outcome) {
  if (w.outcome) return false;
  w.outcome = outcome;
  w.rendezvous->wake();
  return true;
}

void drop_waiter(Slots& slots, const std::string& key, const std::shared_ptr<Waiter>& waiter) {
  auto it = slots.find(key);
  if (it == slots.end()) return;
  auto& ws = it->second.waiters;
  for (auto w = ws.begin(); w != ws.end(); ++w)
    if (*w == waiter) {
      ws.erase(w);
      break;
    }
  if (it->second.in_use == 0 && ws.empty()) slots.erase(it);
}

}  // namespace

// The release ticket of one permit.
struct ToolExecutionController::Slot {
  std::shared_ptr<std::mutex> mu;
  std::shared_ptr<Slots> slots;
  std::string key;
};

ToolExecutionController::ToolExecutionController(ToolExecutionControllerConfig config)
    : config_(std::move(config)),
      mu_(std::make_shared<std::mutex>()),
      slots_(std::make_shared<KeyTable>()),
      flights_(std::make_shared<Flights>()) {}

ToolExecutionController::~ToolExecutionController() = default;

ToolExecutionPolicy ToolExecutionController::policy_for(std::string_view tool_name) const {
  return config_.policies ? config_.policies->resolve(tool_name) : default_tool_policy();
}

namespace {

// Suspends until the waiter is settled or `until` passes; a waiter still
// unsettled then times out (and leaves its key's queue).
asio::awaitable<WaitOutcome> wait_settled(std::shared_ptr<std::mutex> mu, std::shared_ptr<Slots> slots,
                                          std::string key, std::shared_ptr<Waiter> waiter,
                                          std::chrono::steady_clock::time_point until) {
  // Built before it is awaited: g++ 12 may destroy the temporaries of a
  // full-expression holding co_await twice.
  auto parked = support::anchored_wait(waiter->rendezvous, until);
  co_await std::move(parked);
  std::lock_guard lock(*mu);
  if (settle(*waiter, WaitOutcome::TimedOut)) drop_waiter(*slots, key, waiter);
  co_return *waiter->outcome;
}

// A queued acquire whose coroutine is destroyed unresumed (its executor went
// away): leaves the queue, or hands on the permit it was granted meanwhile.
class QueuedCall {
 public:
  QueuedCall(std::shared_ptr<ToolExecutionController::Slot> ticket, std::shared_ptr<Waiter> waiter)
      : ticket_(std::move(ticket)), waiter_(std::move(waiter)) {}
  QueuedCall(const QueuedCall&) = delete;
  QueuedCall& operator=(const QueuedCall&) = delete;
  ~QueuedCall();
  void resumed() { waiter_.reset(); }

 private:
  std::shared_ptr<ToolExecutionController::Slot> ticket_;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace

asio::awaitable<ToolExecutionController::Permit> ToolExecutionController::acquire(
    const ToolExecutionPolicy& policy, std::string_view tool_name, std::string_view thread_id,
    std::shared_ptr<CancelToken> token) {
  policy.validate();
  std::uint32_t limit = 1;
  std::string key;
  switch (policy.concurrency) {
    case ToolConcurrency::Reentrant:
      co_return Permit();
    case ToolConcurrency::Exclusive:
      key = "x:";  // one slot shared by every Exclusive call
      break;
    case ToolConcurrency::Capacity:
    case ToolConcurrency::ExternalLimited:
      limit = policy.capacity;
      key = "k:" + policy.resource_key(tool_name, thread_id);
      break;
    default:
      key = "k:" + policy.resource_key(tool_name, thread_id);
      break;
  }
  if (token) token->throw_if_cancelled("before tool permit");

  auto ticket = std::make_shared<Slot>(Slot{mu_, slots_, key});
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(*mu_);
    KeyState& st = (*slots_)[key];
    if (st.in_use < limit && st.waiters.empty()) {
      ++st.in_use;
      co_return Permit(std::move(ticket));
    }
    if (st.waiters.size() >= policy.max_pending) {
      if (st.in_use == 0 && st.waiters.empty()) slots_->erase(key);
      throw ToolPermitError("tool '" + std::string(tool_name) + "': too many calls waiting for its permit");
    }
    st.waiters.push_back(waiter);
  }
  CancelToken::callback_id cb = 0;
  if (token)
    cb = token->on_cancel([mu = mu_, slots = slots_, key, waiter] {
      std::lock_guard lock(*mu);
      if (settle(*waiter, WaitOutcome::Cancelled)) drop_waiter(*slots, key, waiter);
    });
  QueuedCall queued(ticket, waiter);
  const auto until = std::chrono::steady_clock::now() + support::bounded_wait_ms(policy.acquire_timeout_ms);
  auto settled = wait_settled(mu_, slots_, key, waiter, until);
  const WaitOutcome outcome = co_await std::move(settled);
  queued.resumed();
  if (token) token->remove_callback(cb);
  if (outcome == WaitOutcome::Granted) co_return Permit(std::move(ticket));
  if (outcome == WaitOutcome::Cancelled) throw RunCancelled();
  throw ToolPermitError("tool '" + std::string(tool_name) + "': no permit within " +
                        std::to_string(policy.acquire_timeout_ms) + " ms");
}

asio::awaitable<std::string> ToolExecutionController::run(const ToolExecutionPolicy& policy, std::string_view tool_name,
                                                          std::string_view thread_id, const json& arguments,
                                                          std::shared_ptr<CancelToken> token,
                                                          std::function<asio::awaitable<std::string>()> call) {
  std::string flight_key;
  if (policy.concurrency == ToolConcurrency::SingleFlight) {
    policy.validate();
    try {
      flight_key = policy.resource_key(tool_name, thread_id) + '\n' + support::dump_canonical(arguments);
    } catch (const support::JsonError&) {
      // Arguments without a canonical form (NaN) are never identical.
    }
  }
  if (flight_key.empty()) {
    auto permit = co_await acquire(policy, tool_name, thread_id, token);
    co_return co_await call();
  }

  std::shared_ptr<Flight> flight;
  std::shared_ptr<Waiter> follower;
  {
    std::lock_guard lock(*mu_);
    auto& slot = (*flights_)[flight_key];
    if (slot) {
      follower = std::make_shared<Waiter>();
      slot->followers.push_back(follower);
    } else {
      slot = std::make_shared<Flight>();
    }
    flight = slot;
  }

  if (follower) {
    CancelToken::callback_id cb = 0;
    if (token)
      cb = token->on_cancel([mu = mu_, follower] {
        std::lock_guard lock(*mu);
        settle(*follower, WaitOutcome::Cancelled);
      });
    auto settled = wait_settled(mu_, slots_, std::string(), follower, std::chrono::steady_clock::time_point::max());
    const WaitOutcome outcome = co_await std::move(settled);
    if (token) token->remove_callback(cb);
    {
      std::lock_guard lock(*mu_);
      if (outcome == WaitOutcome::Cancelled) throw RunCancelled();
      if (!flight->abandoned) {
        if (flight->error) std::rethrow_exception(flight->error);
        co_return flight->result;
      }
    }
    // Another run's cancel is no answer for this one: it starts the call
    // again, as the leader of a new flight or following one. Built before
    // it is awaited: g++ 12 may destroy the temporaries of a full-expression
    // holding co_await twice.
    auto again = run(policy, tool_name, thread_id, arguments, std::move(token), std::move(call));
    co_return co_await std::move(again);
  }

  // The leader: runs the call as KeyedExclusive would, then hands its outcome
  // to the calls that joined meanwhile.
  std::string result;
  std::exception_ptr error;
  bool abandoned = false;
  try {
    auto permit = co_await acquire(policy, tool_name, thread_id, token);
    result = co_await call();
  } catch (const RunCancelled&) {
    error = std::current_exception();
    abandoned = token && token->is_cancelled();
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(*mu_);
    flight->done = true;
    flight->abandoned = abandoned;
    flight->result = result;
    // The host's interrupt ends the leader's call only; the calls that joined
    // it see their shared call fail.
    flight->error = support::is_host_interrupt(error)
                        ? std::make_exception_ptr(std::runtime_error(
                              "tool '" + std::string(tool_name) + "': the shared call was interrupted"))
                        : error;
    flights_->erase(flight_key);
    for (auto& f : flight->followers) settle(*f, WaitOutcome::Granted);
  }
  if (error) std::rethrow_exception(error);
  co_return result;
}

std::shared_ptr<ToolExecutionController> ToolExecutionController::process_default() {
  static const auto* controller =
      new std::shared_ptr<ToolExecutionController>(std::make_shared<ToolExecutionController>(ToolExecutionControllerConfig{}));
  return *controller;
}

QueuedCall::~QueuedCall() {
  if (!waiter_) return;
  {
    std::lock_guard lock(*ticket_->mu);
    if (settle(*waiter_, WaitOutcome::Cancelled)) {
      drop_waiter(*ticket_->slots, ticket_->key, waiter_);
      return;
    }
    if (*waiter_->outcome != WaitOutcome::Granted) return;
  }
  ToolExecutionController::Permit granted(std::move(ticket_));
}

ToolExecutionController::Permit& ToolExecutionController::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ToolExecutionController::Permit::~Permit() { release(); }

void ToolExecutionController::Permit::release() noexcept {
  if (!slot_) return;
  auto slot = std::move(slot_);
  std::lock_guard lock(*slot->mu);
  auto it = slot->slots->find(slot->key);
  if (it == slot->slots->end()) return;
  KeyState& st = it->second;
  while (!st.waiters.empty()) {
    // Hand the permit straight to the first waiter: FIFO, no barging.
    auto next = std::move(st.waiters.front());
    st.waiters.pop_front();
    if (settle(*next, WaitOutcome::Granted)) return;
  }
  if (st.in_use > 0) --st.in_use;
  if (st.in_use == 0) slot->slots->erase(it);
}

}  // namespace tarnel
