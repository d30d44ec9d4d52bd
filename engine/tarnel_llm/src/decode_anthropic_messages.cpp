// anthropic.messages responses: a message body, or the named events
// message_start ... message_stop.
#include <map>

#include "decode_common.hpp"

namespace tarnel::llm::detail {
namespace {

using osk::PartKind;
using osk::StopKind;

// Unrecognised reasons stay Unknown, but the raw reason string is passed on either way. The stop
// sequence is attached only when it is a JSON string, so null is ignored.
osk::StopReason messages_stop(std::string_view reason, const Value* sequence) {
  StopKind kind = StopKind::Unknown;
  if (reason == "end_turn") kind = StopKind::EndTurn;
  else if (reason == "max_tokens") kind = StopKind::MaxTokens;
  else if (reason == "stop_sequence") kind = StopKind::StopSequence;
  else if (reason == "tool_use") kind = StopKind::ToolUse;
  else if (reason == "pause_turn") kind = StopKind::PauseTurn;
  else if (reason == "refusal") kind = StopKind::Refusal;
  else if (reason == "model_context_window_exceeded") kind = StopKind::ContextLimit;
  osk::StopReason stop = stop_reason(kind, reason);
  if (sequence && sequence->is_string()) stop.sequence = std::string(sequence->as_string());
  return stop;
}

// Input counts: input_tokens is the uncached part; cache writes and reads
// come on top of it.
void messages_usage(osk::Usage& u, const Value& usage) {
  const auto uncached = count(&usage, "input_tokens");
  const auto write = count(&usage, "cache_creation_input_tokens");
  const auto read = count(&usage, "cache_read_input_tokens");
  // Example: input_tokens 100, cache_creation_input_tokens 20 and cache_read_input_tokens 30 give
  // input_uncached 100 and input_total 150, marked Derived. With neither cache count present,
  // input_total is 100 and marked Reported. Without input_tokens, input_total is not set, while
  // the cache and output counts still are.
  if (uncached) {
    set_count(u.input_uncached, uncached);
    const bool derived = write || read;
    u.input_total = osk::Count{*uncached + write.value_or(0) + read.value_or(0),
                               derived ? osk::Evidence::Derived : osk::Evidence::Reported};
  }
  set_count(u.cache_write, write);
  set_count(u.cache_read, read);
  set_count(u.output_total, count(&usage, "output_tokens"));
  // The remaining usage fields go to collect_extra, with the four counted names listed so they are
  // left out.
  collect_extra(u, usage, "",
                {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"});
}

bool is_tool_result(std::string_view type) {
  // Any type ending in "_tool_result" with at least one character before the suffix matches, e.g.
  // "web_search_tool_result". A bare "_tool_result" of exactly 12 characters does not.
  return type.size() > 12 && type.substr(type.size() - 12) == "_tool_result";
}

// A content block's part kind and header; Opaque for block types the model
// does not know.
PartKind block_kind(const Value& block, osk::PartHeader& header) {
  const std::string_view type = str(&block, "type");
  // wire_type is recorded for every block, Opaque ones included, so the rebuilt stream output can
  // echo the type it came with.
  header.wire_type = std::string(type);
  if (type == "text") return PartKind::Text;
  if (type == "thinking") return PartKind::Thinking;
  if (type == "redacted_thinking") return PartKind::RedactedThinking;
  if (type == "tool_use" || type == "server_tool_use" || type == "mcp_tool_use") {
    header.wire_id = std::string(str(&block, "id"));
    header.name = std::string(str(&block, "name"));
    // Only "tool_use" is client-executed. server_tool_use and mcp_tool_use are marked
    // server-executed.
    header.tool_kind = type == "tool_use" ? osk::ToolCallKind::ClientExecuted : osk::ToolCallKind::ServerExecuted;
    return PartKind::ToolCall;
  }
  if (is_tool_result(type)) {
    header.wire_id = std::string(str(&block, "tool_use_id"));
    return PartKind::ServerToolResult;
  }
  return PartKind::Opaque;
}

class AnthropicMessagesDecoder final : public DecoderBase {
 public:
  using DecoderBase::DecoderBase;

 protected:
  void body(const Value& root) override {
    // Either a top-level type "error" or an "error" member makes the body a vendor failure, before
    // any content is read.
    if (str(&root, "type") == "error" || obj(&root, "error")) return vendor_failure(vendor_error_of(root));
    const Value* content = arr(&root, "content");
    if (!content) corrupt("the response has no content");
    open_message(std::string(str(&root, "id")), true);
    for (std::size_t i = 0; i < content->size(); ++i) {
      const Value& block = (*content)[i];
      osk::PartHeader header;
      const PartKind kind = block_kind(block, header);
      switch (kind) {
        case PartKind::Text: whole_part(kind, header, str(&block, "text")); break;
        case PartKind::Thinking: {
          const Value* signature = block.find("signature");
          whole_part(kind, header, str(&block, "thinking"), nullptr,
                     signature && signature->is_string() ? std::optional(signature->as_string()) : std::nullopt);
          break;
        }
        case PartKind::RedactedThinking: whole_part(kind, header, str(&block, "data")); break;
        case PartKind::ToolCall: {
          const Value* input = block.find("input");
          // Tool input is kept as JSON text, and a missing input becomes "{}". Below, a server
          // tool result without content becomes "null".
          whole_part(kind, header, input ? input->dump() : std::string("{}"));
          break;
        }
        case PartKind::ServerToolResult: {
          const Value* result = block.find("content");
          whole_part(kind, header, result ? result->dump() : std::string("null"));
          break;
        }
        // Blocks of unknown type keep the whole block as a subdocument instead of being dropped.
        default: whole_part(PartKind::Opaque, header, {}, subdocument(block)); break;
      }
    }
    if (auto reason = str(&root, "stop_reason"); !reason.empty())
      set_stop(messages_stop(reason, root.find("stop_sequence")));
    if (const Value* u = obj(&root, "usage")) {
      messages_usage(usage(), *u);
      usage_reported();
    }
    // Two views of the root are passed: one without the id, type, model, stop and usage fields,
    // and one without content.
    complete_response(object_without(root, {"id", "type", "model", "stop_reason", "stop_sequence", "usage"}),
                      object_without(root, {"content"}));
  }

  void event(std::string_view type, std::string_view data) override {
    // Pings are skipped before parsing, so their data is never inspected.
    if (type == "ping") return;
    auto doc = parse(data);
    const Value& root = doc->root();
    if (!root.is_object()) corrupt("a stream event is not an object");
    if (type == "message_start") {
      const Value* message = obj(&root, "message");
      if (!message) corrupt("message_start without a message");
      // The message_start document is kept so message_stop can report its message fields, minus
      // content, when the response completes.
      start_ = doc;
      open_message(std::string(str(message, "id")), true);
      if (const Value* u = obj(message, "usage")) {
        messages_usage(usage(), *u);
        usage_reported();
      }
    } else if (type == "content_block_start") {
      block_start(root);
    } else if (type == "content_block_delta") {
      block_delta(root);
    } else if (type == "content_block_stop") {
      block_stop(root);
    } else if (type == "message_delta") {
      // A missing delta or an empty stop_reason leaves any stop set earlier in place.
      if (const Value* d = obj(&root, "delta"))
        if (auto reason = str(d, "stop_reason"); !reason.empty()) set_stop(messages_stop(reason, d->find("stop_sequence")));
      // Counts here are cumulative and replace those of message_start.
      if (const Value* u = obj(&root, "usage")) {
        messages_usage(usage(), *u);
        usage_reported();
      }
    } else if (type == "message_stop") {
      // With no message_start seen, both arguments are null.
      const Value* message = start_ ? obj(&start_->root(), "message") : nullptr;
      complete_response(nullptr, message ? object_without(*message, {"content"}) : nullptr);
    } else if (type == "error") {
      vendor_failure(vendor_error_of(root));
    } else {
      // Unrecognised event types are forwarded as raw events, together with their parsed document.
      raw(std::string(type), doc);
    }
  }

  // Rebuilds the streamed reply as a Messages assistant message. Unsigned thinking gets an empty
  // signature. Tool calls and server results reuse their recorded wire type and id, with their
  // accumulated text parsed back through arguments_json. Other kinds appear only when they carry
  // metadata, which block_start sets for Opaque blocks.
  json stream_wire_output(const std::vector<PartRecord>& parts) const override {
    json content = json::array();
    for (const PartRecord& p : parts) {
      switch (p.kind) {
        case PartKind::Text: content.push_back({{"type", "text"}, {"text", p.content}}); break;
        case PartKind::Thinking:
          content.push_back({{"type", "thinking"}, {"thinking", p.content}, {"signature", p.signature.value_or("")}});
          break;
        case PartKind::RedactedThinking: content.push_back({{"type", "redacted_thinking"}, {"data", p.content}}); break;
        case PartKind::ToolCall:
          content.push_back({{"type", p.header.wire_type},
                             {"id", p.header.wire_id},
                             {"name", p.header.name},
                             {"input", arguments_json(p.content)}});
          break;
        case PartKind::ServerToolResult:
          content.push_back({{"type", p.header.wire_type},
                             {"tool_use_id", p.header.wire_id},
                             {"content", arguments_json(p.content)}});
          break;
        default:
          if (p.metadata) content.push_back(arguments_json(p.metadata->dump()));
      }
    }
    return {{"role", "assistant"}, {"content", std::move(content)}};
  }

 private:
  // Per-block stream state, keyed by the event's index: the part opened for the block, its kind,
  // whether non-empty input deltas arrived, and the start event's block, kept for block_stop.
  struct Block {
    std::uint32_t part;
    PartKind kind;
    bool streamed = false;  // deltas arrived
    osk::json::SharedDocument start;
  };

  Block& block_at(const Value& root) {
    // A missing index, or one that no content_block_start opened, is corrupt.
    const auto index = count(&root, "index");
    auto it = index ? blocks_.find(*index) : blocks_.end();
    if (it == blocks_.end()) corrupt("an event names an unknown content block");
    return it->second;
  }

  void block_start(const Value& root) {
    const Value* block = obj(&root, "content_block");
    const auto index = count(&root, "index");
    if (!block || !index) corrupt("content_block_start without a block");
    // Each index can be started only once in this decoder, so an index always names a single part.
    if (blocks_.count(*index)) corrupt("a content block index was reused");
    osk::PartHeader header;
    const PartKind kind = block_kind(*block, header);
    Block b{0, kind, false, nullptr};
    if (kind == PartKind::Opaque) header.wire_metadata = subdocument(*block);
    b.part = open_part(kind, std::move(header));
    b.start = subdocument(*block);
    // Blocks that arrive whole in their start event.
    const Value& start = b.start->root();
    // Redacted thinking, server tool results and text can carry their content in the start block.
    // That content is fed as the part's first delta, and later deltas follow it.
    if (kind == PartKind::RedactedThinking) delta(b.part, str(&start, "data"));
    if (kind == PartKind::ServerToolResult)
      if (const Value* content = start.find("content")) delta(b.part, content->dump());
    if (kind == PartKind::Text) delta(b.part, str(&start, "text"));
    blocks_.emplace(*index, std::move(b));
  }

  void block_delta(const Value& root) {
    Block& b = block_at(root);
    const Value* d = obj(&root, "delta");
    const std::string_view type = str(d, "type");
    if (type == "text_delta") {
      delta(b.part, str(d, "text"));
    } else if (type == "thinking_delta") {
      delta(b.part, str(d, "thinking"));
    } else if (type == "signature_delta") {
      // The signature goes on its own channel so it is not mixed into the thinking text.
      delta(b.part, str(d, "signature"), osk::DeltaChannel::Signature);
    } else if (type == "input_json_delta") {
      const std::string_view json = str(d, "partial_json");
      // Only non-empty partial_json marks the block as streamed. A call whose deltas were all
      // empty falls back to its start input at block_stop.
      b.streamed |= !json.empty();
      delta(b.part, json);
    } else {
      // Unknown delta types are forwarded raw, with the whole event.
      raw("content_block_delta", subdocument(root));
    }
  }

  void block_stop(const Value& root) {
    Block& b = block_at(root);
    // A tool call without input deltas keeps the input of its start block.
    std::string input;
    // Example: a tool_use start with input {"q":1} and no non-empty input deltas is sealed with
    // the text {"q":1}. A start without input gives "{}". Calls that did stream are sealed with
    // what their deltas accumulated.
    if (b.kind == PartKind::ToolCall && !b.streamed) {
      const Value* start_input = b.start->root().find("input");
      input = start_input ? start_input->dump() : "{}";
      seal(b.part, nullptr, std::string_view(input));
      return;
    }
    seal(b.part);
  }

  osk::json::SharedDocument start_;
  std::map<std::uint64_t, Block> blocks_;
};

}  // namespace

std::unique_ptr<ResponseDecoder> make_anthropic_messages_decoder(DecoderOptions options, osk::EventSink sink) {
  return std::make_unique<AnthropicMessagesDecoder>(std::move(options), std::move(sink));
}

// A stream is done at message_stop or at an error event. No other event ends it.
bool anthropic_messages_stream_ends(const osk::transport::SseEvent& e) {
  return e.type == "message_stop" || e.type == "error";
}

}  // namespace tarnel::llm::detail
