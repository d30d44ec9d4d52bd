// A sealed stretch of a run's durable context: a window of one feed's raw
// records, named by its digest, and the artifacts that belong to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/context/enums.hpp"
#include "tarnel/context/sealed_record.hpp"

namespace tarnel {

// The fields an epoch is made from; create or parse seals them together with the record's id and
// canonical text.
struct ContextEpochData {
  std::string run_id;
  std::uint64_t sequence = 0;
  std::optional<std::string> predecessor_id;
  std::string feed_id;
  // The window's first and last feed sequences; the empty window is (0, 0) with no record ids, as
  // history_window_digest defines it.
  std::uint64_t raw_from_sequence = 0;
  std::uint64_t raw_through_sequence = 0;
  // Expected to match history_window_digest over this window, which the turn assembler checks
  // against the store.
  std::string raw_window_digest;
  std::vector<std::string> artifact_ids;
  // Defaults to Recorded, so a controller in the strict profile refuses an epoch made without
  // setting this to Strict.
  RuntimeGuaranteeProfile guarantee_profile = RuntimeGuaranteeProfile::Recorded;
};

class ContextEpoch : public SealedRecord<ContextEpochData> {
 public:
  // Validation failures throw std::invalid_argument.
  static ContextEpoch create(ContextEpochData data);
  static ContextEpoch parse(std::string_view text);

  const std::string& run_id() const noexcept { return data_.run_id; }
  std::uint64_t sequence() const noexcept { return data_.sequence; }
  const std::optional<std::string>& predecessor_id() const noexcept { return data_.predecessor_id; }
  const std::string& feed_id() const noexcept { return data_.feed_id; }
  std::uint64_t raw_from_sequence() const noexcept { return data_.raw_from_sequence; }
  std::uint64_t raw_through_sequence() const noexcept { return data_.raw_through_sequence; }
  const std::string& raw_window_digest() const noexcept { return data_.raw_window_digest; }
  const std::vector<std::string>& artifact_ids() const noexcept { return data_.artifact_ids; }
  RuntimeGuaranteeProfile guarantee_profile() const noexcept { return data_.guarantee_profile; }

  bool has_artifact(std::string_view artifact_id) const noexcept;

 private:
  // Private, so epochs outside this class come only from create or parse, or as copies of those.
  ContextEpoch() = default;
};

}  // namespace tarnel
