/*
 * Shared machinery for the family decoders. It parses wire JSON after rewriting lone surrogate
 * escapes, reads members so that a mistyped one counts as absent, maps vendor usage objects, and
 * runs DecoderBase's life cycle. corrupt and over_limit throw out of a family's body() or event()
 * into decode_body or decode_event, which end the response with a Fail. Parts are opened, fed with
 * delta and sealed under byte limits tracked in content_bytes_. In stream mode each part is also
 * recorded by id, so complete_response can rebuild the vendor's message. The state runs Fresh,
 * Open, Complete, Ended, and every ending sets Ended before emitting, so a later ending is
 * ignored.
 */
#include "decode_common.hpp"

#include <algorithm>
#include <stdexcept>

#include "tarnel/support/digest.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::llm::detail {

// Never returns: the ProtocolError unwinds to the catch in decode_body or decode_event, so a
// caller can write a bare if without an else.
void corrupt(std::string message) { throw ProtocolError{std::move(message)}; }

void over_limit(std::string message) { throw LimitExceeded{std::move(message)}; }

namespace {

// The code unit of a \uXXXX escape at text[i] (the backslash), or -1.
int escape_unit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = support::hex_digit(text[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Rewrites lone surrogate escapes inside strings as \uFFFD; nullopt when
// there are none (the common case costs one scan).
std::optional<std::string> repair_surrogates(std::string_view text) {
  // Stays empty until the first lone surrogate, so text without one is scanned once and never
  // copied.
  std::optional<std::string> out;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Outside a string only a quote matters; keys are strings too, so escapes in keys are repaired
    // as well.
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escape_unit(text, i);
    if (unit < 0) {
      ++i;  // skip the escaped character
      continue;
    }
    bool lone = false;
    std::size_t length = 6;
    // A high surrogate followed by a low one is a valid pair and is kept as 12 characters; a high
    // one followed by anything else is lone.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = escape_unit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF)
        length = 12;
      else
        lone = true;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A low surrogate that follows a high one was already consumed by the 12-character skip, so
      // one seen here has no partner.
      lone = true;
    }
    if (lone) {
      if (!out) out.emplace();
      // Copies the untouched text since the last replacement, then replaces only this 6-character
      // escape.
      out->append(text.substr(copied, i - copied));
      out->append("\\uFFFD");
      copied = i + 6;
    }
    // Together with the loop's ++i this lands just past the escape; a pair at i = 10 resumes at i
    // = 22.
    i += length - 1;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

void escape_key(std::string& out, std::string_view key) {
  out += '"';
  for (char c : key) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += support::to_hex(std::string_view(&c, 1));
    } else {
      out += c;
    }
  }
  out += '"';
}

// Documents made from parts of an already admitted document.
constexpr osk::json::Limits kInnerLimits{UINT64_MAX, 512};

}  // namespace

osk::json::SharedDocument parse_wire(std::string_view text, const osk::json::Limits& limits) {
  // Repair runs first because the strict parser refuses lone surrogates, which some vendors send
  // when they cut a UTF-16 pair.
  std::optional<std::string> repaired = repair_surrogates(text);
  auto result = osk::json::parse(repaired ? std::string_view(*repaired) : text, limits);
  if (auto* error = std::get_if<osk::json::ParseError>(&result)) {
    // Each case calls a noreturn thrower, so no case falls through.
    switch (error->code) {
      case osk::json::ParseErrorCode::InvalidUtf8: corrupt("the response holds text that is not valid UTF-8");
      case osk::json::ParseErrorCode::TooLarge: over_limit("a response payload exceeds the JSON size limit");
      case osk::json::ParseErrorCode::TooDeep: over_limit("a response payload is nested deeper than the limit");
      default: corrupt("the response holds a payload that is not valid JSON");
    }
  }
  // Reaching here means the variant holds a Document, which moves into a shared const document.
  return std::make_shared<const osk::json::Document>(std::move(std::get<osk::json::Document>(result)));
}

// Re-serializes the value and parses the text again under the inner limits, so the result owns its
// own storage.
osk::json::SharedDocument subdocument(const Value& value) { return osk::json::parse_shared(value.dump(), kInnerLimits); }

// A value that is not an object comes back whole; for an object, e.g. {"a":1,"b":2,"c":3} with
// skip {"b"}, the result is {"a":1,"c":3}.
osk::json::SharedDocument object_without(const Value& object, std::initializer_list<std::string_view> skip) {
  if (!object.is_object()) return subdocument(object);
  std::string text = "{";
  for (std::size_t i = 0; i < object.size(); ++i) {
    const std::string_view key = object.key(i);
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    // More than the opening brace in text means a member was already kept, so a comma goes before
    // each kept member but the first.
    if (text.size() > 1) text += ',';
    // The key is escaped again because the built text is parsed anew.
    escape_key(text, key);
    text += ':';
    object.value(i).dump_to(text);
  }
  text += '}';
  return osk::json::parse_shared(text, kInnerLimits);
}

// A null object yields absent, so lookups chain: count(obj(&usage, name), key) is nullopt when the
// nested object is missing.
std::string_view str(const Value* object, std::string_view key) {
  if (!object) return {};
  const Value* v = object->find(key);
  return v && v->is_string() ? v->as_string() : std::string_view();
}

const Value* obj(const Value* object, std::string_view key) {
  if (!object) return nullptr;
  const Value* v = object->find(key);
  return v && v->is_object() ? v : nullptr;
}

const Value* arr(const Value* object, std::string_view key) {
  if (!object) return nullptr;
  const Value* v = object->find(key);
  return v && v->is_array() ? v : nullptr;
}

std::optional<std::uint64_t> count(const Value* object, std::string_view key) {
  if (!object) return std::nullopt;
  const Value* v = object->find(key);
  // A number for which as_uint64 gives no value is also absent.
  return v && v->is_number() ? v->as_uint64() : std::nullopt;
}

// Writes only when a value is present, so a count from an earlier chunk survives a later chunk
// that omits it.
void set_count(std::optional<osk::Count>& slot, std::optional<std::uint64_t> value, osk::Evidence evidence) {
  if (value) slot = osk::Count{*value, evidence};
}

namespace {

// Names are full dotted paths, so mapping "x_details.cached_tokens" skips only that leaf while its
// siblings are still collected; mapping an object's own name skips its whole subtree. Strings,
// booleans and arrays are ignored.
void collect_extra_at(osk::Usage& usage, const Value& object, const std::string& prefix,
                      const std::vector<std::string_view>& mapped) {
  for (std::size_t i = 0; i < object.size(); ++i) {
    const std::string name = prefix + std::string(object.key(i));
    if (std::find(mapped.begin(), mapped.end(), name) != mapped.end()) continue;
    const Value& v = object.value(i);
    if (v.is_object()) {
      collect_extra_at(usage, v, name + ".", mapped);
    } else if (v.is_number()) {
      if (auto n = v.as_uint64()) usage.extra[name] = osk::Count{*n, osk::Evidence::Reported};
    }
  }
}

}  // namespace

void openai_usage(osk::Usage& u, const Value& usage, std::string_view input_name, std::string_view output_name) {
  const std::string in(input_name), out(output_name);
  const std::string in_details = in + "_details", out_details = out + "_details";
  const auto input = count(&usage, in);
  set_count(u.input_total, input);
  set_count(u.output_total, count(&usage, out));
  set_count(u.total, count(&usage, "total_tokens"));
  const auto cached = count(obj(&usage, in_details), "cached_tokens");
  set_count(u.cache_read, cached);
  // E.g. 100 input with 30 cached gives 70 uncached, marked Derived; when cached exceeds input,
  // uncached is left as it was.
  if (input && cached && *cached <= *input) u.input_uncached = osk::Count{*input - *cached, osk::Evidence::Derived};
  set_count(u.reasoning, count(obj(&usage, out_details), "reasoning_tokens"));
  const std::string cached_name = in_details + ".cached_tokens", reasoning_name = out_details + ".reasoning_tokens";
  // Mapped names are the dotted leaves read above, so any other member under <input>_details or
  // <output>_details still reaches extra.
  collect_extra(u, usage, "", {in, out, "total_tokens", cached_name, reasoning_name});
}

void collect_extra(osk::Usage& usage, const Value& object, std::string_view prefix,
                   const std::vector<std::string_view>& mapped) {
  // A non-object usage value adds nothing.
  if (object.is_object()) collect_extra_at(usage, object, std::string(prefix), mapped);
}

json arguments_json(std::string_view text) {
  try {
    // Only JsonError is caught; any other exception reaches the caller.
    return support::parse_json(text);
  } catch (const support::JsonError&) {
    return json::object();
  }
}

// Resets stage, quality, conflicts and provider_reported_total before reconcile_usage runs;
// complete_response calls this once per finished response.
void finalize_usage(osk::Usage& usage) {
  usage.stage = osk::UsageStage::Final;
  usage.quality = osk::UsageQuality::Consistent;
  usage.conflicts.clear();
  usage.provider_reported_total.reset();
  osk::reconcile_usage(usage);
}

// Unlike str, an empty string comes back as a value rather than as absent.
std::optional<std::string_view> opt_str(const Value* object, std::string_view key) {
  const Value* v = object ? object->find(key) : nullptr;
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

void gemini_usage(osk::Usage& u, const Value& usage, const GeminiUsageKeys& keys) {
  const auto input = count(&usage, keys.input);
  const auto tool_input = count(&usage, keys.tool_input);
  // E.g. input 100 with tool_input 20 gives input_total 120, Derived; with no input member
  // input_total is left as it was, even when tool_input is present.
  if (input)
    u.input_total = osk::Count{*input + tool_input.value_or(0),
                               tool_input ? osk::Evidence::Derived : osk::Evidence::Reported};
  const auto cached = count(&usage, keys.cached);
  set_count(u.cache_read, cached);
  // This compares against u.input_total, which may hold a total from an earlier report when this
  // one has no input; cached 50 against 120 gives 70 uncached.
  if (u.input_total && cached && *cached <= u.input_total->value)
    u.input_uncached = osk::Count{u.input_total->value - *cached, osk::Evidence::Derived};
  const auto output = count(&usage, keys.output);
  const auto thoughts = count(&usage, keys.thoughts);
  // Output 40 with thoughts 10 gives 50, Derived; thoughts alone give output_total equal to
  // thoughts.
  if (output || thoughts)
    u.output_total = osk::Count{output.value_or(0) + thoughts.value_or(0),
                                thoughts ? osk::Evidence::Derived : osk::Evidence::Reported};
  set_count(u.reasoning, thoughts);
  set_count(u.total, count(&usage, keys.total));
  collect_extra(u, usage, "", {keys.input, keys.tool_input, keys.cached, keys.output, keys.thoughts, keys.total});
}

// The value is dumped back to text because parse_vendor_error takes text.
osk::runtime::VendorError vendor_error_of(const Value& value) { return osk::runtime::parse_vendor_error(value.dump()); }

osk::StopReason stop_reason(osk::StopKind kind, std::string_view raw) {
  osk::StopReason stop;
  stop.kind = kind;
  // Copies raw, so the stop reason outlives the text it was read from.
  stop.raw = std::string(raw);
  return stop;
}

// ---- DecoderBase.

DecoderBase::DecoderBase(DecoderOptions options, osk::EventSink sink)
    : options_(std::move(options)), sink_(std::move(sink)) {
  // A missing policy is filled here, so vendor_failure can dereference options_.policy.
  if (!options_.policy) options_.policy = osk::configuration::builtin_runtime_policy();
}

void DecoderBase::emit(const osk::Event& event) {
  // With no sink events are dropped.
  if (sink_) sink_(event);
}

std::vector<std::string_view> DecoderBase::secrets() const {
  std::vector<std::string_view> out;
  // Passed to vendor_error in vendor_failure.
  for (const auto& s : options_.secrets) out.push_back(s.reveal());
  return out;
}

void DecoderBase::begin() {
  // Only the first call emits Begin; later calls, including those from decode_body and
  // decode_event, do nothing.
  if (state_ != State::Fresh) return;
  state_ = State::Open;
  emit(osk::Begin{options_.generation});
}

void DecoderBase::decode_body(std::string_view text) {
  begin();
  // A response that has already completed or ended ignores further input.
  if (state_ != State::Open) return;
  try {
    auto doc = parse(text);
    body(doc->root());
    // A family body() that returns without calling complete_response or ending the response leaves
    // the state Open, which counts as a cut-off body.
    if (state_ == State::Open) corrupt("the response body is incomplete");
  } catch (const ProtocolError& e) {
    protocol_failure(e.message);
  } catch (const LimitExceeded& e) {
    limit_failure(e.message);
  }
}

void DecoderBase::decode_event(const osk::transport::SseEvent& sse) {
  begin();
  if (state_ != State::Open) return;
  // Set before event() runs, so every part a stream opens is recorded and records_ stays aligned
  // with part ids.
  recording_ = true;
  try {
    event(sse.type, sse.data);
  } catch (const ProtocolError& e) {
    protocol_failure(e.message);
  } catch (const LimitExceeded& e) {
    limit_failure(e.message);
  }
}

void DecoderBase::protocol_failure(const std::string& message) {
  // This also ends a Complete response, since only Ended is skipped.
  if (state_ != State::Ended) end_with(stream_error(osk::ErrorKind::ProtocolCorrupt, message));
}

// The same response would outgrow the same limits again: not worth a retry.
void DecoderBase::limit_failure(const std::string& message) {
  if (state_ == State::Ended) return;
  osk::Error error = stream_error(osk::ErrorKind::ResourceLimit, message);
  // Overrides the Transient class that stream_error sets.
  error.retry_class = osk::RetryClass::Never;
  end_with(std::move(error));
}

void DecoderBase::check_content(const OpenPart& part, std::uint64_t part_bytes, std::uint64_t total_bytes) const {
  const osk::SemanticLimits& limits = options_.limits;
  // The response total applies to every part; the per-part cap applies only to tool calls.
  if (total_bytes > limits.max_content_bytes) over_limit("the response content exceeds its byte limit");
  if (part.kind == osk::PartKind::ToolCall && part_bytes > limits.max_tool_bytes)
    over_limit("a tool call's arguments exceed their byte limit");
}

// Retrying is safe only while nothing of the answer arrived.
osk::Error DecoderBase::stream_error(osk::ErrorKind kind, std::string_view message) const {
  // Output seen makes a retry OutputObserved; before that the request may still have been
  // accepted.
  return osk::make_error(kind, osk::runtime::safe_message(kind, message, {}),
                         output_observed() ? osk::RetrySafety::OutputObserved : osk::RetrySafety::PossiblyAccepted,
                         osk::RetryClass::Transient);
}

void DecoderBase::finish(std::string_view evidence) {
  if (state_ == State::Ended) return;
  // Only a Complete response commits; from Fresh or Open it ends as Truncated, e.g. a stream cut
  // after its first deltas.
  if (state_ == State::Complete) {
    state_ = State::Ended;
    emit(osk::Commit{std::string(evidence)});
    return;
  }
  end_with(stream_error(osk::ErrorKind::Truncated, {}));
}

void DecoderBase::fail(osk::Error error) {
  if (state_ == State::Ended) return;
  // From Complete only the Fail is emitted, since complete_response already sent the usage and the
  // stop reason.
  if (state_ == State::Complete) {
    state_ = State::Ended;
    emit(osk::Fail{std::move(error)});
    return;
  }
  end_with(std::move(error));
}

void DecoderBase::end_with(osk::Error error) {
  // Ended first: a throwing sink must not see a second ending.
  state_ = State::Ended;
  // A copy marked Partial goes out, so usage_ itself keeps its stage; usage and the stop reason
  // precede the Fail.
  if (usage_seen_) {
    osk::Usage partial = usage_;
    partial.stage = osk::UsageStage::Partial;
    emit(osk::UsageUpdate{std::move(partial)});
  }
  if (stop_) emit(osk::Stop{*stop_});
  emit(osk::Fail{std::move(error)});
}

void DecoderBase::open_message(std::optional<std::string> vendor_id, bool native) {
  // One message per response, always LocalId 0; once sealed it never reopens.
  if (message_open_ || message_sealed_) return;
  message_open_ = true;
  osk::MessageBegin begin;
  begin.message = osk::LocalId{0};
  begin.vendor_id = std::move(vendor_id);
  begin.role = osk::Role::Assistant;
  if (native) begin.native_context = options_.native_context;
  emit(begin);
}

std::uint32_t DecoderBase::open_part(osk::PartKind kind, osk::PartHeader header) {
  if (!message_open_) {
    // Output after the message's seal is corrupt; otherwise a part opens a message with no vendor
    // id.
    if (message_sealed_) corrupt("output after the end of the message");
    open_message(std::nullopt, false);
  }
  // next_part_ never decreases, so sealed parts count too: with max_parts 4, ids 0 to 3 open and a
  // fifth part throws.
  if (next_part_ >= options_.limits.max_parts) over_limit("the response has more parts than its limit allows");
  const std::uint32_t id = next_part_++;
  open_parts_.push_back({id, kind, {}});
  // One record per part in id order, so records_.at(id) finds the part's record.
  if (recording_) records_.push_back(PartRecord{kind, header, {}, std::nullopt, header.wire_metadata});
  osk::PartBegin begin;
  begin.message = osk::LocalId{0};
  begin.part = osk::LocalId{id};
  begin.kind = kind;
  begin.header = std::move(header);
  begin.order = next_order_++;
  emit(begin);
  return id;
}

bool DecoderBase::part_open(std::uint32_t part) const noexcept {
  return std::any_of(open_parts_.begin(), open_parts_.end(), [&](const OpenPart& p) { return p.id == part; });
}

void DecoderBase::delta(std::uint32_t part, std::string_view bytes, osk::DeltaChannel channel) {
  // An empty delta emits nothing, which is how whole_part skips empty content.
  if (bytes.empty()) return;
  auto it = std::find_if(open_parts_.begin(), open_parts_.end(), [&](const OpenPart& p) { return p.id == part; });
  if (it == open_parts_.end()) corrupt("output for a part that already ended");
  const std::uint64_t held = it->content.size();
  if (channel == osk::DeltaChannel::Signature) {
    // Signature bytes count toward the response total but not toward the part's content, and are
    // recorded apart from it; the check runs before anything changes, so a refused delta leaves no
    // trace.
    check_content(*it, held, content_bytes_ + bytes.size());
    if (recording_) {
      PartRecord& record = records_.at(part);
      (record.signature ? *record.signature : record.signature.emplace()).append(bytes);
    }
  } else {
    check_content(*it, held + bytes.size(), content_bytes_ + bytes.size());
    it->content.append(bytes);
  }
  // Both channels add to the response total.
  content_bytes_ += bytes.size();
  emit(osk::PartDelta{osk::LocalId{part}, it->kind, bytes, channel});
}

void DecoderBase::seal(std::uint32_t part, osk::json::SharedDocument metadata, std::optional<std::string_view> snapshot) {
  auto it = std::find_if(open_parts_.begin(), open_parts_.end(), [&](const OpenPart& p) { return p.id == part; });
  // An unknown or already sealed part is ignored.
  if (it == open_parts_.end()) return;
  if (snapshot) {
    // The vendor's whole content replaces what its deltas said.
    const std::uint64_t total = content_bytes_ - it->content.size() + snapshot->size();
    check_content(*it, snapshot->size(), total);
    content_bytes_ = total;
    it->content.assign(*snapshot);
  }
  // Moved out before the erase, which invalidates it; the seal's view points into the record when
  // recording, and into this local otherwise, which lives through the emit.
  std::string content = std::move(it->content);
  open_parts_.erase(it);
  const std::string* kept = &content;
  if (recording_) {
    PartRecord& record = records_.at(part);
    record.content = std::move(content);
    kept = &record.content;
    // A null metadata keeps the header's wire_metadata taken when the part opened.
    if (metadata) record.metadata = metadata;
  }
  emit(osk::PartSeal{osk::LocalId{part}, std::string_view(*kept), std::move(metadata)});
}

void DecoderBase::whole_part(osk::PartKind kind, osk::PartHeader header, std::string_view content,
                             osk::json::SharedDocument metadata, std::optional<std::string_view> signature) {
  const std::uint32_t id = open_part(kind, std::move(header));
  delta(id, content);
  if (signature) delta(id, *signature, osk::DeltaChannel::Signature);
  seal(id, std::move(metadata));
}

void DecoderBase::raw(std::string type, osk::json::SharedDocument payload) {
  emit(osk::RawWire{std::move(type), std::move(payload)});
}

std::uint32_t DecoderBase::current_part(osk::PartKind kind, const std::string& key, osk::PartHeader header) {
  // The same key returns its part, another key seals the current part first; keys "a", "a", "b",
  // "a" throw on the fourth.
  if (current_ && current_->first == key) return current_->second;
  seal_current();
  if (key_finished(key)) corrupt("output for a part that already ended");
  const std::uint32_t id = open_part(kind, std::move(header));
  current_.emplace(key, id);
  return id;
}

void DecoderBase::seal_current(osk::json::SharedDocument metadata, std::optional<std::string_view> snapshot) {
  if (!current_) return;
  // The key is marked finished before the seal, so it cannot reopen later.
  finished_keys_.push_back(current_->first);
  const std::uint32_t id = current_->second;
  current_.reset();
  seal(id, std::move(metadata), snapshot);
}

bool DecoderBase::key_finished(const std::string& key) const {
  return std::find(finished_keys_.begin(), finished_keys_.end(), key) != finished_keys_.end();
}

std::uint32_t DecoderBase::keyed_part(osk::PartKind kind, const std::string& key, osk::PartHeader header) {
  // Independent of current_, but finished keys are shared, so a key ended under either scheme
  // cannot be opened by the other.
  if (const auto it = keyed_.find(key); it != keyed_.end()) return it->second;
  if (key_finished(key)) corrupt("output for a part that already ended");
  const std::uint32_t id = open_part(kind, std::move(header));
  keyed_.emplace(key, id);
  return id;
}

void DecoderBase::end_keyed(const std::string& key, osk::json::SharedDocument metadata,
                            std::optional<std::string_view> snapshot) {
  const auto it = keyed_.find(key);
  // An unknown or already ended key is ignored.
  if (it == keyed_.end()) return;
  const std::uint32_t id = it->second;
  keyed_.erase(it);
  finished_keys_.push_back(key);
  seal(id, std::move(metadata), snapshot);
}

void DecoderBase::complete_response(osk::json::SharedDocument wire_output, osk::json::SharedDocument envelope) {
  seal_current();
  // The keyed map is cleared without marking its keys finished; the loop then seals every part
  // still open, oldest first, with no metadata.
  keyed_.clear();
  while (!open_parts_.empty()) seal(open_parts_.front().id);
  if (message_open_) {
    // Rebuilt only in stream mode and only when the family gave no wire output; a null rebuild
    // means the family has none.
    if (!wire_output && recording_) {
      try {
        json rebuilt = stream_wire_output(records_);
        if (!rebuilt.is_null()) wire_output = osk::json::parse_shared(support::dump_strict(rebuilt), kInnerLimits);
      } catch (const support::JsonError&) {
        // Not representable: the message simply has no wire output.
      }
    }
    message_open_ = false;
    message_sealed_ = true;
    emit(osk::MessageSeal{osk::LocalId{0}, std::move(wire_output)});
  }
  if (usage_seen_) {
    finalize_usage(usage_);
    emit(osk::UsageUpdate{usage_});
  }
  if (stop_) emit(osk::Stop{*stop_});
  if (envelope) emit(osk::ResponseEnvelope{std::move(envelope)});
  // Complete is set last; finish() still has to commit.
  state_ = State::Complete;
}

void DecoderBase::vendor_failure(const osk::runtime::VendorError& vendor) {
  // Before any output a vendor error means the request was rejected, unlike stream_error's
  // PossiblyAccepted.
  const auto safety = output_observed() ? osk::RetrySafety::OutputObserved : osk::RetrySafety::RejectedBeforeOutput;
  end_with(osk::runtime::vendor_error(*options_.policy, options_.family, vendor, safety, secrets()));
}

bool sse_has_member(std::string_view data, std::string_view key, std::string_view value) {
  // An escaped quote inside a string never matches, since it is preceded by a backslash.
  const std::string quoted = "\"" + std::string(key) + "\"";
  // Each occurrence is tried, since the key can appear elsewhere first; for {"type": "done"} with
  // key type and value done, the colon and space are skipped and the match succeeds.
  for (std::size_t pos = data.find(quoted); pos != std::string_view::npos; pos = data.find(quoted, pos + 1)) {
    std::size_t i = pos + quoted.size();
    while (i < data.size() && (data[i] == ' ' || data[i] == ':')) ++i;
    // An empty value matches at the first occurrence of the key.
    if (value.empty()) return true;
    if (data.substr(i).starts_with("\"" + std::string(value) + "\"")) return true;
  }
  return false;
}

}  // namespace tarnel::llm::detail
