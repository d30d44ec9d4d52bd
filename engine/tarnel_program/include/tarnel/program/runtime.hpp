// The program host's engine side: handles of started runs and the runtime
// that executes a bundle's operations over its graph cores.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/program/catalog.hpp"
#include "tarnel/program/run_records.hpp"

namespace osk {
class NativeArchive;
}

namespace tarnel {
class Provider;
}

namespace tarnel::program {

// A notice of a run's progress: "operation" as each operation begins (with
// its id), "ended" with the attempt's terminal status.
struct ProgramEvent {
  std::string run_id;
  std::uint64_t attempt = 0;
  std::string kind;
  std::string operation_id;
  std::optional<ProgramTerminalStatus> status;
};

// Called on the run's thread with no runtime lock held; what it throws is
// dropped, so a failing observer never changes a run's result.
using ProgramEventSink = std::function<void(const ProgramEvent&)>;

// A run of the version active for an owner scope.
struct RunInvocation {
  std::string owner_scope;
  std::string caller_id;
  std::string expected_version_id;  // empty: whichever version is active
  std::string run_id;               // empty: a new identifier
  RunBudget budget;
  json input;
  std::uint64_t minimum_generation = 1;  // below it: no usable activation
  std::string correlation_id;            // journaled with the run's start
  std::string trace_id;
};

struct ProgramInvocation {
  json input;
  RunBudget budget;
  std::string trace_id;
  std::shared_ptr<const ProgramEventSink> events;  // may be empty
  std::string caller_id;
  std::string correlation_id;
  std::uint32_t child_depth = 0;     // child runs are not supported: must be 0
  std::optional<RunInvocation> parent;  // likewise: must be empty
};

struct ProgramResume {
  json value;
  std::string trace_id;
  std::shared_ptr<const ProgramEventSink> events;  // may be empty
  std::string pending_id;  // "" = the only awaiting input
};

struct RunShared;

// One started run attempt. Copies share the run's state.
class ProgramHandle {
 public:
  explicit ProgramHandle(std::shared_ptr<RunShared> state);
  const std::string& run_id() const noexcept;
  const std::string& program_version_id() const noexcept;
  std::uint64_t attempt() const noexcept;
  // True while the attempt runs or when it ended Interrupted.
  bool cancel();
  // Blocks (in a blocking region) until the result exists; repeatable.
  ProgramResult wait() const;
  std::optional<ProgramResult> try_result() const;

 private:
  std::shared_ptr<RunShared> state_;
};

struct RuntimeConfig {
  std::shared_ptr<ProgramCatalog> catalog;
  std::shared_ptr<graph::CheckpointStore> checkpoint_store;
  std::shared_ptr<Provider> provider;  // the cores' model nodes' provider; may be empty
  std::shared_ptr<ProgramTransitionStore> transition_store;  // may be empty
  std::uint64_t scheduler_threads = 1;
  ProgramEventSink events;  // every run's observer; may be empty
  // Interrupted runs kept for resume; past it the longest-waiting one is
  // released and its input marked Expired.
  std::size_t max_interrupted_runs = 10000;
  // Keep a finished run's core threads in the checkpoint store (by default
  // they are deleted once nothing can resume them).
  bool keep_finished_checkpoints = false;
  std::shared_ptr<osk::NativeArchive> native_history_archive;  // shared with the caller; may be empty
};

class ProgramRuntime {
 public:
  // Throws std::invalid_argument "scheduler_threads must be positive", or
  // "scheduler_threads must be at most 1024 (got N)".
  explicit ProgramRuntime(RuntimeConfig config);
  // Cancels every run, completes open handles Cancelled (runtime.shutdown)
  // and joins the pool in a blocking region.
  ~ProgramRuntime();
  ProgramRuntime(const ProgramRuntime&) = delete;
  ProgramRuntime& operator=(const ProgramRuntime&) = delete;

  // On the calling thread. Throws std::invalid_argument before anything
  // runs for a version not admitted in this runtime's catalog for the scope.
  ProgramResult run(std::string_view owner_scope, const ProgramVersion& version, ProgramInvocation invocation);
  // On the pool.
  ProgramHandle start(std::string_view owner_scope, const ProgramVersion& version, ProgramInvocation invocation);
  // Throws std::runtime_error when no version is active for the scope.
  std::pair<ProgramActivation, ProgramHandle> start_active(RunInvocation invocation, ProgramEventSink events);
  // Validates everything before anything changes (std::invalid_argument).
  ProgramHandle resume(std::string_view owner_scope, const std::string& run_id, ProgramResume resume);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnel::program
