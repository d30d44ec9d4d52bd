// Where a catalog keeps admitted programs, and where a runtime writes what
// happened to each run. The in-memory stores here are what a local host uses;
// both are safe to call from any thread and never call out under their lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/program/admission.hpp"
#include "tarnel/program/bundle.hpp"

namespace tarnel::program {

// A version with what it was admitted from and under.
struct AdmittedProgram {
  std::shared_ptr<const ProgramBundle> bundle;
  ProgramVersion version;
  std::shared_ptr<const PolicySnapshot> policy;
};

class ProgramStore {
 public:
  virtual ~ProgramStore();
  // Keeps the first program stored under a version id; returns it.
  virtual AdmittedProgram put(AdmittedProgram program) = 0;
  virtual std::optional<AdmittedProgram> find(const std::string& version_id) const = 0;
};

class InMemoryProgramStore final : public ProgramStore {
 public:
  AdmittedProgram put(AdmittedProgram program) override;
  std::optional<AdmittedProgram> find(const std::string& version_id) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, AdmittedProgram> programs_;
};

// One step in a run's life ("started", "interrupted", "resumed", "ended") or
// in an owner scope's activations ("activated", "rolled_back", run_id "").
struct ProgramTransition {
  std::string owner_scope;
  std::string run_id;
  std::uint64_t attempt = 0;
  std::string kind;
  std::string version_id;
  std::string operation_id;
  std::optional<ProgramTerminalStatus> status;  // for "interrupted" and "ended"
  std::string detail;  // the result id, the activation id or the correlation id
};

class ProgramTransitionStore {
 public:
  virtual ~ProgramTransitionStore();
  virtual void append(ProgramTransition transition) = 0;
  // Oldest first; empty for a run the store does not (or no longer) hold.
  virtual std::vector<ProgramTransition> transitions(const std::string& run_id) const = 0;
};

// Keeps the transitions of the `max_runs` runs most recently begun (each run
// whole), so a long-lived host's journal does not grow without end.
class InMemoryProgramTransitionStore final : public ProgramTransitionStore {
 public:
  static constexpr std::size_t kDefaultMaxRuns = 4096;
  explicit InMemoryProgramTransitionStore(std::size_t max_runs = kDefaultMaxRuns);
  void append(ProgramTransition transition) override;
  std::vector<ProgramTransition> transitions(const std::string& run_id) const override;

 private:
  std::size_t max_runs_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<ProgramTransition>> by_run_;
  std::deque<std::string> order_;  // run ids, oldest first
};

}  // namespace tarnel::program
