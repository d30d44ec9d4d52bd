// Provider usage accounting of a run: the providers' own reports, kept apart
// from the conservative figures a token budget is enforced with.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "osk/model.hpp"

namespace tarnel {

class UsageAccumulator {
 public:
  struct AuthoritySnapshot {
    std::uint64_t charged = 0;
    std::uint64_t reserved = 0;
    std::vector<std::string> provider_effects;
    osk::Usage reports;
    bool has_report = false;
  };

  // A final report: present counts are summed (absent ones stay absent) and
  // its total is charged (else the provider's total, else input + output).
  void add(const osk::Usage& usage);
  // A partial report of a call still in flight: shown in snapshots as
  // Partial, never charged. The next final report replaces it.
  void observe(const osk::Usage& usage);
  // Reserves a call's conservative bound until it settles.
  void reserve(std::uint64_t tokens);
  void release(std::uint64_t tokens);

  osk::Usage snapshot() const;
  AuthoritySnapshot authority_snapshot() const;
  // The final reports summed: authority_snapshot().reports alone.
  osk::Usage reports() const;
  // charged + reserved, saturating.
  std::uint64_t total_tokens_wide() const;

 private:
  mutable std::mutex mu_;
  osk::Usage finals_;
  osk::Usage partial_;
  bool has_final_ = false;
  bool has_partial_ = false;
  std::uint64_t charged_ = 0;
  std::uint64_t reserved_ = 0;
};

}  // namespace tarnel
