/*
 * Provides name lookups, error construction, usage reconciliation and accessors for the core model
 * types. The enum-to-name tables are indexed by the enum's numeric value, so each table must list
 * names in declaration order. Outcome accessors read either a Completion or the partial result of
 * a Failure, so callers get messages and usage the same way whatever the result.
 */
#include "osk/model.hpp"

#include "osk/events.hpp"

namespace osk {

// Returns the name at the kind's numeric index, so value 9 yields "Unknown". A value past the
// table's end yields an empty string.
const char* to_string(StopKind kind) noexcept {
  static const char* const names[] = {"EndTurn",      "ToolUse",   "MaxTokens",    "StopSequence",  "ContentFilter",
                                      "Refusal",      "PauseTurn", "ContextLimit", "MalformedCall", "Unknown"};
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(names) ? names[i] : "";
}

// Same indexing scheme as the StopKind overload, over the nineteen error kinds. An out-of-range
// value yields an empty string.
const char* to_string(ErrorKind kind) noexcept {
  static const char* const names[] = {
      "InvalidConfig", "InvalidRequest",   "Unsupported",    "Transport",  "ProtocolCorrupt",
      "Truncated",     "RemoteFailure",    "Cancelled",      "DeadlineExceeded", "ResourceLimit",
      "Misuse",        "ReplayIneligible", "Authentication", "Permission", "NotFound",
      "RateLimited",   "QuotaExhausted",   "LimitUnknown",   "Overloaded"};
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(names) ? names[i] : "";
}

// Fields not set here keep their default member values.
Error make_error(ErrorKind kind, std::string safe_message, RetrySafety retry_safety, RetryClass retry_class) {
  Error error;
  error.kind = kind;
  error.safe_message = std::move(safe_message);
  error.retry_class = retry_class;
  error.retry_safety = retry_safety;
  return error;
}

namespace {
constexpr std::string_view kFamilyNames[] = {"openai.chat", "anthropic.messages", "openai.responses",
                                             "google.generate", "google.interactions"};
}

// Maps the family's numeric value into kFamilyNames. A value past the table yields "unknown"
// rather than an empty view.
std::string_view NativeContext::family_name(Family family) noexcept {
  auto i = static_cast<std::size_t>(family);
  return i < std::size(kFamilyNames) ? kFamilyNames[i] : std::string_view("unknown");
}

// The comparison is exact and case-sensitive. On a miss, `out` is left untouched and false is
// returned; known_family in the descriptor policy relies on this.
bool NativeContext::family_from_name(std::string_view name, Family& out) noexcept {
  for (std::size_t i = 0; i < std::size(kFamilyNames); ++i) {
    if (kFamilyNames[i] == name) {
      out = static_cast<Family>(i);
      return true;
    }
  }
  return false;
}

void reconcile_usage(Usage& usage) {
  // Without both input and output counts there is nothing to derive or check, so the usage is left
  // exactly as given.
  if (!usage.input_total || !usage.output_total) return;
  std::uint64_t in = usage.input_total->value, out = usage.output_total->value;
  // Saturate instead of wrapping: a wrapped sum would look like a tiny bill.
  std::uint64_t sum = in + out < in ? UINT64_MAX : in + out;
  // With no reported total, the sum becomes the total and is marked as derived rather than
  // reported.
  if (!usage.total) {
    usage.total = Count{sum, Evidence::Derived};
    return;
  }
  // On a mismatch the reported total is kept in `total`, copied to provider_reported_total, and
  // recorded as a conflict. For example, 10 in, 5 out and a reported 20 gives the message
  // "reported total 20 differs from input + output 15".
  if (usage.total->value != sum) {
    usage.provider_reported_total = usage.total;
    usage.quality = UsageQuality::Inconsistent;
    usage.conflicts.push_back(UsageConflict{
        "total", "reported total " + std::to_string(usage.total->value) + " differs from input + output " +
                     std::to_string(sum)});
  }
}

// A non-Completion outcome is taken to be a Failure, and its partial result supplies the messages.
const std::vector<Message>& outcome_messages(const Outcome& outcome) noexcept {
  if (auto* c = std::get_if<Completion>(&outcome)) return c->messages;
  return std::get<Failure>(outcome).partial.messages;
}

const Usage& outcome_usage(const Outcome& outcome) noexcept {
  if (auto* c = std::get_if<Completion>(&outcome)) return c->usage;
  return std::get<Failure>(outcome).partial.usage;
}

// Concatenates every Text part of every message in order, with no separator; other part kinds are
// skipped. The result is empty when there is no text.
std::string outcome_text(const Outcome& outcome) {
  std::string text;
  for (const auto& message : outcome_messages(outcome))
    for (const auto& part : message.parts)
      if (auto* t = std::get_if<Text>(&part)) text += t->value;
  return text;
}

// `index` is a variant index of Event, and the static_assert keeps the table the same length as
// the variant. Any other index yields an empty view.
std::string_view event_kind_name(std::size_t index) noexcept {
  static constexpr std::string_view names[] = {"Begin",       "MessageBegin", "PartBegin", "PartDelta",
                                               "PartSeal",    "MessageSeal",  "UsageUpdate", "Stop",
                                               "Commit",      "Fail",         "RawWire",   "ResponseEnvelope"};
  static_assert(std::size(names) == std::variant_size_v<Event::variant>);
  return index < std::size(names) ? names[index] : std::string_view();
}

}  // namespace osk
