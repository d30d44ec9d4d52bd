// google.generate: a GenerateContentResponse, or a stream of them ending
// with the chunk that carries finishReason.
#include <random>
#include <set>

#include "decode_common.hpp"
#include "tarnel/support/digest.hpp"

namespace tarnel::llm::detail {
namespace {

using osk::PartKind;
using osk::StopKind;

// ---- google.generate

osk::StopReason generate_stop(std::string_view reason, bool tool_calls) {
  if (reason == "STOP") return stop_reason(tool_calls ? StopKind::ToolUse : StopKind::EndTurn, reason);
  if (reason == "MAX_TOKENS") return stop_reason(StopKind::MaxTokens, reason);
  if (reason == "MALFORMED_FUNCTION_CALL" || reason == "UNEXPECTED_TOOL_CALL")
    return stop_reason(StopKind::MalformedCall, reason);
  for (std::string_view filtered : {"SAFETY", "RECITATION", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII", "IMAGE_SAFETY",
                                    "LANGUAGE", "OTHER_BLOCKED"})
    if (reason == filtered) return stop_reason(StopKind::ContentFilter, reason);
  return stop_reason(StopKind::Unknown, reason);
}

void generate_usage(osk::Usage& u, const Value& usage) {
  gemini_usage(u, usage,
               {"promptTokenCount", "toolUsePromptTokenCount", "cachedContentTokenCount", "candidatesTokenCount",
                "thoughtsTokenCount", "totalTokenCount"});
}

class GoogleGenerateDecoder final : public DecoderBase {
 public:
  using DecoderBase::DecoderBase;

 protected:
  void body(const Value& root) override {
    if (obj(&root, "error")) return vendor_failure(vendor_error_of(root));
    const bool finished = chunk(root);
    if (!finished && !content_) corrupt("the response has neither candidates nor a block reason");
    complete(root);
  }

  void event(std::string_view, std::string_view data) override {
    auto doc = parse(data);
    const Value& root = doc->root();
    if (obj(&root, "error")) return vendor_failure(vendor_error_of(root));
    if (!root.is_object()) corrupt("a stream chunk is not an object");
    if (chunk(root)) complete(root);
  }

  json stream_wire_output(const std::vector<PartRecord>& records) const override {
    json parts = json::array();
    std::optional<std::string> signature;  // of a signature-only thought, for the next part
    for (const PartRecord& p : records) {
      json part;
      if (p.kind == PartKind::Thought) {
        if (p.content.empty()) {
          signature = p.signature;
          continue;
        }
        part = {{"text", p.content}, {"thought", true}};
        if (p.signature) part["thoughtSignature"] = *p.signature;
      } else if (p.kind == PartKind::Text) {
        part = {{"text", p.content}};
      } else if (p.kind == PartKind::ToolCall) {
        json call = json::object();
        if (!synthesized_ids_.contains(p.header.wire_id)) call["id"] = p.header.wire_id;
        call["name"] = p.header.name;
        call["args"] = arguments_json(p.content);
        part = {{"functionCall", std::move(call)}};
      } else if (p.metadata) {
        part = arguments_json(p.metadata->dump());
      } else {
        continue;
      }
      if (signature && p.kind != PartKind::Thought) {
        part["thoughtSignature"] = *signature;
        signature.reset();
      }
      parts.push_back(std::move(part));
    }
    // A signature that ended the turn came on an empty text part.
    if (signature) parts.push_back({{"text", ""}, {"thoughtSignature", *signature}});
    return {{"role", "model"}, {"parts", std::move(parts)}};
  }

 private:
  // Decodes one response or chunk; true when it finished the response.
  bool chunk(const Value& root) {
    if (const Value* u = obj(&root, "usageMetadata")) {
      usage() = {};
      generate_usage(usage(), *u);
      usage_reported();
    }
    const Value* candidates = arr(&root, "candidates");
    if (!candidates || candidates->size() == 0) {
      const std::string_view blocked = str(obj(&root, "promptFeedback"), "blockReason");
      if (blocked.empty()) return false;
      set_stop(stop_reason(StopKind::ContentFilter, blocked));
      return true;
    }
    const Value& candidate = (*candidates)[0];
    open_message(std::string(str(&root, "responseId")), true);
    if (const Value* parts = arr(obj(&candidate, "content"), "parts"))
      for (std::size_t i = 0; i < parts->size(); ++i) part((*parts)[i]);
    content_ = obj(&candidate, "content");
    const std::string_view reason = str(&candidate, "finishReason");
    if (reason.empty()) return false;
    set_stop(generate_stop(reason, tool_calls_ > 0));
    return true;
  }

  void part(const Value& p) {
    const auto signature = opt_str(&p, "thoughtSignature");
    const Value* text = p.find("text");
    const bool thought = p.find("thought") && p.find("thought")->as_bool();
    if (text && text->is_string() && thought) {
      const std::uint32_t id = run(PartKind::Thought);
      delta(id, text->as_string());
      if (signature) delta(id, *signature, osk::DeltaChannel::Signature);
      return;
    }
    // A signature on any other part travels as a thought of its own, just
    // before that part (the encoder writes it back the same way).
    if (signature) {
      seal_current();
      whole_part(PartKind::Thought, {}, {}, nullptr, signature);
      ++runs_;
    }
    if (text && text->is_string()) {
      // Gemini closes a run with an empty text part that only carries the
      // signature; it opens no part of its own.
      if (!text->as_string().empty()) delta(run(PartKind::Text), text->as_string());
    } else if (const Value* call = obj(&p, "functionCall")) {
      seal_current();
      ++runs_;
      osk::PartHeader header;
      header.wire_id = std::string(str(call, "id"));
      if (header.wire_id.empty()) {
        header.wire_id = engine_call_id();
        synthesized_ids_.insert(header.wire_id);
      }
      ++tool_calls_;
      header.name = std::string(str(call, "name"));
      header.wire_type = "functionCall";
      const Value* args = call->find("args");
      whole_part(PartKind::ToolCall, std::move(header), args ? args->dump() : std::string("{}"));
    } else {
      seal_current();
      ++runs_;
      osk::PartHeader header;
      for (std::size_t i = 0; i < p.size(); ++i)
        if (p.key(i) != "thoughtSignature") {
          header.wire_type = std::string(p.key(i));
          break;
        }
      whole_part(PartKind::Opaque, std::move(header), {}, subdocument(p));
    }
  }

  // An id for a call the model sent without one: "call_", a random token of
  // the response and the call's place in it, so that no other call of the
  // conversation has it (not a call of a reply that looks the same, nor one
  // of a reply whose response id repeats) and its result, its gate question
  // and its record name this call alone. The message keeps it, so it stays
  // the call's id through checkpoints, archives and other processes.
  std::string engine_call_id() {
    if (call_token_.empty()) call_token_ = random_token();
    return "call_" + call_token_ + "_" + std::to_string(tool_calls_);
  }

  static std::string random_token() {
    std::string bytes;
    if (!support::random_bytes(bytes, 8)) {  // libcrypto had none to give
      std::random_device device;
      for (char& byte : bytes) byte = static_cast<char>(device() & 0xff);
    }
    return support::to_hex(bytes);
  }

  // The open part of a run of one kind; a change of kind starts a new run.
  std::uint32_t run(PartKind kind) {
    if (kind != run_kind_) ++runs_;
    run_kind_ = kind;
    return current_part(kind, std::to_string(runs_));
  }

  void complete(const Value& root) {
    // A stream's last chunk holds only the last parts; the whole message is
    // rebuilt from all of them.
    complete_response(content_ && !streaming() ? subdocument(*content_) : nullptr,
                      object_without(root, {"candidates"}));
  }

  const Value* content_ = nullptr;  // of the chunk being decoded
  PartKind run_kind_ = PartKind::Opaque;
  int runs_ = 0;
  std::uint64_t tool_calls_ = 0;
  std::string call_token_;                // of the engine's call ids in this response
  std::set<std::string> synthesized_ids_;  // not the vendor's: left out of the rebuilt message
};

}  // namespace

std::unique_ptr<ResponseDecoder> make_google_generate_decoder(DecoderOptions options, osk::EventSink sink) {
  return std::make_unique<GoogleGenerateDecoder>(std::move(options), std::move(sink));
}

bool google_generate_stream_ends(const osk::transport::SseEvent& e) {
  return sse_has_member(e.data, "finishReason", "") || sse_has_member(e.data, "blockReason", "") ||
         sse_has_member(e.data, "error", "");
}

}  // namespace tarnel::llm::detail
