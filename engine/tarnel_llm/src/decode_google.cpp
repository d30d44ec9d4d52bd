// The two Google families: google.generate (a GenerateContentResponse, or a
// stream of them ending with the chunk that carries finishReason) and
// google.interactions (an interaction, or interaction/content events ending
// with interaction.complete).
#include "decode_common.hpp"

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
  const auto prompt = count(&usage, "promptTokenCount");
  const auto tool_prompt = count(&usage, "toolUsePromptTokenCount");
  if (prompt)
    u.input_total = osk::Count{*prompt + tool_prompt.value_or(0),
                               tool_prompt ? osk::Evidence::Derived : osk::Evidence::Reported};
  const auto cached = count(&usage, "cachedContentTokenCount");
  set_count(u.cache_read, cached);
  if (u.input_total && cached && *cached <= u.input_total->value)
    u.input_uncached = osk::Count{u.input_total->value - *cached, osk::Evidence::Derived};
  const auto candidates = count(&usage, "candidatesTokenCount");
  const auto thoughts = count(&usage, "thoughtsTokenCount");
  if (candidates || thoughts)
    u.output_total = osk::Count{candidates.value_or(0) + thoughts.value_or(0),
                                thoughts ? osk::Evidence::Derived : osk::Evidence::Reported};
  set_count(u.reasoning, thoughts);
  set_count(u.total, count(&usage, "totalTokenCount"));
  collect_extra(u, usage, "",
                {"promptTokenCount", "toolUsePromptTokenCount", "cachedContentTokenCount", "candidatesTokenCount",
                 "thoughtsTokenCount", "totalTokenCount"});
}

std::optional<std::string_view> signature_of(const Value& part) {
  const Value* v = part.find("thoughtSignature");
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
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
        part = {{"functionCall", {{"name", p.header.name}, {"args", arguments_json(p.content)}}}};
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
      for (std::size_t i = 0; i < parts->size(); ++i) part((*parts)[i], str(&root, "responseId"));
    content_ = obj(&candidate, "content");
    const std::string_view reason = str(&candidate, "finishReason");
    if (reason.empty()) return false;
    set_stop(generate_stop(reason, tool_calls_ > 0));
    return true;
  }

  void part(const Value& p, std::string_view response_id) {
    const auto signature = signature_of(p);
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
      // Calls without ids get one that is unique within the response, so tool
      // results can name the call they answer.
      if (header.wire_id.empty())
        header.wire_id = (response_id.empty() ? std::string("call") : std::string(response_id)) + "_" +
                         std::to_string(tool_calls_);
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
};

// ---- google.interactions

void interactions_usage(osk::Usage& u, const Value& usage) {
  const auto input = count(&usage, "total_input_tokens");
  set_count(u.input_total, input);
  set_count(u.output_total, count(&usage, "total_output_tokens"));
  set_count(u.total, count(&usage, "total_tokens"));
  set_count(u.reasoning, count(&usage, "total_thought_tokens"));
  const auto cached = count(&usage, "total_cached_tokens");
  set_count(u.cache_read, cached);
  if (input && cached && *cached <= *input) u.input_uncached = osk::Count{*input - *cached, osk::Evidence::Derived};
  collect_extra(u, usage, "",
                {"total_input_tokens", "total_output_tokens", "total_tokens", "total_thought_tokens",
                 "total_cached_tokens"});
}

osk::StopReason interactions_stop(std::string_view status, bool tool_calls) {
  if (status == "completed") return stop_reason(tool_calls ? StopKind::ToolUse : StopKind::EndTurn, status);
  if (status == "requires_action") return stop_reason(StopKind::ToolUse, status);
  if (status == "incomplete") return stop_reason(StopKind::MaxTokens, status);
  return stop_reason(StopKind::Unknown, status);
}

std::string thought_summary(const Value& content) {
  std::string text;
  if (const Value* summary = arr(&content, "summary"))
    for (std::size_t i = 0; i < summary->size(); ++i) text += str(&(*summary)[i], "text");
  return text;
}

osk::PartHeader interaction_call_header(const Value& content) {
  osk::PartHeader header;
  header.wire_id = std::string(str(&content, "id"));
  header.name = std::string(str(&content, "name"));
  header.wire_type = "function_call";
  return header;
}

std::optional<std::string_view> string_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

class GoogleInteractionsDecoder final : public DecoderBase {
 public:
  using DecoderBase::DecoderBase;

 protected:
  void body(const Value& root) override {
    if (obj(&root, "error")) return vendor_failure(vendor_error_of(root));
    open_message(std::string(str(&root, "id")), true);
    bool tool_calls = false;
    if (const Value* outputs = arr(&root, "outputs"))
      for (std::size_t i = 0; i < outputs->size(); ++i) {
        const Value& content = (*outputs)[i];
        const std::string_view type = str(&content, "type");
        if (type == "text") {
          whole_part(PartKind::Text, {}, str(&content, "text"));
        } else if (type == "thought") {
          whole_part(PartKind::Thought, {}, thought_summary(content), nullptr, string_member(content, "signature"));
        } else if (type == "function_call") {
          tool_calls = true;
          const Value* args = content.find("arguments");
          whole_part(PartKind::ToolCall, interaction_call_header(content), args ? args->dump() : std::string("{}"));
        } else {
          whole_part(PartKind::Opaque, {{}, {}, {}, std::string(type), {}}, {}, subdocument(content));
        }
      }
    finish_interaction(root, tool_calls);
  }

  void event(std::string_view sse_type, std::string_view data) override {
    auto doc = parse(data);
    const Value& root = doc->root();
    if (!root.is_object()) corrupt("a stream event is not an object");
    std::string_view type = str(&root, "event_type");
    if (type.empty()) type = sse_type;
    if (type == "interaction.start") {
      open_message(std::string(str(obj(&root, "interaction"), "id")), true);
    } else if (type == "content.start") {
      const Value* content = obj(&root, "content");
      const std::string_view ctype = str(content, "type");
      if (ctype == "text") current_part(PartKind::Text, key(root));
      else if (ctype == "thought") current_part(PartKind::Thought, key(root));
      else if (ctype == "function_call") current_part(PartKind::ToolCall, key(root), interaction_call_header(*content));
    } else if (type == "content.delta") {
      content_delta(root);
    } else if (type == "content.stop") {
      if (const std::string* current = current_key(); current && *current == key(root)) seal_current();
    } else if (type == "interaction.status_update") {
    } else if (type == "interaction.complete") {
      const Value* interaction = obj(&root, "interaction");
      if (!interaction) corrupt("interaction.complete without the interaction");
      finish_interaction(*interaction, tool_calls_);
    } else if (type == "error") {
      vendor_failure(vendor_error_of(root));
    } else {
      raw(std::string(type), doc);
    }
  }

  json stream_wire_output(const std::vector<PartRecord>& parts) const override {
    json outputs = json::array();
    for (const PartRecord& p : parts) {
      if (p.kind == PartKind::Thought) {
        json thought = {{"type", "thought"}};
        if (p.signature) thought["signature"] = *p.signature;
        if (!p.content.empty()) thought["summary"] = json::array({{{"type", "text"}, {"text", p.content}}});
        outputs.push_back(std::move(thought));
      } else if (p.kind == PartKind::Text) {
        outputs.push_back({{"type", "text"}, {"text", p.content}});
      } else if (p.kind == PartKind::ToolCall) {
        outputs.push_back({{"type", "function_call"},
                           {"id", p.header.wire_id},
                           {"name", p.header.name},
                           {"arguments", arguments_json(p.content)}});
      } else if (p.metadata) {
        outputs.push_back(arguments_json(p.metadata->dump()));
      }
    }
    return outputs;
  }

 private:
  static std::string key(const Value& root) { return std::to_string(count(&root, "index").value_or(0)); }

  void content_delta(const Value& root) {
    const Value* d = obj(&root, "delta");
    const std::string_view dtype = str(d, "type");
    if (dtype == "text") {
      delta(current_part(PartKind::Text, key(root)), str(d, "text"));
    } else if (dtype == "thought_summary") {
      delta(current_part(PartKind::Thought, key(root)), str(obj(d, "content"), "text"));
    } else if (dtype == "thought_signature") {
      delta(current_part(PartKind::Thought, key(root)), str(d, "signature"), osk::DeltaChannel::Signature);
    } else if (dtype == "function_call") {
      tool_calls_ = true;
      const Value* args = d->find("arguments");
      delta(current_part(PartKind::ToolCall, key(root), interaction_call_header(*d)),
            args ? args->dump() : std::string("{}"));
    } else {
      raw("content.delta", subdocument(root));
    }
  }

  void finish_interaction(const Value& interaction, bool tool_calls) {
    const std::string_view status = str(&interaction, "status");
    if (status == "failed") {
      const Value* error = obj(&interaction, "error");
      return vendor_failure(error ? vendor_error_of(*error) : osk::runtime::VendorError{});
    }
    if (!status.empty()) set_stop(interactions_stop(status, tool_calls));
    if (const Value* u = obj(&interaction, "usage")) {
      interactions_usage(usage(), *u);
      usage_reported();
    }
    const Value* outputs = arr(&interaction, "outputs");
    complete_response(outputs ? subdocument(*outputs) : nullptr, object_without(interaction, {"outputs"}));
  }

  bool tool_calls_ = false;
};

}  // namespace

std::unique_ptr<ResponseDecoder> make_google_generate_decoder(DecoderOptions options, osk::EventSink sink) {
  return std::make_unique<GoogleGenerateDecoder>(std::move(options), std::move(sink));
}

std::unique_ptr<ResponseDecoder> make_google_interactions_decoder(DecoderOptions options, osk::EventSink sink) {
  return std::make_unique<GoogleInteractionsDecoder>(std::move(options), std::move(sink));
}

}  // namespace tarnel::llm::detail
