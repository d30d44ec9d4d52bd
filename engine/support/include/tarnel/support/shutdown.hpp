// Process-wide shutdown coordination, blocking-wait hooks and the rules for
// objects that outlive a fork.
//
// Engine code never sees Python headers. The Python module installs hooks so
// that a wait entered while the interpreter lock is held first releases it
// (otherwise a join could block a thread that needs the lock), and it stops
// every registered component when the interpreter exits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnel::support {

// Thrown on an engine thread instead of calling back into an interpreter
// that is finalising.
class InterpreterShutdown : public std::runtime_error {
 public:
  InterpreterShutdown() : std::runtime_error("interpreter is shutting down") {}
};

// Hooks installed by the host (the Python module). `enter` is called before a
// blocking wait and returns an opaque token handed back to `leave` after it.
// `interruptible` tells whether the host's interrupts (Ctrl-C) reach waits of
// the calling thread; it is asked without the interpreter lock, at every
// synchronous call, so it is cheap. `take_interrupt` is asked by such a wait
// from time to time: it returns the exception the host's interrupt raised
// (taking it from the host), or null.
struct BlockingHooks {
  void* (*enter)() = nullptr;
  void (*leave)(void*) = nullptr;
  bool (*interruptible)() = nullptr;
  std::exception_ptr (*take_interrupt)() = nullptr;
};
void set_blocking_hooks(BlockingHooks hooks);

// RAII: marks a region that blocks on another engine thread.
class blocking_region {
 public:
  blocking_region();
  ~blocking_region();
  blocking_region(const blocking_region&) = delete;
  blocking_region& operator=(const blocking_region&) = delete;

 private:
  void* token_ = nullptr;
};

// True once the host announced that it is going away.
bool host_finalizing() noexcept;
void set_host_finalizing() noexcept;

// Forks in this process's line so far: 0 in the process that loaded the
// engine, one more in each child of a fork. An object that owns threads,
// sockets, files or child processes stamps it when made. In a forked child an
// object stamped by an ancestor is the ancestor's: its threads do not exist
// here, its locks may have been held by them at the fork, and its
// connections and children are the ancestor's to use and close. Such an
// object is never used or destroyed in the child; the child makes its own,
// or refuses the call when it cannot.
std::uint64_t fork_generation() noexcept;

class ProcessStamp {
 public:
  ProcessStamp() noexcept : generation_(fork_generation()) {}
  // Made in this process rather than before a fork that led here.
  bool here() const noexcept { return generation_ == fork_generation(); }

 private:
  std::uint64_t generation_;
};

// Held while a forked child replaces an ancestor's object with its own, so
// that concurrent first users make one. Never held across a fork: the fork
// waits for it and the child starts with it free.
std::mutex& fork_replacement_mutex() noexcept;

// A component with threads that must stop at process exit. `stop` asks it to
// stop and must not block; `join` waits until the deadline at most and
// returns false if threads were left running.
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  // Runs before any component stops, while every transport still works: a
  // last word to a peer, such as ending a remote session. Returns by the
  // deadline.
  virtual void farewell(std::chrono::steady_clock::time_point /*deadline*/) noexcept {}
  virtual void stop() noexcept = 0;
  virtual bool join(std::chrono::steady_clock::time_point deadline) noexcept = 0;
};

// Components belong to the process that added them: a forked child stops
// only its own at exit, never an ancestor's (whose threads are not its own
// and whose peers it must not say farewell to).
class shutdown_registry {
 public:
  static void add(std::weak_ptr<Stoppable> component);
  // A component added before a fork that started its threads again in the
  // child: the child stops it at exit too. Nothing when it was never added.
  static void adopt(const Stoppable* component);
  // Gives every live component of this process its farewell within half the
  // bound, stops them, then joins them within the whole bound.
  static void stop_all(std::chrono::milliseconds bound) noexcept;
};

// This process's object behind `live` (each object stamps where it was made
// in a `made` member). The first caller in a process that has none, or only
// an ancestor's, installs `make()` (a new T*) under the replacement mutex;
// an ancestor's object is left as it is, never used or destroyed here.
template <class T, class Make>
T& this_process(std::atomic<T*>& live, Make&& make) {
  T* current = live.load(std::memory_order_acquire);
  if (current && current->made.here()) return *current;
  std::lock_guard lock(fork_replacement_mutex());
  current = live.load(std::memory_order_acquire);
  if (current && current->made.here()) return *current;
  current = make();
  live.store(current, std::memory_order_release);
  return *current;
}

// The process's one T (a Stoppable made by its default constructor),
// registered for shutdown at first use; a forked child makes its own at its
// first use there. Never destroyed, like every process-wide component.
template <class T>
T& process_component() {
  struct Instance {
    ProcessStamp made;
    std::shared_ptr<T> component = std::make_shared<T>();
  };
  static std::atomic<Instance*> current{nullptr};
  return *this_process(current, [] {
            auto* i = new Instance();
            shutdown_registry::add(i->component);
            return i;
          }).component;
}

}  // namespace tarnel::support
