// Process-wide shutdown coordination and blocking-wait hooks.
//
// Engine code never sees Python headers. The Python module installs hooks so
// that a wait entered while the interpreter lock is held first releases it
// (otherwise a join could block a thread that needs the lock), and it stops
// every registered component when the interpreter exits.
#pragma once

#include <chrono>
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

class shutdown_registry {
 public:
  static void add(std::weak_ptr<Stoppable> component);
  // Gives every live component its farewell within half the bound, stops
  // them, then joins them within the whole bound.
  static void stop_all(std::chrono::milliseconds bound) noexcept;
};

}  // namespace tarnel::support
