#include "tarnel/support/shutdown.hpp"
#include "tarnel/support/interruptible_wait.hpp"

#include <atomic>

namespace tarnel::support {
namespace {

std::atomic<void* (*)()> g_enter{nullptr};
std::atomic<void (*)(void*)> g_leave{nullptr};
std::atomic<bool (*)()> g_interruptible{nullptr};
std::atomic<std::exception_ptr (*)()> g_take_interrupt{nullptr};
std::atomic<bool> g_finalizing{false};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::weak_ptr<Stoppable>>& registry() {
  // Leaked on purpose: components may unregister during static destruction.
  static auto* r = new std::vector<std::weak_ptr<Stoppable>>();
  return *r;
}

}  // namespace

void set_blocking_hooks(BlockingHooks hooks) {
  g_enter.store(hooks.enter);
  g_leave.store(hooks.leave);
  g_interruptible.store(hooks.interruptible);
  g_take_interrupt.store(hooks.take_interrupt);
}

bool host_may_interrupt() noexcept {
  auto interruptible = g_interruptible.load(std::memory_order_relaxed);
  return interruptible && interruptible();
}

std::exception_ptr take_host_interrupt() {
  auto take = g_take_interrupt.load(std::memory_order_relaxed);
  return take ? take() : nullptr;
}

blocking_region::blocking_region() {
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
  std::erase_if(r, [](const auto& w) { return w.expired(); });
  r.push_back(std::move(component));
}

void shutdown_registry::stop_all(std::chrono::milliseconds bound) noexcept {
  std::vector<std::shared_ptr<Stoppable>> live;
  {
    std::lock_guard lock(registry_mutex());
    for (auto& w : registry())
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto& s : live) s->farewell(start + bound / 2);
  for (auto& s : live) s->stop();
  const auto deadline = start + bound;
  for (auto& s : live) s->join(deadline);
  // Components are leaked rather than destroyed here: their destructors may
  // need an interpreter that is about to disappear.
  for (auto& s : live) new std::shared_ptr<Stoppable>(std::move(s));
}

}  // namespace tarnel::support
