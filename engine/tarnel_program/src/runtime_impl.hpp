// The runtime's internal state: runs, their attempts and the pool.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/graph/engine.hpp"
#include "tarnel/program/runtime.hpp"
#include "tarnel/support/shutdown.hpp"
#include "tarnel/support/worker_pool.hpp"

namespace tarnel::program {

// One attempt's state, shared by its handles and the thread running it.
struct RunShared {
  std::string run_id;
  std::string version_id;
  std::uint64_t attempt = 0;
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
  // The caller's observer of this attempt; may be empty.
  std::shared_ptr<const ProgramEventSink> events;
  // Cancels the run when this attempt is where it stopped Interrupted;
  // false when it moved on, ended or the runtime is gone.
  std::function<bool()> cancel_interrupted;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<ProgramResult> result;
  // A cancel and the attempt's end are decided under `mu`, so a cancel that
  // answers True always ends the run Cancelled (or AmbiguousEffect):
  bool cancel_requested = false;                 // cancel() came before the outcome
  std::optional<ProgramTerminalStatus> decided;  // the attempt's outcome, once fixed
  bool settled = false;                          // the run record knows the outcome
  bool cancel_when_settled = false;              // cancel() of a decided, unsettled Interrupted

  // The first result wins: a shutdown completion and a late finish race.
  void complete(ProgramResult r);
  // Fixes the attempt's outcome: Cancelled when a cancel got in first
  // (unless the run already stopped Cancelled or AmbiguousEffect).
  ProgramTerminalStatus decide(ProgramTerminalStatus status);
};

// Where a run stands in its operation lists.
struct Frame {
  std::string prefix;  // "op:" or "op:<i>.then."
  const json* ops = nullptr;
  std::size_t index = 0;
};

struct RunRecord {
  RunRecord(std::string scope, AdmittedProgram admitted) : owner_scope(std::move(scope)), program(std::move(admitted)) {}

  std::string owner_scope;
  AdmittedProgram program;
  std::string run_id;
  std::string trace_id;  // of the attempt under way
  RunBudget limits;
  ProgramUsage usage;
  // Every provider call of the run's core runs, across attempts: the model
  // token budget is checked against it and results report it.
  std::shared_ptr<UsageAccumulator> accounts = std::make_shared<UsageAccumulator>();
  json bindings = json::object();
  std::vector<Frame> frames;
  std::vector<std::string> trace;
  std::optional<ProgramPendingInput> pending;
  std::optional<CoreCheckpointIdentity> checkpoint;
  std::uint64_t attempt = 1;
  bool busy = false;     // an attempt is running
  bool finished = false; // ended in anything but Interrupted
  bool held = false;     // counted among the runtime's interrupted runs
};

// What a new run starts from, whichever call starts it.
struct RunStart {
  json input;
  RunBudget budget;
  std::string trace_id;
  std::string run_id;  // empty: a new identifier
  std::string correlation_id;
  std::shared_ptr<const ProgramEventSink> events;
};

// The last runs that ended Cancelled, so that a resume of one says why it
// cannot go on; past the bound the oldest are forgotten (their resume then
// reads as an unknown run). Guarded by the runtime's mutex.
class CancelledRuns {
 public:
  void add(const RunRecord& run);
  bool contains(std::string_view owner_scope, std::string_view run_id) const;

 private:
  static constexpr std::size_t kRemembered = 4096;
  using Key = std::pair<std::string, std::string>;  // owner scope, run id
  std::deque<Key> order_;                           // oldest first
  std::set<Key> keys_;
};

struct ProgramRuntime::Impl : support::Stoppable, std::enable_shared_from_this<ProgramRuntime::Impl> {
  RuntimeConfig config;
  std::shared_ptr<support::WorkerPool> pool;
  std::mutex mu;  // guards the maps and counters below, never held across a run
  // Runs that can still move: under way or Interrupted. A run that ended is
  // released at once; its handles keep its result.
  std::map<std::string, std::shared_ptr<RunRecord>> runs;
  // Interrupted runs by (run id, attempt), oldest first; an entry whose run
  // has moved on since is stale and skipped.
  std::deque<std::pair<std::string, std::uint64_t>> waiting;
  std::size_t idle = 0;             // runs held Interrupted
  std::vector<std::weak_ptr<RunShared>> open;  // attempts not known to be finished
  CancelledRuns cancelled_runs;
  bool stopping = false;

  void stop() noexcept override;
  bool join(std::chrono::steady_clock::time_point deadline) noexcept override;

  // A new run, journaled, with its first attempt open.
  std::pair<std::shared_ptr<RunRecord>, std::shared_ptr<RunShared>> begin(std::string_view owner_scope,
                                                                         AdmittedProgram program, RunStart start);
  std::shared_ptr<RunRecord> new_run(std::string_view owner_scope, AdmittedProgram program, const RunBudget& budget,
                                     json input, std::string trace_id, std::string run_id);
  std::shared_ptr<RunShared> open_attempt(RunRecord& run, std::shared_ptr<const ProgramEventSink> events);
  void post(std::shared_ptr<RunRecord> run, std::shared_ptr<RunShared> shared, std::optional<json> resume_value);
  void journal(const RunRecord& run, std::string kind, std::optional<ProgramTerminalStatus> status,
               std::string detail);
  void emit(const RunShared& shared, std::string kind, std::string operation_id,
            std::optional<ProgramTerminalStatus> status);

  // Runs the record's operations from where it stands; never throws.
  ProgramResult execute(RunRecord& run, RunShared& shared, std::optional<json> resume_value);
  // After an attempt: keeps an Interrupted run for resume (releasing the
  // longest-waiting ones past the bound) or releases a finished one. An
  // Interrupted attempt cancelled before it was settled ends the run.
  void settle(const std::shared_ptr<RunRecord>& run, RunShared& shared, ProgramTerminalStatus status);
  // Whether a `waiting` entry still stands for a held run; under `mu`.
  bool waits(const std::pair<std::string, std::uint64_t>& entry) const;
  // Drops a run that can no longer move, and its core threads.
  void release(const std::shared_ptr<RunRecord>& run);
};

// A ProgramResult with `code` as failure, the run's identity and no progress.
ProgramResult shutdown_result(const RunShared& shared);

// Refuses (std::invalid_argument) a pending id other than the input's, an
// input no longer awaiting, an expired one (marked Expired) and a value that
// fails its schema (type, enum, required, properties).
void check_resume(ProgramPendingInput& pending, const std::string& pending_id, const json& value);

}  // namespace tarnel::program
