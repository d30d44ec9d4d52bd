/*
 * Builds and parses the sealed, canonical text of a dispatch receipt and of a dispatch outcome
 * receipt. create validates the data, writes it as a JSON body, seals the body into an id and
 * canonical text, and returns a record holding both. parse reads the stored fields, rebuilds the
 * record through create and requires the rebuilt text to equal the input byte for byte. So any
 * text that parse accepts is one that create could have written.
 */
#include "tarnel/context/dispatch_receipts.hpp"

#include "record_form.hpp"

namespace tarnel {

namespace {

using namespace context_detail;

// Labels that name the record kind in refusal messages.
constexpr std::string_view kDispatch = "dispatch receipt";
constexpr std::string_view kOutcome = "dispatch outcome";

// The name_of call here discards its result; it is there so that a guarantee profile with no entry
// in kGuaranteeNames is refused before any body is built.
void check(const ProviderDispatchReceiptData& d) {
  check_text(kDispatch, "dispatch_id", d.dispatch_id);
  check_text(kDispatch, "provider_binding_identity", d.provider_binding_identity);
  check_text(kDispatch, "assembly_receipt_id", d.assembly_receipt_id);
  check_digest_field(kDispatch, "normalized_request_digest", d.normalized_request_digest);
  check_text(kDispatch, "model", d.model);
  name_of(kDispatch, "guarantee_profile", d.guarantee_profile, kGuaranteeNames);
}

void check(const ProviderDispatchOutcomeReceiptData& d) {
  check_text(kOutcome, "dispatch_id", d.dispatch_id);
  check_text(kOutcome, "dispatch_receipt_id", d.dispatch_receipt_id);
  check_digest_field(kOutcome, "response_digest", d.response_digest);
  check_text(kOutcome, "error", d.error);
  name_of(kOutcome, "state", d.state, kDispatchStateNames);
  // An outcome records only a finished dispatch, so AdmittedPending and every other state outside
  // these three are refused.
  bool settled = d.state == ProviderDispatchState::Succeeded || d.state == ProviderDispatchState::Failed ||
                 d.state == ProviderDispatchState::ReconciliationRequired;
  if (!settled) refuse(kOutcome, "state must be Succeeded, Failed or ReconciliationRequired");
}

}  // namespace

// The enumeration is written by its name, not its number. The id and canonical text come from
// seal_text over the finished body.
ProviderDispatchReceipt ProviderDispatchReceipt::create(ProviderDispatchReceiptData data) {
  check(data);
  json body = record_body("dispatch_receipt");
  body["dispatch_id"] = data.dispatch_id;
  body["provider_binding_identity"] = data.provider_binding_identity;
  body["assembly_receipt_id"] = data.assembly_receipt_id;
  body["normalized_request_digest"] = data.normalized_request_digest;
  body["model"] = data.model;
  body["guarantee_profile"] = name_of(kDispatch, "guarantee_profile", data.guarantee_profile, kGuaranteeNames);
  auto sealed = seal_text(kDispatch, std::move(body));
  ProviderDispatchReceipt out;
  out.seal(std::move(data), std::move(sealed.id), std::move(sealed.text));
  return out;
}

ProviderDispatchReceipt ProviderDispatchReceipt::parse(std::string_view text) {
  // Names all six fields the text must carry.
  StoredRecord stored(kDispatch, "dispatch_receipt", text,
                      {"dispatch_id", "provider_binding_identity", "assembly_receipt_id",
                       "normalized_request_digest", "model", "guarantee_profile"});
  const Fields& f = stored.fields();
  ProviderDispatchReceiptData data;
  data.dispatch_id = f.text("dispatch_id");
  data.provider_binding_identity = f.text("provider_binding_identity");
  data.assembly_receipt_id = f.text("assembly_receipt_id");
  data.normalized_request_digest = f.text("normalized_request_digest");
  data.model = f.text("model");
  data.guarantee_profile = f.member<RuntimeGuaranteeProfile>("guarantee_profile", kGuaranteeNames);
  // Going through create runs check again on the parsed values, and its canonical text is then
  // compared with the input. A text with the right values but another spelling, such as other key
  // order or spacing, is refused.
  auto made = create(std::move(data));
  require_same_text(kDispatch, text, made.canonical_);
  return made;
}

// Same shape as the dispatch receipt: check, then body, then seal. The state is written by name
// from kDispatchStateNames.
ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::create(ProviderDispatchOutcomeReceiptData data) {
  check(data);
  json body = record_body("dispatch_outcome");
  body["dispatch_id"] = data.dispatch_id;
  body["dispatch_receipt_id"] = data.dispatch_receipt_id;
  body["state"] = name_of(kOutcome, "state", data.state, kDispatchStateNames);
  body["response_digest"] = data.response_digest;
  body["error"] = data.error;
  auto sealed = seal_text(kOutcome, std::move(body));
  ProviderDispatchOutcomeReceipt out;
  out.seal(std::move(data), std::move(sealed.id), std::move(sealed.text));
  return out;
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::parse(std::string_view text) {
  StoredRecord stored(kOutcome, "dispatch_outcome", text,
                      {"dispatch_id", "dispatch_receipt_id", "state", "response_digest", "error"});
  const Fields& f = stored.fields();
  ProviderDispatchOutcomeReceiptData data;
  data.dispatch_id = f.text("dispatch_id");
  data.dispatch_receipt_id = f.text("dispatch_receipt_id");
  data.state = f.member<ProviderDispatchState>("state", kDispatchStateNames);
  data.response_digest = f.text("response_digest");
  data.error = f.text("error");
  // Rebuilding refuses an outcome whose text does not match its canonical form exactly, as for
  // dispatch receipts.
  auto made = create(std::move(data));
  require_same_text(kOutcome, text, made.canonical_);
  return made;
}

}  // namespace tarnel
