// openai.chat responses: a chat.completion body, or chat.completion.chunk
// events ending with "[DONE]".
#include "decode_common.hpp"

namespace tarnel::llm::detail {
namespace {

using osk::PartKind;
using osk::StopKind;

// Both "tool_calls" and "function_call" map to ToolUse. Any other reason is kept as raw text with
// StopKind::Unknown.
osk::StopReason chat_stop(std::string_view reason) {
  if (reason == "stop") return stop_reason(StopKind::EndTurn, reason);
  if (reason == "length") return stop_reason(StopKind::MaxTokens, reason);
  if (reason == "tool_calls" || reason == "function_call") return stop_reason(StopKind::ToolUse, reason);
  if (reason == "content_filter") return stop_reason(StopKind::ContentFilter, reason);
  return stop_reason(StopKind::Unknown, reason);
}

void chat_usage(osk::Usage& u, const Value& usage) { openai_usage(u, usage, "prompt_tokens", "completion_tokens"); }

// Reasoning text as OpenAI-compatible servers name it.
std::string_view reasoning_text(const Value* message) {
  // reasoning_content is preferred. The "reasoning" member is used only when reasoning_content is
  // empty or absent.
  std::string_view text = str(message, "reasoning_content");
  return text.empty() ? str(message, "reasoning") : text;
}

// Content as a string, or as a list of text blocks (some compatible servers).
std::string content_text(const Value* message) {
  // For a list, the text of every block is joined with no separator, and blocks without text add
  // nothing. Content that is neither a string nor an array gives an empty string.
  if (!message) return {};
  const Value* content = message->find("content");
  if (!content) return {};
  if (content->is_string()) return std::string(content->as_string());
  std::string text;
  if (content->is_array())
    for (std::size_t i = 0; i < content->size(); ++i) text += str(&(*content)[i], "text");
  return text;
}

osk::PartHeader tool_header(const Value& call) {
  osk::PartHeader header;
  header.wire_id = std::string(str(&call, "id"));
  header.name = std::string(str(obj(&call, "function"), "name"));
  header.wire_type = std::string(str(&call, "type"));
  // A call that omits its type is recorded as "function".
  if (header.wire_type.empty()) header.wire_type = "function";
  return header;
}

class OpenAIChatDecoder final : public DecoderBase {
 public:
  using DecoderBase::DecoderBase;

 protected:
  void body(const Value& root) override {
    if (obj(&root, "error")) return vendor_failure(vendor_error_of(root));
    const Value* choices = arr(&root, "choices");
    // Only the first choice is decoded, and any other choices are ignored.
    if (!choices || choices->size() == 0) corrupt("the response has no choices");
    const Value& choice = (*choices)[0];
    const Value* message = obj(&choice, "message");
    if (!message) corrupt("the response choice has no message");
    open_message(std::string(str(&root, "id")), false);
    // Parts are always emitted in this fixed order: reasoning, text, refusal, then calls. Empty
    // ones are skipped.
    if (auto text = reasoning_text(message); !text.empty()) whole_part(PartKind::Thinking, {}, text);
    if (auto text = content_text(message); !text.empty()) whole_part(PartKind::Text, {}, text);
    if (auto text = str(message, "refusal"); !text.empty()) whole_part(PartKind::Refusal, {}, text);
    if (const Value* calls = arr(message, "tool_calls"))
      for (std::size_t i = 0; i < calls->size(); ++i) {
        const Value& call = (*calls)[i];
        whole_part(PartKind::ToolCall, tool_header(call), str(obj(&call, "function"), "arguments"));
      }
    if (auto reason = str(&choice, "finish_reason"); !reason.empty()) set_stop(chat_stop(reason));
    if (const Value* u = obj(&root, "usage")) {
      chat_usage(usage(), *u);
      usage_reported();
    }
    // The message object is the response content. The envelope is the root without its choices.
    complete_response(subdocument(*message), object_without(root, {"choices"}));
  }

  void event(std::string_view, std::string_view data) override {
    if (data == "[DONE]") {
      // The envelope comes from the chunk that carried usage, else the first chunk, with choices
      // removed. If no chunk came before [DONE], the envelope is null.
      const auto envelope = usage_chunk_ ? usage_chunk_ : first_chunk_;
      complete_response(nullptr, envelope ? object_without(envelope->root(), {"choices"}) : nullptr);
      return;
    }
    auto doc = parse(data);
    const Value& root = doc->root();
    if (obj(&root, "error")) return vendor_failure(vendor_error_of(root));
    if (!root.is_object()) corrupt("a stream chunk is not an object");
    // The first chunk fixes the message id and is kept as the fallback envelope.
    if (!first_chunk_) {
      first_chunk_ = doc;
      open_message(std::string(str(&root, "id")), false);
    }
    if (const Value* u = obj(&root, "usage")) {
      // Usage is cleared before it is filled, so a later usage chunk replaces the earlier figures
      // instead of adding to them.
      usage() = {};
      chat_usage(usage(), *u);
      usage_reported();
      usage_chunk_ = doc;
    }
    const Value* choices = arr(&root, "choices");
    // Chunks with no choices, such as a usage-only chunk, stop here.
    if (!choices || choices->size() == 0) return;
    const Value& choice = (*choices)[0];
    if (const Value* delta = obj(&choice, "delta")) {
      // Reasoning always goes under the key "r" and refusal under "f". Text goes under "t<n>",
      // where n grows after each call piece that ends a text run. For example, text, then a call,
      // then text gives the keys t0 and then t1.
      if (auto text = reasoning_text(delta); !text.empty()) this->delta(current_part(PartKind::Thinking, "r"), text);
      if (const Value* c = delta->find("content"); c && c->is_string() && !c->as_string().empty())
        this->delta(current_part(PartKind::Text, "t" + std::to_string(text_runs_)), c->as_string());
      if (auto text = str(delta, "refusal"); !text.empty()) this->delta(current_part(PartKind::Refusal, "f"), text);
      if (const Value* calls = arr(delta, "tool_calls"))
        for (std::size_t i = 0; i < calls->size(); ++i) tool_delta((*calls)[i]);
    }
    // finish_reason sets the stop reason, but the response completes only on [DONE].
    if (auto reason = str(&choice, "finish_reason"); !reason.empty()) set_stop(chat_stop(reason));
  }

  // All text parts are joined into one content string, which is null when there is no text.
  // Reasoning and refusal are joined the same way.
  json stream_wire_output(const std::vector<PartRecord>& parts) const override {
    std::string text, reasoning, refusal;
    json calls = json::array();
    for (const PartRecord& p : parts) {
      if (p.kind == PartKind::Text) text += p.content;
      else if (p.kind == PartKind::Thinking) reasoning += p.content;
      else if (p.kind == PartKind::Refusal) refusal += p.content;
      else if (p.kind == PartKind::ToolCall)
        calls.push_back({{"id", p.header.wire_id},
                         {"type", p.header.wire_type},
                         {"function", {{"name", p.header.name}, {"arguments", p.content}}}});
    }
    json message = {{"role", "assistant"}, {"content", text.empty() ? json(nullptr) : json(text)}};
    if (!reasoning.empty()) message["reasoning_content"] = reasoning;
    if (!refusal.empty()) message["refusal"] = refusal;
    if (!calls.empty()) message["tool_calls"] = std::move(calls);
    return message;
  }

 private:
  void tool_delta(const Value& call) {
    // Calls are told apart by index; servers that leave it out start each
    // call with a new id.
    std::string key;
    // Calls with an index get the key "c<index>". Without an index, a non-empty id that differs
    // from the last one starts a new "n<count>" key, and pieces with no id join the current call.
    // For example, ids A, none, B give n1, n1, n2.
    if (const auto index = count(&call, "index")) {
      key = "c" + std::to_string(*index);
    } else {
      const std::string_view id = str(&call, "id");
      if (!id.empty() && id != last_call_id_) ++calls_without_index_;
      if (!id.empty()) last_call_id_ = std::string(id);
      key = "n" + std::to_string(calls_without_index_);
    }
    // A call's pieces end the text before them: text after a call is a new
    // text part, not the old one resumed.
    if (const std::string* current = current_key(); current && current->front() == 't') ++text_runs_;
    // The current run is sealed so that text or reasoning does not stay open across the call.
    seal_current();
    // Parallel calls may send their pieces in turns: each call stays open
    // until the reply ends, and each piece goes to the call its index names.
    const std::uint32_t part = keyed_part(PartKind::ToolCall, key, tool_header(call));
    delta(part, str(obj(&call, "function"), "arguments"));
  }

  // Kept so that [DONE], which has no JSON, can still build an envelope.
  osk::json::SharedDocument first_chunk_;
  osk::json::SharedDocument usage_chunk_;
  // Grows when a call piece ends a text run, so that later text opens a new part.
  int text_runs_ = 0;
  int calls_without_index_ = 0;
  std::string last_call_id_;
};

}  // namespace

std::unique_ptr<ResponseDecoder> make_openai_chat_decoder(DecoderOptions options, osk::EventSink sink) {
  return std::make_unique<OpenAIChatDecoder>(std::move(options), std::move(sink));
}

// Only the [DONE] line ends the stream here.
bool openai_chat_stream_ends(const osk::transport::SseEvent& e) {
  return e.data == "[DONE]";
}

}  // namespace tarnel::llm::detail
