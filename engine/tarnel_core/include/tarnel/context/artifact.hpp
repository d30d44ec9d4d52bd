// A piece of context placed beside the history: derived context, a required
// skill, hook output, a hard constraint or raw history. Immutable once made;
// its content is addressed by content_digest and the whole by id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarnel/context/enums.hpp"
#include "tarnel/context/sealed_record.hpp"
#include "tarnel/json.hpp"

namespace tarnel {

struct ContextArtifactData {
  ContextArtifactKind kind = ContextArtifactKind::DerivedContext;
  std::string producer_id;
  std::string source_digest;
  std::string source_feed_id;
  std::uint64_t covers_from_sequence = 0;
  std::uint64_t covers_through_sequence = 0;
  std::string media_type;
  ContextPlacement placement = ContextPlacement::BeforeLatestUser;
  std::int32_t priority = 0;
  bool required = false;
  json content;
};

class ContextArtifact : public SealedRecord<ContextArtifactData> {
 public:
  // Validation failures throw std::invalid_argument.
  static ContextArtifact create(ContextArtifactData data);
  static ContextArtifact parse(std::string_view text);

  ContextArtifactKind kind() const noexcept { return data_.kind; }
  const std::string& producer_id() const noexcept { return data_.producer_id; }
  const std::string& source_digest() const noexcept { return data_.source_digest; }
  const std::string& source_feed_id() const noexcept { return data_.source_feed_id; }
  std::uint64_t covers_from_sequence() const noexcept { return data_.covers_from_sequence; }
  std::uint64_t covers_through_sequence() const noexcept { return data_.covers_through_sequence; }
  const std::string& media_type() const noexcept { return data_.media_type; }
  ContextPlacement placement() const noexcept { return data_.placement; }
  std::int32_t priority() const noexcept { return data_.priority; }
  bool required() const noexcept { return data_.required; }
  json content() const { return data_.content; }
  const std::string& content_digest() const noexcept { return content_digest_; }

  // Required inputs of a transformation: flagged, skills and constraints.
  bool must_be_preserved() const noexcept;

 private:
  ContextArtifact() = default;

  std::string content_digest_;
};

}  // namespace tarnel
