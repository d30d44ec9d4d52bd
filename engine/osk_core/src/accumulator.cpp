/*
 * Folds the event stream of one provider call into portable messages and a final outcome.
 * `consume` checks event order and records messages and parts in arrival order; each part gathers
 * content and signature bytes until its seal, when `seal_part` turns it into a Part. Commit or
 * Fail closes the stream, and any later event throws. `partial`, `cut` and `outcome` can be called
 * at any point: each rebuilds messages from the recorded slots, orders parts by their `order`,
 * closes unsealed parts with `open_part` and rechecks sealed tool calls against the stop reason.
 */
#include "osk/accumulator.hpp"

#include <algorithm>
#include <stdexcept>

#include "tarnel/support/utf8.hpp"

namespace osk {
namespace {

// Combines lambdas into one visitor so `std::visit` can pick a handler per alternative.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Longest prefix of `s` of at most `max` bytes that does not split a UTF-8
// sequence.
std::string utf8_prefix(const std::string& s, std::uint64_t max) {
  return std::string(tarnel::support::utf8_prefix(s, static_cast<std::size_t>(max)));
}

// Maps parser failures to the reason stored on an invalid tool call; TooLarge has no reason of its
// own and becomes Other.
InvalidReason reason_for(json::ParseErrorCode code) {
  switch (code) {
    case json::ParseErrorCode::Truncated: return InvalidReason::Truncated;
    case json::ParseErrorCode::DuplicateKey: return InvalidReason::DuplicateKey;
    case json::ParseErrorCode::TooDeep: return InvalidReason::DepthExceeded;
    case json::ParseErrorCode::Syntax:
    case json::ParseErrorCode::InvalidUtf8: return InvalidReason::NotJson;
    case json::ParseErrorCode::TooLarge: return InvalidReason::Other;
  }
  return InvalidReason::Other;
}

// Metadata is passed apart from the header so callers can supply either the seal's metadata or the
// header's own.
InvalidToolCall invalid_call(const PartHeader& header, const json::SharedDocument& metadata, std::string fragment,
                             InvalidReason reason) {
  InvalidToolCall call;
  call.id = header.wire_id;
  call.name = header.name;
  call.kind = header.tool_kind;
  call.raw_fragment = std::move(fragment);
  call.reason = reason;
  call.wire_type = header.wire_type;
  call.wire_metadata = metadata;
  return call;
}

// Picks the parts that carry provider-only replay data: thinking and thoughts only when signed,
// reasoning only with encrypted content, and redacted thinking always.
bool is_native_item(const Part& part) {
  return std::visit(overloaded{[](const Thinking& p) { return p.signature.has_value(); },
                               [](const RedactedThinking&) { return true; },
                               [](const Reasoning& p) { return p.encrypted_content.has_value(); },
                               [](const Thought& p) { return p.signature.has_value(); },
                               [](const auto&) { return false; }},
                    part);
}

}  // namespace

Accumulator::Accumulator(AccumulatorLimits limits) : limits_(limits) {}

// Linear search over every part of the response; this is enough because PartBegin rejects a local
// id already used by any message.
Accumulator::PartSlot* Accumulator::find_part(std::uint32_t local) {
  for (auto& slot : parts_)
    if (slot.local == local) return &slot;
  return nullptr;
}

void Accumulator::consume(const Event& event) {
  if (state_ != State::Open) throw std::logic_error("stream event after the response ended");
  std::visit(
      overloaded{
          [&](const Begin&) {
            // Begin is accepted only before the first MessageBegin.
            if (!messages_.empty()) throw std::logic_error("Begin after output");
          },
          [&](const MessageBegin& e) {
            for (const auto& m : messages_)
              if (m.local == e.message.value) throw std::logic_error("message id reused");
            MessageSlot slot;
            slot.local = e.message.value;
            slot.message.id = e.vendor_id.value_or(std::string());
            slot.message.role = e.role;
            slot.context = e.native_context;
            messages_.push_back(std::move(slot));
          },
          [&](const PartBegin& e) {
            if (find_part(e.part.value)) throw std::logic_error("part id reused");
            auto it = std::find_if(messages_.begin(), messages_.end(),
                                   [&](const MessageSlot& m) { return m.local == e.message.value; });
            if (it == messages_.end() || it->sealed) throw std::logic_error("part of an unknown or sealed message");
            // A tool call counts as the latest output from its start, so a cut that lands before
            // its first delta is still charged to it.
            if (e.kind == PartKind::ToolCall) last_output_ = e.part.value;
            PartSlot slot;
            slot.local = e.part.value;
            // Stored as an index into `messages_`, which only grows, so the index stays valid.
            slot.message = static_cast<std::size_t>(it - messages_.begin());
            slot.kind = e.kind;
            slot.header = e.header;
            slot.order = e.order;
            parts_.push_back(std::move(slot));
          },
          [&](const PartDelta& e) {
            PartSlot* slot = find_part(e.part.value);
            if (!slot || slot->sealed) throw std::logic_error("delta of an unknown or sealed part");
            // Signature bytes are kept apart from content; the first signature delta makes
            // `signature` present even when its bytes are empty.
            if (e.channel == DeltaChannel::Signature) {
              if (!slot->signature) slot->signature.emplace();
              slot->signature->append(e.bytes);
            } else {
              slot->content.append(e.bytes);
              // Empty deltas do not move `last_output_`.
              if (!e.bytes.empty()) last_output_ = slot->local;
            }
          },
          [&](const PartSeal& e) {
            PartSlot* slot = find_part(e.part.value);
            if (!slot || slot->sealed) throw std::logic_error("seal of an unknown or sealed part");
            // The snapshot is the part's full text, so it replaces the deltas gathered so far.
            if (e.snapshot) slot->content.assign(*e.snapshot);
            // A seal without metadata (null) keeps the metadata from the part's header.
            slot->seal_metadata = e.wire_metadata ? e.wire_metadata : slot->header.wire_metadata;
            // The built Part is stored while the raw content stays in the slot, because a Stop
            // that arrives after this seal can still turn a tool call into a truncated one in
            // `sealed_part`.
            slot->sealed = seal_part(*slot);
          },
          [&](const MessageSeal& e) {
            auto it = std::find_if(messages_.begin(), messages_.end(),
                                   [&](const MessageSlot& m) { return m.local == e.message.value; });
            if (it == messages_.end() || it->sealed) throw std::logic_error("seal of an unknown or sealed message");
            it->message.wire_output = e.wire_output;
            it->sealed = true;
          },
          [&](const UsageUpdate& e) { usage_ = e.snapshot; },
          [&](const Stop& e) { stop_ = e.reason; },
          [&](const Commit& e) {
            evidence_ = e.evidence;
            state_ = State::Committed;
          },
          [&](const Fail& e) {
            error_ = e.error;
            state_ = State::Failed;
          },
          [&](const RawWire& e) { raw_events_.push_back(e); },
          [&](const ResponseEnvelope& e) { envelope_ = e.payload; },
      },
      event);
}

// Builds the final Part from the gathered text. For a tool call: "" gives Empty, `{"a":1}` gives a
// ToolCall whose input is that document, `[1]` parses but is not an object and gives Other, and a
// parse error gives its mapped reason with the text cut to `max_tool_bytes` at a UTF-8 boundary.
Part Accumulator::seal_part(const PartSlot& slot) const {
  const std::string& text = slot.content;
  const auto& metadata = slot.seal_metadata;
  switch (slot.kind) {
    case PartKind::Text: return Text{text};
    case PartKind::Refusal: return Refusal{text, slot.header.wire_type};
    case PartKind::ToolCall: {
      if (text.empty()) return invalid_call(slot.header, metadata, {}, InvalidReason::Empty);
      // Tool input is parsed under the same byte and depth limits that bound the kept fragment.
      auto parsed = json::parse(text, json::Limits{limits_.max_tool_bytes, limits_.max_json_depth});
      if (auto* error = std::get_if<json::ParseError>(&parsed))
        return invalid_call(slot.header, metadata, utf8_prefix(text, limits_.max_tool_bytes), reason_for(error->code));
      auto doc = std::make_shared<const json::Document>(std::move(std::get<json::Document>(parsed)));
      if (!doc->root().is_object())
        return invalid_call(slot.header, metadata, utf8_prefix(text, limits_.max_tool_bytes), InvalidReason::Other);
      ToolCall call;
      call.id = slot.header.wire_id;
      call.name = slot.header.name;
      call.kind = slot.header.tool_kind;
      call.input = std::move(doc);
      call.wire_type = slot.header.wire_type;
      call.wire_metadata = metadata;
      return call;
    }
    case PartKind::Thinking: return Thinking{text, slot.signature};
    case PartKind::RedactedThinking: return RedactedThinking{text};
    case PartKind::ServerToolResult: {
      ServerToolResult result;
      result.tool_use_id = slot.header.wire_id;
      result.wire_type = slot.header.wire_type;
      // The result arrives either as JSON text or whole in the seal's metadata.
      result.content = text.empty() ? metadata
                                    : json::parse_shared(text, json::Limits{limits_.max_tool_bytes, limits_.max_json_depth});
      return result;
    }
    // Any reasoning text becomes a single summary entry; the signature channel's bytes become the
    // encrypted content.
    case PartKind::Reasoning: {
      Reasoning reasoning;
      reasoning.id = slot.header.wire_id;
      if (!text.empty()) reasoning.summary.push_back(text);
      reasoning.encrypted_content = slot.signature;
      return reasoning;
    }
    case PartKind::Opaque: return Opaque{slot.header.wire_type, metadata};
    case PartKind::Thought: {
      Thought thought;
      if (!text.empty()) thought.summary.push_back(text);
      thought.signature = slot.signature;
      return thought;
    }
  }
  // Reached only for kind values outside the enumeration.
  return Opaque{slot.header.wire_type, metadata};
}

// A reply that a token limit stopped was cut inside the part it was
// writing: a tool call there never finished, whatever its arguments parse
// as, and must not run.
Part Accumulator::sealed_part(const PartSlot& slot) const {
  // Only MaxTokens and ContextLimit count as cuts. Example: tool call 3 receives `{"x":1}` and is
  // sealed, then Stop(MaxTokens) arrives; if part 3 is still `last_output_`, it is reported as
  // Truncated. If a later part wrote non-empty text, part 3 is kept as sealed.
  const bool cut = stop_ && (stop_->kind == StopKind::MaxTokens || stop_->kind == StopKind::ContextLimit);
  if (cut && last_output_ == slot.local && std::holds_alternative<ToolCall>(*slot.sealed))
    return invalid_call(slot.header, slot.seal_metadata, utf8_prefix(slot.content, limits_.max_tool_bytes),
                        InvalidReason::Truncated);
  return *slot.sealed;
}

// Closes a part that never received its seal. A tool call is always Truncated; any other kind is
// built from its text so far, using the header's metadata.
Part Accumulator::open_part(const PartSlot& slot) const {
  if (slot.kind == PartKind::ToolCall)
    return invalid_call(slot.header, slot.header.wire_metadata, utf8_prefix(slot.content, limits_.max_tool_bytes),
                        InvalidReason::Truncated);
  // Works on a copy because this method is const and the stored slot must remain unsealed.
  PartSlot closed = slot;
  closed.seal_metadata = slot.header.wire_metadata;
  // An unfinished signature cannot be verified by the provider; drop it.
  closed.signature.reset();
  return seal_part(closed);
}

std::vector<Message> Accumulator::build_messages() const {
  std::vector<Message> out;
  out.reserve(messages_.size());
  for (std::size_t m = 0; m < messages_.size(); ++m) {
    const MessageSlot& slot = messages_[m];
    std::vector<const PartSlot*> parts;
    for (const auto& p : parts_)
      if (p.message == m) parts.push_back(&p);
    // Stable sort, so parts with equal `order` keep their arrival order.
    std::stable_sort(parts.begin(), parts.end(), [](auto* a, auto* b) { return a->order < b->order; });

    Message message = slot.message;
    // The message counts as whole only if it and every one of its parts were sealed.
    bool all_sealed = slot.sealed;
    for (const PartSlot* p : parts) {
      message.parts.push_back(p->sealed ? sealed_part(*p) : open_part(*p));
      all_sealed = all_sealed && p->sealed.has_value();
    }
    // Replay data is attached only when MessageBegin carried a native context. Its items come from
    // the final parts, so thinking from an open part, which lost its signature, is not included.
    if (slot.context) {
      auto replay = std::make_shared<NativeReplay>();
      replay->context = *slot.context;
      for (const auto& part : message.parts)
        if (is_native_item(part)) replay->items.push_back(part);
      // Even a fully sealed message is incomplete unless the response was committed.
      replay->complete = all_sealed && state_ == State::Committed;
      message.native = std::move(replay);
    }
    out.push_back(std::move(message));
  }
  return out;
}

PartialCompletion Accumulator::partial() const {
  PartialCompletion partial;
  partial.messages = build_messages();
  partial.usage = usage_;
  partial.stop = stop_;
  partial.wire_envelope = envelope_;
  partial.raw_events = raw_events_;
  return partial;
}

// Leaves the accumulator unchanged: the given error is paired with what has arrived so far.
Failure Accumulator::cut(Error error) const { return Failure{std::move(error), partial()}; }

SharedOutcome Accumulator::outcome(const AttemptEvidence& attempt) const {
  if (state_ == State::Committed) {
    Completion completion;
    completion.messages = build_messages();
    // A Commit without any Stop gives a stop of kind Unknown.
    completion.stop = stop_.value_or(StopReason{StopKind::Unknown, {}, std::nullopt, nullptr});
    completion.usage = usage_;
    completion.wire_envelope = envelope_;
    completion.attempt = attempt;
    completion.raw_events = raw_events_;
    return std::make_shared<const Outcome>(std::move(completion));
  }
  Error error;
  if (state_ == State::Failed) {
    // `error_` is always set when the state is Failed, because only Fail sets that state. The
    // Fail's error is used as given, and `attempt` is not merged into it.
    error = *error_;
  } else {
    // The stream ended while still Open. Retry safety is PossiblyAccepted only if no message or
    // part was seen; otherwise output was observed.
    error.kind = ErrorKind::Truncated;
    error.safe_message = "The provider response ended before it was complete.";
    error.retry_class = RetryClass::Transient;
    error.attempt = attempt;
    error.retry_safety = (messages_.empty() && parts_.empty()) ? RetrySafety::PossiblyAccepted
                                                               : RetrySafety::OutputObserved;
  }
  return std::make_shared<const Outcome>(Failure{std::move(error), partial()});
}

}  // namespace osk
