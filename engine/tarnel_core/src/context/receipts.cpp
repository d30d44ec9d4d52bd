/*
 * Checks and seals two context receipts. An assembly receipt names the artifacts and raw history
 * window a turn was built from. A transform receipt names what a transformer consumed, produced
 * and kept. Each create runs its check function against the given epoch and artifacts, builds a
 * record body and seals it through the shared record form, so the id hashes every field. Each
 * parse reads a stored record strictly, rebuilds the receipt through create so the same checks run
 * against the caller's epoch and artifacts, and then requires the rebuilt text to equal the stored
 * one. The check functions may write the epoch id into the data, so they take it by reference.
 */
#include "tarnel/context/receipts.hpp"

#include <algorithm>
#include <set>

#include "record_form.hpp"

namespace tarnel {

namespace {

using namespace context_detail;

// Prefix of every assembly refusal, e.g. "assembly receipt: mandatory_input_tokens exceeds
// estimated_input_tokens".
constexpr std::string_view kAssembly = "assembly receipt";
constexpr std::string_view kTransform = "transform receipt";

// An empty epoch id binds the receipt to the epoch it is made against.
void bind_epoch(std::string_view what, std::string& epoch_id, const ContextEpoch& epoch) {
  if (epoch_id.empty()) epoch_id = epoch.id();
  // Runs after the binding, so only a receipt that already named some other epoch is refused here.
  if (epoch_id != epoch.id()) refuse(what, "the receipt names another context epoch");
}

// Linear search by id; the pointer refers into `artifacts` and is nullptr when no artifact has the
// id.
const ContextArtifact* find_artifact(const std::vector<ContextArtifact>& artifacts, std::string_view id) {
  auto it = std::find_if(artifacts.begin(), artifacts.end(), [&](const auto& a) { return a.id() == id; });
  return it == artifacts.end() ? nullptr : &*it;
}

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Digest fields may be empty, since check_digest_field accepts "". Given artifacts may include
// more than artifact_ids lists; only the listed ones must be present.
void check_assembly(ContextAssemblyReceiptData& d, const ContextEpoch& epoch,
                    const std::vector<ContextArtifact>& artifacts) {
  check_text(kAssembly, "context_epoch_id", d.context_epoch_id);
  check_digest_field(kAssembly, "normalized_request_digest", d.normalized_request_digest);
  check_digest_field(kAssembly, "message_window_digest", d.message_window_digest);
  check_texts(kAssembly, "artifact_ids", d.artifact_ids);
  check_texts(kAssembly, "required_skill_artifact_ids", d.required_skill_artifact_ids);
  check_unique(kAssembly, "artifact_ids", d.artifact_ids);
  check_unique(kAssembly, "required_skill_artifact_ids", d.required_skill_artifact_ids);
  bind_epoch(kAssembly, d.context_epoch_id, epoch);
  for (const auto& id : d.artifact_ids) {
    if (!epoch.has_artifact(id)) refuse(kAssembly, "artifact '" + id + "' is not in the epoch");
    if (!find_artifact(artifacts, id)) refuse(kAssembly, "artifact '" + id + "' is not among the given artifacts");
  }
  for (const auto& id : d.required_skill_artifact_ids) {
    // This test must come before the kind check: an id in artifact_ids was already found among the
    // given artifacts, so the lookup below cannot return nullptr.
    if (!listed(d.artifact_ids, id)) refuse(kAssembly, "required skill '" + id + "' is not among artifact_ids");
    if (find_artifact(artifacts, id)->kind() != ContextArtifactKind::RequiredSkill)
      refuse(kAssembly, "required skill '" + id + "' is not a RequiredSkill artifact");
  }
  // (0, 0) means the receipt covers no raw history and skips the window check.
  bool empty_window = d.raw_from_sequence == 0 && d.raw_through_sequence == 0;
  // The window may run past the epoch's: a live tail appended after it.
  auto first = std::max<std::uint64_t>(epoch.raw_from_sequence(), 1);
  if (!empty_window && (d.raw_from_sequence < first || d.raw_from_sequence > d.raw_through_sequence))
    refuse(kAssembly, "the raw window must be (0, 0) or start inside the epoch's window");
  // Equal values pass; e.g. 900 mandatory of 1200 estimated passes, 1300 of 1200 is refused.
  if (d.mandatory_input_tokens > d.estimated_input_tokens)
    refuse(kAssembly, "mandatory_input_tokens exceeds estimated_input_tokens");
}

// The listed ids must be exactly the ids of the given artifacts.
void check_same_ids(std::string_view field, const std::vector<std::string>& ids,
                    const std::vector<ContextArtifact>& artifacts) {
  // Duplicates are refused first because the set comparison below would collapse them; order is
  // ignored, so [b, a] matches artifacts a then b.
  check_unique(kTransform, field, ids);
  std::set<std::string_view> given;
  for (const auto& artifact : artifacts) given.insert(artifact.id());
  std::set<std::string_view> named(ids.begin(), ids.end());
  if (given != named) refuse(kTransform, std::string(field) + " does not match the given artifacts");
}

// Unlike the assembly check, the given inputs and outputs must be exactly the listed ones, not a
// superset.
void check_transform(ContextTransformReceiptData& d, const ContextEpoch& epoch,
                     const std::vector<ContextArtifact>& inputs, const std::vector<ContextArtifact>& outputs) {
  check_text(kTransform, "source_context_epoch_id", d.source_context_epoch_id);
  check_text(kTransform, "transformer_identity", d.transformer_identity);
  check_texts(kTransform, "input_artifact_ids", d.input_artifact_ids);
  check_texts(kTransform, "output_artifact_ids", d.output_artifact_ids);
  check_texts(kTransform, "preserved_required_artifact_ids", d.preserved_required_artifact_ids);
  bind_epoch(kTransform, d.source_context_epoch_id, epoch);
  // check_text above only checks encoding, so emptiness needs its own test.
  if (d.transformer_identity.empty()) refuse(kTransform, "transformer_identity is empty");
  check_same_ids("input_artifact_ids", d.input_artifact_ids, inputs);
  check_same_ids("output_artifact_ids", d.output_artifact_ids, outputs);
  check_unique(kTransform, "preserved_required_artifact_ids", d.preserved_required_artifact_ids);
  for (const auto& id : d.input_artifact_ids)
    if (!epoch.has_artifact(id)) refuse(kTransform, "input '" + id + "' is not in the epoch");
  // A preserved id must be in both lists; with the id sets matched above, it is therefore one of
  // the given inputs and one of the given outputs.
  for (const auto& id : d.preserved_required_artifact_ids)
    if (!listed(d.input_artifact_ids, id) || !listed(d.output_artifact_ids, id))
      refuse(kTransform, "preserved artifact '" + id + "' is not both an input and an output");
  // Each input marked must_be_preserved has to be listed as preserved. Together with the rule
  // above, a required input cannot be dropped from the outputs.
  for (const auto& input : inputs) {
    if (!input.must_be_preserved()) continue;
    if (!listed(d.preserved_required_artifact_ids, input.id()))
      refuse(kTransform, "required input '" + input.id() + "' was not preserved");
  }
}

// Must write exactly the keys parse lists as fields; an extra key here would make the strict
// reader refuse every stored assembly receipt.
json assembly_body(const ContextAssemblyReceiptData& d) {
  json body = record_body("assembly_receipt");
  body["context_epoch_id"] = d.context_epoch_id;
  body["normalized_request_digest"] = d.normalized_request_digest;
  body["message_window_digest"] = d.message_window_digest;
  body["artifact_ids"] = d.artifact_ids;
  body["required_skill_artifact_ids"] = d.required_skill_artifact_ids;
  body["raw_from_sequence"] = d.raw_from_sequence;
  body["raw_through_sequence"] = d.raw_through_sequence;
  body["estimated_input_tokens"] = d.estimated_input_tokens;
  body["mandatory_input_tokens"] = d.mandatory_input_tokens;
  return body;
}

// Keys must match the field list in ContextTransformReceipt::parse for the same reason.
json transform_body(const ContextTransformReceiptData& d) {
  json body = record_body("transform_receipt");
  body["source_context_epoch_id"] = d.source_context_epoch_id;
  body["transformer_identity"] = d.transformer_identity;
  body["input_artifact_ids"] = d.input_artifact_ids;
  body["output_artifact_ids"] = d.output_artifact_ids;
  body["preserved_required_artifact_ids"] = d.preserved_required_artifact_ids;
  return body;
}

}  // namespace

// No key is left unhashed, so the id covers every field, including the epoch id that the check may
// have just bound.
ContextAssemblyReceipt ContextAssemblyReceipt::create(ContextAssemblyReceiptData data, const ContextEpoch& epoch,
                                                      const std::vector<ContextArtifact>& artifacts) {
  check_assembly(data, epoch, artifacts);
  auto sealed = seal_text(kAssembly, assembly_body(data));
  ContextAssemblyReceipt out;
  out.seal(std::move(data), std::move(sealed.id), std::move(sealed.text));
  return out;
}

ContextAssemblyReceipt ContextAssemblyReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                     const std::vector<ContextArtifact>& artifacts) {
  // StoredRecord refuses non-canonical text, a wrong type or version, unknown or missing keys and
  // an id that does not match the record.
  StoredRecord stored(kAssembly, "assembly_receipt", text,
                      {"context_epoch_id", "normalized_request_digest", "message_window_digest", "artifact_ids",
                       "required_skill_artifact_ids", "raw_from_sequence", "raw_through_sequence",
                       "estimated_input_tokens", "mandatory_input_tokens"});
  const Fields& f = stored.fields();
  ContextAssemblyReceiptData data;
  data.context_epoch_id = f.text("context_epoch_id");
  data.normalized_request_digest = f.text("normalized_request_digest");
  data.message_window_digest = f.text("message_window_digest");
  data.artifact_ids = f.texts("artifact_ids");
  data.required_skill_artifact_ids = f.texts("required_skill_artifact_ids");
  data.raw_from_sequence = f.u64("raw_from_sequence");
  data.raw_through_sequence = f.u64("raw_through_sequence");
  data.estimated_input_tokens = f.u64("estimated_input_tokens");
  data.mandatory_input_tokens = f.u64("mandatory_input_tokens");
  // Rebuilding through create re-runs every check against the caller's epoch and artifacts, so a
  // stored receipt is accepted only where it still holds.
  auto made = create(std::move(data), epoch, artifacts);
  // A stored receipt with an empty context_epoch_id fails here: create binds it to the epoch's id,
  // so the rebuilt text differs from the stored one.
  require_same_text(kAssembly, text, made.canonical_);
  return made;
}

ContextTransformReceipt ContextTransformReceipt::create(ContextTransformReceiptData data, const ContextEpoch& epoch,
                                                        const std::vector<ContextArtifact>& inputs,
                                                        const std::vector<ContextArtifact>& outputs) {
  check_transform(data, epoch, inputs, outputs);
  auto sealed = seal_text(kTransform, transform_body(data));
  ContextTransformReceipt out;
  out.seal(std::move(data), std::move(sealed.id), std::move(sealed.text));
  return out;
}

ContextTransformReceipt ContextTransformReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                       const std::vector<ContextArtifact>& inputs,
                                                       const std::vector<ContextArtifact>& outputs) {
  StoredRecord stored(kTransform, "transform_receipt", text,
                      {"source_context_epoch_id", "transformer_identity", "input_artifact_ids",
                       "output_artifact_ids", "preserved_required_artifact_ids"});
  const Fields& f = stored.fields();
  ContextTransformReceiptData data;
  data.source_context_epoch_id = f.text("source_context_epoch_id");
  data.transformer_identity = f.text("transformer_identity");
  data.input_artifact_ids = f.texts("input_artifact_ids");
  data.output_artifact_ids = f.texts("output_artifact_ids");
  data.preserved_required_artifact_ids = f.texts("preserved_required_artifact_ids");
  // Same sequence as the assembly parse: strict read, rebuild through create with the given inputs
  // and outputs, then byte comparison.
  auto made = create(std::move(data), epoch, inputs, outputs);
  require_same_text(kTransform, text, made.canonical_);
  return made;
}

void validate_context_transform_receipt(const ContextTransformReceipt& receipt, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs) {
  // Copied because check_transform takes its data by non-const reference and may write the epoch
  // id, while the receipt is const.
  ContextTransformReceiptData data = receipt.data_;
  check_transform(data, epoch, inputs, outputs);
}

}  // namespace tarnel
