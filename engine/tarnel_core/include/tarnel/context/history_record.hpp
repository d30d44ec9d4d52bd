// One entry of a durable conversation history: a portable message with its
// place in a feed, its trust class and its provenance. Immutable once made;
// its id hashes its canonical portable text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "osk/model.hpp"
#include "tarnel/context/enums.hpp"
#include "tarnel/context/sealed_record.hpp"
#include "tarnel/json.hpp"

namespace osk {
class NativeArchive;
}

namespace tarnel {

struct RuntimeHistoryRecordData {
  std::string feed_id;
  std::uint64_t sequence = 0;
  std::string message_id;
  RuntimeTrustClass trust = RuntimeTrustClass::UntrustedInput;
  osk::Message message;
  std::optional<json> source_payload;
  std::optional<std::string> source_media_type;
  std::optional<std::string> predecessor_id;
};

class RuntimeHistoryRecord : public SealedRecord<RuntimeHistoryRecordData> {
 public:
  // Validation failures throw std::invalid_argument. Sequences and
  // predecessors are the stores' business: any well-formed data is a record.
  static RuntimeHistoryRecord create(RuntimeHistoryRecordData data);
  // Reads either form written by serialize_canonical. A text that refers to
  // archived native data needs that archive and its owner scope.
  static RuntimeHistoryRecord parse(std::string_view stored_bytes,
                                    const std::shared_ptr<osk::NativeArchive>& archive = nullptr,
                                    std::string_view owner_id = {});

  const std::string& feed_id() const noexcept { return data_.feed_id; }
  std::uint64_t sequence() const noexcept { return data_.sequence; }
  const std::string& message_id() const noexcept { return data_.message_id; }
  RuntimeTrustClass trust() const noexcept { return data_.trust; }
  const osk::Message& message() const noexcept { return data_.message; }
  const std::optional<json>& source_payload() const noexcept { return data_.source_payload; }
  const std::optional<std::string>& source_media_type() const noexcept { return data_.source_media_type; }
  const std::optional<std::string>& predecessor_id() const noexcept { return data_.predecessor_id; }

  // The portable form: native replay data and wire output are left out.
  using SealedRecord::serialize_canonical;
  // The archive form: a message with native data is saved to `archive` (bound
  // to the record id) and referenced from the text; without native data this
  // is the portable form. `owner_id` must be the archive's owner scope, and
  // native data without an archive is refused rather than dropped.
  std::string serialize_canonical(const std::shared_ptr<osk::NativeArchive>& archive,
                                  std::string_view owner_id) const;

 private:
  RuntimeHistoryRecord() = default;
};

}  // namespace tarnel
