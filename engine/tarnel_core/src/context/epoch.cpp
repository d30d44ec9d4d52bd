/*
 * Builds and parses context epoch records: a run's numbered epoch, its optional predecessor, the
 * feed window of raw history it covers with that window's digest, and the artifacts it holds.
 * create validates, writes the body and seals it; parse reads the fields back, rebuilds through
 * create and demands identical text.
 */
#include "tarnel/context/epoch.hpp"

#include <algorithm>

#include "record_form.hpp"

namespace tarnel {

namespace {

using namespace context_detail;

constexpr std::string_view kWhat = "context epoch";

// Artifact ids must each be valid text and must not repeat.
void check(const ContextEpochData& d) {
  check_text(kWhat, "run_id", d.run_id);
  check_optional_text(kWhat, "predecessor_id", d.predecessor_id);
  check_text(kWhat, "feed_id", d.feed_id);
  check_digest_field(kWhat, "raw_window_digest", d.raw_window_digest);
  check_texts(kWhat, "artifact_ids", d.artifact_ids);
  check_unique(kWhat, "artifact_ids", d.artifact_ids);
  name_of(kWhat, "guarantee_profile", d.guarantee_profile, kGuaranteeNames);
  // The window (0, 0) stands for no raw history and needs no digest. Any other window must start
  // at 1 or above and must not run backwards. For example, (0, 4) and (5, 3) are refused, while
  // (1, 1) is accepted if it carries a digest.
  bool empty_window = d.raw_from_sequence == 0 && d.raw_through_sequence == 0;
  if (empty_window) return;
  if (d.raw_from_sequence == 0 || d.raw_from_sequence > d.raw_through_sequence)
    refuse(kWhat, "the raw window must be (0, 0) or run from 1 upwards");
  if (d.raw_window_digest.empty()) refuse(kWhat, "a non-empty raw window needs its digest");
}

}  // namespace

ContextEpoch ContextEpoch::create(ContextEpochData data) {
  check(data);
  json body = record_body("context_epoch");
  body["run_id"] = data.run_id;
  body["sequence"] = data.sequence;
  // The key is written only when a predecessor exists, which is why parse lists predecessor_id
  // among the optional keys.
  if (data.predecessor_id) body["predecessor_id"] = *data.predecessor_id;
  body["feed_id"] = data.feed_id;
  body["raw_from_sequence"] = data.raw_from_sequence;
  body["raw_through_sequence"] = data.raw_through_sequence;
  body["raw_window_digest"] = data.raw_window_digest;
  body["artifact_ids"] = data.artifact_ids;
  body["guarantee_profile"] = name_of(kWhat, "guarantee_profile", data.guarantee_profile, kGuaranteeNames);
  auto sealed = seal_text(kWhat, std::move(body));
  ContextEpoch out;
  out.seal(std::move(data), std::move(sealed.id), std::move(sealed.text));
  return out;
}

ContextEpoch ContextEpoch::parse(std::string_view text) {
  // The first list is the required keys; predecessor_id is the only optional one.
  StoredRecord stored(kWhat, "context_epoch", text,
                      {"run_id", "sequence", "feed_id", "raw_from_sequence", "raw_through_sequence",
                       "raw_window_digest", "artifact_ids", "guarantee_profile"},
                      {"predecessor_id"});
  const Fields& f = stored.fields();
  ContextEpochData data;
  data.run_id = f.text("run_id");
  data.sequence = f.u64("sequence");
  data.predecessor_id = f.optional_text("predecessor_id");
  data.feed_id = f.text("feed_id");
  data.raw_from_sequence = f.u64("raw_from_sequence");
  data.raw_through_sequence = f.u64("raw_through_sequence");
  data.raw_window_digest = f.text("raw_window_digest");
  data.artifact_ids = f.texts("artifact_ids");
  data.guarantee_profile = f.member<RuntimeGuaranteeProfile>("guarantee_profile", kGuaranteeNames);
  // Rebuilding through create checks the window rules again and makes parse refuse any text not in
  // canonical form.
  auto made = create(std::move(data));
  require_same_text(kWhat, text, made.canonical_);
  return made;
}

// A linear scan over the epoch's artifact ids; uniqueness is enforced in check, so the first match
// is the only one.
bool ContextEpoch::has_artifact(std::string_view artifact_id) const noexcept {
  return std::find(data_.artifact_ids.begin(), data_.artifact_ids.end(), artifact_id) != data_.artifact_ids.end();
}

}  // namespace tarnel
