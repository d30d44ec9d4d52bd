/*
 * Keeps admitted programs keyed by version id, and program transitions grouped by run id, in
 * memory behind a mutex. The transition store keeps at most max_runs runs and drops the run that
 * was first seen earliest.
 */
#include "tarnel/program/stores.hpp"

#include <algorithm>

namespace tarnel::program {

ProgramStore::~ProgramStore() = default;
ProgramTransitionStore::~ProgramTransitionStore() = default;

AdmittedProgram InMemoryProgramStore::put(AdmittedProgram program) {
  std::lock_guard lock(mu_);
  auto id = program.version.id();
  // try_emplace keeps the first program stored under an id. A duplicate put returns that stored
  // program, not the argument.
  return programs_.try_emplace(std::move(id), std::move(program)).first->second;
}

std::optional<AdmittedProgram> InMemoryProgramStore::find(const std::string& version_id) const {
  std::lock_guard lock(mu_);
  auto it = programs_.find(version_id);
  if (it == programs_.end()) return std::nullopt;
  return it->second;
}

// A max_runs of 0 is raised to 1.
InMemoryProgramTransitionStore::InMemoryProgramTransitionStore(std::size_t max_runs)
    : max_runs_(std::max<std::size_t>(max_runs, 1)) {}

void InMemoryProgramTransitionStore::append(ProgramTransition transition) {
  // Declared before the lock guard, so it is destroyed after the mutex is released.
  std::vector<ProgramTransition> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  auto [it, fresh] = by_run_.try_emplace(transition.run_id);
  it->second.push_back(std::move(transition));
  // Appending to a known run does not change its place in the eviction order.
  if (!fresh) return;
  order_.push_back(it->first);
  if (order_.size() <= max_runs_) return;
  auto oldest = by_run_.find(order_.front());
  dropped = std::move(oldest->second);
  by_run_.erase(oldest);
  order_.pop_front();
}

std::vector<ProgramTransition> InMemoryProgramTransitionStore::transitions(const std::string& run_id) const {
  std::lock_guard lock(mu_);
  auto it = by_run_.find(run_id);
  if (it == by_run_.end()) return {};
  return it->second;
}

}  // namespace tarnel::program
