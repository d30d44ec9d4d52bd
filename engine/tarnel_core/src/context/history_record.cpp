/*
 * Builds, parses and serializes one message of a history feed. A record has two text forms: the
 * portable form, sealed by create, and an archive form that adds "native_ref" when the message
 * carries native data kept in an osk::NativeArchive. Both forms share the portable form's id.
 * serialize_canonical saves native data to the archive and writes the archive form. parse loads
 * the message back from that reference, checks it against the portable message, and demands that
 * the rebuilt text match the stored bytes exactly. Any archive passed in must belong to the given
 * owner.
 */
#include "tarnel/context/history_record.hpp"

#include <stdexcept>
#include <variant>

#include "osk/native_archive.hpp"
#include "record_form.hpp"
#include "tarnel/context/message_codec.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel {

namespace {

using namespace context_detail;

constexpr std::string_view kWhat = "history record";

// The optional fields are checked only when present; source_payload must pass the JSON check.
void check(const RuntimeHistoryRecordData& d) {
  check_text(kWhat, "feed_id", d.feed_id);
  check_text(kWhat, "message_id", d.message_id);
  name_of(kWhat, "trust", d.trust, kTrustNames);
  if (d.source_payload) check_json(kWhat, "source_payload", *d.source_payload);
  check_optional_text(kWhat, "source_media_type", d.source_media_type);
  check_optional_text(kWhat, "predecessor_id", d.predecessor_id);
}

// Shared by create and archive_text, so the two text forms differ only in the keys archive_text
// adds.
json body_of(const RuntimeHistoryRecordData& d) {
  json body = record_body("history_record");
  body["feed_id"] = d.feed_id;
  body["sequence"] = d.sequence;
  body["message_id"] = d.message_id;
  body["trust"] = name_of(kWhat, "trust", d.trust, kTrustNames);
  body["message"] = portable_message_to_json(d.message);
  if (d.source_payload) body["source_payload"] = *d.source_payload;
  if (d.source_media_type) body["source_media_type"] = *d.source_media_type;
  if (d.predecessor_id) body["predecessor_id"] = *d.predecessor_id;
  return body;
}

// The archive form: the portable form plus the reference of the archived
// message. The id stays the portable form's.
std::string archive_text(json body, const std::string& id, const std::string& native_ref) {
  // The id is set to the portable form's id as given, not recomputed over a body that now includes
  // native_ref.
  body["native_ref"] = native_ref;
  body["id"] = id;
  return support::dump_canonical(body);
}

// Records refer to their archive only through its owner scope, so a record of
// one owner can never be written into or read from another owner's archive.
void check_owner(const std::shared_ptr<osk::NativeArchive>& archive, std::string_view owner_id) {
  // With no archive there is nothing to check, so a null archive passes for any owner.
  if (archive && archive->owner_scope() != owner_id)
    refuse(kWhat, "owner_id is not the native archive's owner scope");
}

osk::Message load_native(const osk::NativeArchive& archive, const std::string& native_ref, const std::string& id,
                         const json& portable) {
  // The record's id is passed with the reference, as in the matching save in serialize_canonical.
  auto loaded = archive.load(native_ref, id);
  if (auto* error = std::get_if<osk::Error>(&loaded)) refuse(kWhat, "native archive: " + error->safe_message);
  auto& messages = std::get<std::vector<osk::Message>>(loaded);
  if (messages.size() != 1) refuse(kWhat, "the archived record holds no single message");
  // The loaded message must give the same portable JSON as the record's own message, so the
  // archive can add native data but cannot change the content the id seals.
  if (support::dump_canonical(portable_message_to_json(messages.front())) != support::dump_canonical(portable))
    refuse(kWhat, "the archived message differs from the record's message");
  return std::move(messages.front());
}

}  // namespace

RuntimeHistoryRecord RuntimeHistoryRecord::create(RuntimeHistoryRecordData data) {
  check(data);
  auto sealed = seal_text(kWhat, body_of(data));
  RuntimeHistoryRecord out;
  out.seal(std::move(data), std::move(sealed.id), std::move(sealed.text));
  return out;
}

RuntimeHistoryRecord RuntimeHistoryRecord::parse(std::string_view stored_bytes,
                                                 const std::shared_ptr<osk::NativeArchive>& archive,
                                                 std::string_view owner_id) {
  // The owner check runs before any parsing, so a mismatched archive is refused even for texts
  // without native_ref.
  check_owner(archive, owner_id);
  StoredRecord stored(kWhat, "history_record", stored_bytes,
                      {"feed_id", "sequence", "message_id", "trust", "message"},
                      {"source_payload", "source_media_type", "predecessor_id"}, {"native_ref"});
  const Fields& f = stored.fields();
  RuntimeHistoryRecordData data;
  data.feed_id = f.text("feed_id");
  data.sequence = f.u64("sequence");
  data.message_id = f.text("message_id");
  data.trust = f.member<RuntimeTrustClass>("trust", kTrustNames);
  data.message = portable_message_from_json(f.at("message"));
  if (f.has("source_payload")) data.source_payload = f.at("source_payload");
  data.source_media_type = f.optional_text("source_media_type");
  data.predecessor_id = f.optional_text("predecessor_id");
  auto native_ref = f.optional_text("native_ref");
  if (native_ref) {
    // A text with native_ref cannot be parsed without its archive, since the portable message
    // alone lacks the native data.
    if (!archive) refuse(kWhat, "the text refers to archived native data; parse it with its native archive");
    // The loaded message, which carries the native data, replaces the one read from JSON.
    data.message = load_native(*archive, *native_ref, stored.id(), f.at("message"));
  }
  auto made = create(std::move(data));
  // The expected text is chosen by form: an archive-form input is compared with archive_text built
  // from the rebuilt data and the same reference, and a portable input with the sealed canonical
  // text.
  auto rebuilt = native_ref ? archive_text(body_of(made.data_), made.id_, *native_ref) : made.canonical_;
  require_same_text(kWhat, stored_bytes, rebuilt);
  return made;
}

std::string RuntimeHistoryRecord::serialize_canonical(const std::shared_ptr<osk::NativeArchive>& archive,
                                                      std::string_view owner_id) const {
  check_owner(archive, owner_id);
  // A message with no native data needs no archive and always serializes to the portable canonical
  // text.
  if (!has_native_data(data_.message)) return canonical_;
  if (!archive) refuse(kWhat, "the message carries native data; serialize it with a native archive");
  auto saved = archive->save({data_.message}, id_);
  // A failed save throws std::runtime_error rather than calling refuse.
  if (auto* error = std::get_if<osk::Error>(&saved))
    throw std::runtime_error("history record: native archive: " + error->safe_message);
  return archive_text(body_of(data_), id_, std::get<std::string>(saved));
}

}  // namespace tarnel
