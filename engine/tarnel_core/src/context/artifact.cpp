/*
 * Builds and reads back sealed context artifact records. create validates the data, digests the
 * canonical dump of the content, lays every field into a record body named context_artifact and
 * seals it, keeping the data with the resulting id and text. parse reads the stored fields back
 * into data and rebuilds the artifact through create, so a parsed artifact passes the same checks
 * as a created one; require_same_text then holds the rebuilt canonical text against the input.
 * must_be_preserved reports whether an artifact has to be kept.
 */
#include "tarnel/context/artifact.hpp"

#include "record_form.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel {

namespace {

using namespace context_detail;

constexpr std::string_view kWhat = "context artifact";

// Refuses data that cannot be stored. name_of is called here only for its check, and its result is
// dropped. A window whose two bounds are equal passes, e.g. 5..5 covers one record, while 6..5 is
// refused.
void check(const ContextArtifactData& d) {
  check_text(kWhat, "producer_id", d.producer_id);
  check_digest_field(kWhat, "source_digest", d.source_digest);
  check_text(kWhat, "source_feed_id", d.source_feed_id);
  check_text(kWhat, "media_type", d.media_type);
  name_of(kWhat, "kind", d.kind, kArtifactKindNames);
  name_of(kWhat, "placement", d.placement, kPlacementNames);
  if (d.covers_from_sequence > d.covers_through_sequence)
    refuse(kWhat, "covers_from_sequence is after covers_through_sequence");
  check_json(kWhat, "content", d.content);
}

}  // namespace

ContextArtifact ContextArtifact::create(ContextArtifactData data) {
  check(data);
  ContextArtifact out;
  // The digest is taken over the canonical dump of the content, not over whatever text the content
  // came from.
  out.content_digest_ = digest_of(support::dump_canonical(data.content));
  json body = record_body("context_artifact");
  body["kind"] = name_of(kWhat, "kind", data.kind, kArtifactKindNames);
  body["producer_id"] = data.producer_id;
  body["source_digest"] = data.source_digest;
  body["source_feed_id"] = data.source_feed_id;
  body["covers_from_sequence"] = data.covers_from_sequence;
  body["covers_through_sequence"] = data.covers_through_sequence;
  body["media_type"] = data.media_type;
  body["placement"] = name_of(kWhat, "placement", data.placement, kPlacementNames);
  body["priority"] = data.priority;
  body["required"] = data.required;
  body["content"] = data.content;
  body["content_digest"] = out.content_digest_;
  // The data is moved into the artifact only after sealing, because the body was built from it.
  auto sealed = seal_text(kWhat, std::move(body));
  out.seal(std::move(data), std::move(sealed.id), std::move(sealed.text));
  return out;
}

ContextArtifact ContextArtifact::parse(std::string_view text) {
  StoredRecord stored(kWhat, "context_artifact", text,
                      {"kind", "producer_id", "source_digest", "source_feed_id", "covers_from_sequence",
                       "covers_through_sequence", "media_type", "placement", "priority", "required", "content",
                       "content_digest"});
  const Fields& f = stored.fields();
  ContextArtifactData data;
  data.kind = f.member<ContextArtifactKind>("kind", kArtifactKindNames);
  data.producer_id = f.text("producer_id");
  data.source_digest = f.text("source_digest");
  data.source_feed_id = f.text("source_feed_id");
  data.covers_from_sequence = f.u64("covers_from_sequence");
  data.covers_through_sequence = f.u64("covers_through_sequence");
  data.media_type = f.text("media_type");
  data.placement = f.member<ContextPlacement>("placement", kPlacementNames);
  data.priority = f.i32("priority");
  data.required = f.flag("required");
  data.content = f.at("content");
  // Going through create reapplies every check and recomputes content_digest from the content, so
  // a stored content_digest is never taken as given.
  auto made = create(std::move(data));
  require_same_text(kWhat, text, made.canonical_);
  return made;
}

// The required flag, or either of the two kinds, is enough on its own; the flag need not be set
// for those kinds.
bool ContextArtifact::must_be_preserved() const noexcept {
  return data_.required || data_.kind == ContextArtifactKind::RequiredSkill ||
         data_.kind == ContextArtifactKind::HardConstraint;
}

}  // namespace tarnel
