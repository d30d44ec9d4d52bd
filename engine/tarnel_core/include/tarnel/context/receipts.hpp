// Receipts of what the runtime did with an epoch: one assembled turn, or one
// transformation of the epoch's context. Both are made and parsed against the
// epoch and the artifacts they name, and refuse anything that does not match.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/context/artifact.hpp"
#include "tarnel/context/epoch.hpp"
#include "tarnel/context/sealed_record.hpp"

namespace tarnel {

struct ContextAssemblyReceiptData {
  std::string context_epoch_id;  // empty: bound to the epoch it is made against
  std::string normalized_request_digest;
  std::string message_window_digest;
  std::vector<std::string> artifact_ids;
  std::vector<std::string> required_skill_artifact_ids;
  std::uint64_t raw_from_sequence = 0;
  std::uint64_t raw_through_sequence = 0;
  std::uint64_t estimated_input_tokens = 0;
  std::uint64_t mandatory_input_tokens = 0;
};

class ContextAssemblyReceipt : public SealedRecord<ContextAssemblyReceiptData> {
 public:
  // `artifacts` must hold every artifact the receipt names. Failures throw
  // std::invalid_argument.
  static ContextAssemblyReceipt create(ContextAssemblyReceiptData data, const ContextEpoch& epoch,
                                       const std::vector<ContextArtifact>& artifacts);
  static ContextAssemblyReceipt parse(std::string_view text, const ContextEpoch& epoch,
                                      const std::vector<ContextArtifact>& artifacts);

  const std::string& context_epoch_id() const noexcept { return data_.context_epoch_id; }
  const std::string& normalized_request_digest() const noexcept { return data_.normalized_request_digest; }
  const std::string& message_window_digest() const noexcept { return data_.message_window_digest; }
  const std::vector<std::string>& artifact_ids() const noexcept { return data_.artifact_ids; }
  const std::vector<std::string>& required_skill_artifact_ids() const noexcept {
    return data_.required_skill_artifact_ids;
  }
  std::uint64_t raw_from_sequence() const noexcept { return data_.raw_from_sequence; }
  std::uint64_t raw_through_sequence() const noexcept { return data_.raw_through_sequence; }
  std::uint64_t estimated_input_tokens() const noexcept { return data_.estimated_input_tokens; }
  std::uint64_t mandatory_input_tokens() const noexcept { return data_.mandatory_input_tokens; }

 private:
  ContextAssemblyReceipt() = default;
};

struct ContextTransformReceiptData {
  std::string source_context_epoch_id;  // empty: bound to the epoch it is made against
  std::string transformer_identity;
  std::vector<std::string> input_artifact_ids;
  std::vector<std::string> output_artifact_ids;
  std::vector<std::string> preserved_required_artifact_ids;
};

class ContextTransformReceipt : public SealedRecord<ContextTransformReceiptData> {
 public:
  // `inputs` are the artifacts the transformer consumed, `outputs` those it
  // produced. Failures throw std::invalid_argument.
  static ContextTransformReceipt create(ContextTransformReceiptData data, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs);
  static ContextTransformReceipt parse(std::string_view text, const ContextEpoch& epoch,
                                       const std::vector<ContextArtifact>& inputs,
                                       const std::vector<ContextArtifact>& outputs);

  const std::string& source_context_epoch_id() const noexcept { return data_.source_context_epoch_id; }
  const std::string& transformer_identity() const noexcept { return data_.transformer_identity; }
  const std::vector<std::string>& input_artifact_ids() const noexcept { return data_.input_artifact_ids; }
  const std::vector<std::string>& output_artifact_ids() const noexcept { return data_.output_artifact_ids; }
  const std::vector<std::string>& preserved_required_artifact_ids() const noexcept {
    return data_.preserved_required_artifact_ids;
  }

 private:
  friend void validate_context_transform_receipt(const ContextTransformReceipt&, const ContextEpoch&,
                                                 const std::vector<ContextArtifact>&,
                                                 const std::vector<ContextArtifact>&);
  ContextTransformReceipt() = default;
};

// Reruns the checks of ContextTransformReceipt::create on a made receipt;
// throws std::invalid_argument when it does not match.
void validate_context_transform_receipt(const ContextTransformReceipt& receipt, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs);

}  // namespace tarnel
