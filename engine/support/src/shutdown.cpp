/*
 * Keeps a process-wide registry of Stoppable components that stop_all stops within a time bound,
 * holds the host's hooks for blocking regions and interrupts, and tracks forks. Each entry carries
 * the fork generation it was registered or adopted in, and a fork raises the child's generation,
 * so stop_all in a child skips components inherited from the parent unless adopt claimed them.
 * Hooks are plain function pointers in atomics: with none set, blocking_region does nothing and no
 * interrupt is reported.
 */
#include "tarnel/support/shutdown.hpp"
#include "tarnel/support/interruptible_wait.hpp"
#include "tarnel/support/exception_kind.hpp"

#include <pthread.h>

#include <atomic>

namespace tarnel::support {
namespace {

std::atomic<void* (*)()> g_enter{nullptr};
std::atomic<void (*)(void*)> g_leave{nullptr};
std::atomic<bool (*)()> g_interruptible{nullptr};
std::atomic<std::exception_ptr (*)()> g_take_interrupt{nullptr};
std::atomic<bool> g_finalizing{false};
std::atomic<std::uint64_t> g_fork_generation{0};

struct Entry {
  std::weak_ptr<Stoppable> component;
  const Stoppable* identity;  // compared only, never used
  std::uint64_t generation;
};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Entry>& registry() {
  // Leaked on purpose: components may unregister during static destruction.
  static auto* r = new std::vector<Entry>();
  return *r;
}

// The two process-wide locks are taken by the forking thread, so no other
// thread holds them at the fork and the child starts with both free. In
// their order elsewhere: a replacement registers its new component.
void before_fork() {
  fork_replacement_mutex().lock();
  registry_mutex().lock();
}
void after_fork_in_parent() {
  registry_mutex().unlock();
  fork_replacement_mutex().unlock();
}
void after_fork_in_child() {
  // The generation rises before the locks are freed, so any add in the child records the new one.
  g_fork_generation.fetch_add(1, std::memory_order_acq_rel);
  after_fork_in_parent();
}
// The fork handlers are installed during this file's static initialisation.
[[maybe_unused]] const int g_fork_watch = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

}  // namespace

std::uint64_t fork_generation() noexcept { return g_fork_generation.load(std::memory_order_acquire); }

std::mutex& fork_replacement_mutex() noexcept {
  static std::mutex m;
  return m;
}

void set_blocking_hooks(BlockingHooks hooks) {
  g_enter.store(hooks.enter);
  g_leave.store(hooks.leave);
  g_interruptible.store(hooks.interruptible);
  g_take_interrupt.store(hooks.take_interrupt);
}

bool host_may_interrupt() noexcept {
  // False when no hook is set.
  auto interruptible = g_interruptible.load(std::memory_order_relaxed);
  return interruptible && interruptible();
}

std::exception_ptr take_host_interrupt() {
  auto take = g_take_interrupt.load(std::memory_order_relaxed);
  return take ? take() : nullptr;
}

bool is_host_interrupt(const std::exception_ptr& error) noexcept { return holds_exception<HostInterrupt>(error); }

blocking_region::blocking_region() {
  // The token from enter is handed to leave; with no enter hook token_ is left untouched.
  if (auto enter = g_enter.load()) token_ = enter();
}

blocking_region::~blocking_region() {
  if (auto leave = g_leave.load()) leave(token_);
}

bool host_finalizing() noexcept { return g_finalizing.load(std::memory_order_acquire); }
void set_host_finalizing() noexcept { g_finalizing.store(true, std::memory_order_release); }

void shutdown_registry::add(std::weak_ptr<Stoppable> component) {
  std::lock_guard lock(registry_mutex());
  auto& r = registry();
  // Expired entries are pruned on each add, so dead components do not pile up.
  std::erase_if(r, [](const Entry& e) { return e.component.expired(); });
  // The raw pointer lets adopt find the entry; it is null when the component is already gone.
  const Stoppable* identity = component.lock().get();
  r.push_back({std::move(component), identity, fork_generation()});
}

void shutdown_registry::adopt(const Stoppable* component) {
  std::lock_guard lock(registry_mutex());
  // Claims the component for the current process, so after a fork it is stopped at this process's
  // exit.
  for (auto& e : registry())
    if (e.identity == component && !e.component.expired()) e.generation = fork_generation();
}

void shutdown_registry::stop_all(std::chrono::milliseconds bound) noexcept {
  std::vector<std::shared_ptr<Stoppable>> live;
  {
    std::lock_guard lock(registry_mutex());
    // Only strong references are taken under the lock; the components are called outside it.
    for (auto& e : registry())
      if (e.generation == fork_generation())
        if (auto s = e.component.lock()) live.push_back(std::move(s));
  }
  const auto start = std::chrono::steady_clock::now();
  // Three passes over all components: farewell up to half the bound, then stop, then join against
  // one deadline; with a 2000 ms bound, farewells end 1 s after start and joins 2 s after.
  for (auto& s : live) s->farewell(start + bound / 2);
  for (auto& s : live) s->stop();
  const auto deadline = start + bound;
  for (auto& s : live) s->join(deadline);
  // Components are leaked rather than destroyed here: their destructors may
  // need an interpreter that is about to disappear.
  for (auto& s : live) new std::shared_ptr<Stoppable>(std::move(s));
}

}  // namespace tarnel::support
