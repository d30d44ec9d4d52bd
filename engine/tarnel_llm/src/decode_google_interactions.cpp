// google.interactions: an interaction whose `steps` hold the model's output,
// or a stream of interaction.created, step.start / step.delta / step.stop per
// step, and interaction.completed (or error).
#include <map>

#include "decode_common.hpp"

namespace tarnel::llm::detail {
namespace {

using osk::PartKind;
using osk::StopKind;

// Passes the six usage field names to gemini_usage in the same order as the generate decoder's
// list: input, tool-use input, cached, output, thought and total tokens.
void interactions_usage(osk::Usage& u, const Value& usage) {
  gemini_usage(u, usage,
               {"total_input_tokens", "total_tool_use_tokens", "total_cached_tokens", "total_output_tokens",
                "total_thought_tokens", "total_tokens"});
}

// A "completed" status counts as ToolUse only when a function_call step was seen, while
// "requires_action" is always ToolUse. Any other status is kept as the raw text with
// StopKind::Unknown; for example, "budget_exceeded" gives MaxTokens.
osk::StopReason interactions_stop(std::string_view status, bool tool_calls) {
  if (status == "completed") return stop_reason(tool_calls ? StopKind::ToolUse : StopKind::EndTurn, status);
  if (status == "requires_action") return stop_reason(StopKind::ToolUse, status);
  if (status == "incomplete" || status == "budget_exceeded") return stop_reason(StopKind::MaxTokens, status);
  return stop_reason(StopKind::Unknown, status);
}

// The text items of a content list, joined.
std::string content_text(const Value* content) {
  // Only items whose type is "text" add to the result, with no separator between them. For
  // example, [{text "a"}, {image}, {text "b"}] gives "ab". A null list gives an empty string.
  std::string text;
  if (content)
    for (std::size_t i = 0; i < content->size(); ++i)
      if (str(&(*content)[i], "type") == "text") text += str(&(*content)[i], "text");
  return text;
}

osk::PartHeader call_header(const Value& step) {
  osk::PartHeader header;
  // A missing id or name becomes an empty string. The wire type is always "function_call", which
  // is the step type stream_wire_output writes back.
  header.wire_id = std::string(str(&step, "id"));
  header.name = std::string(str(&step, "name"));
  header.wire_type = "function_call";
  return header;
}

osk::PartHeader opaque_header(std::string_view type) {
  osk::PartHeader header;
  header.wire_type = std::string(type);
  return header;
}

// The arguments object of a function call step as text; empty when absent.
std::string step_arguments(const Value& step) {
  // Only an object counts as arguments. A string or array value is treated like a missing one, and
  // callers turn the empty result into "{}".
  const Value* args = step.find("arguments");
  return args && args->is_object() ? args->dump() : std::string();
}

// Collected bodies go through body() and streams go through event(), one call per SSE event. Both
// paths end in finish_interaction, which sets the stop reason and usage and hands the final steps
// to complete_response.
class GoogleInteractionsDecoder final : public DecoderBase {
 public:
  using DecoderBase::DecoderBase;

 protected:
  void body(const Value& root) override {
    if (obj(&root, "error")) return vendor_failure(vendor_error_of(root));
    if (str(&root, "status") == "failed") return interaction_failure(root);  // before any output
    // The interaction id becomes the message id. The steps are then decoded in order, each one as
    // whole parts.
    open_message(std::string(str(&root, "id")), true);
    if (const Value* steps = arr(&root, "steps"))
      for (std::size_t i = 0; i < steps->size(); ++i) whole_step((*steps)[i]);
    finish_interaction(root);
  }

  void event(std::string_view sse_type, std::string_view data) override {
    auto doc = parse(data);
    const Value& root = doc->root();
    if (!root.is_object()) corrupt("a stream event is not an object");
    // The event_type member in the data wins over the SSE event name. The SSE name is used only
    // when the data has no event_type.
    std::string_view type = str(&root, "event_type");
    if (type.empty()) type = sse_type;
    if (type == "interaction.created") {
      open_message(std::string(str(obj(&root, "interaction"), "id")), true);
    } else if (type == "step.start") {
      step_start(root);
    } else if (type == "step.delta") {
      step_delta(root, doc);
    } else if (type == "step.stop") {
      step_stop(root);
    } else if (type == "interaction.status_update") {
    } else if (type == "interaction.completed") {
      // The completed event nests the final interaction, which carries the status, usage and
      // steps. Status updates before it are dropped without effect.
      const Value* interaction = obj(&root, "interaction");
      if (!interaction) corrupt("interaction.completed without the interaction");
      finish_interaction(*interaction);
    } else if (type == "error") {
      vendor_failure(vendor_error_of(root));
    } else {
      // Unrecognised event types are passed on raw, under their own type name and with the whole
      // parsed document.
      raw(std::string(type), doc);
    }
  }

  // Rebuilds a steps array from the streamed parts. A thought gets a summary only when its text is
  // non-empty, and it keeps its signature either way. Parts that are not thought, text or call are
  // kept only when they have metadata, which is re-parsed as a whole step; parts with no metadata
  // are dropped.
  json stream_wire_output(const std::vector<PartRecord>& parts) const override {
    json steps = json::array();
    for (const PartRecord& p : parts) {
      if (p.kind == PartKind::Thought) {
        json thought = {{"type", "thought"}};
        if (p.signature) thought["signature"] = *p.signature;
        if (!p.content.empty()) thought["summary"] = json::array({{{"type", "text"}, {"text", p.content}}});
        steps.push_back(std::move(thought));
      } else if (p.kind == PartKind::Text) {
        steps.push_back({{"type", "model_output"}, {"content", json::array({{{"type", "text"}, {"text", p.content}}})}});
      } else if (p.kind == PartKind::ToolCall) {
        steps.push_back({{"type", "function_call"},
                         {"id", p.header.wire_id},
                         {"name", p.header.name},
                         {"arguments", arguments_json(p.content)}});
      } else if (p.metadata) {
        steps.push_back(arguments_json(p.metadata->dump()));
      }
    }
    return steps;
  }

 private:
  // The step index as a decimal string. Events with no index all share the key "0".
  static std::string key(const Value& root) { return std::to_string(count(&root, "index").value_or(0)); }

  // One step of a collected interaction as parts.
  void whole_step(const Value& step) {
    const std::string_view type = str(&step, "type");
    if (type == "model_output") {
      if (const Value* content = arr(&step, "content"))
        for (std::size_t i = 0; i < content->size(); ++i) {
          const Value& item = (*content)[i];
          // Each text item becomes a Text part of its own. Any other item is kept whole as Opaque,
          // with its type as the wire type.
          if (str(&item, "type") == "text") whole_part(PartKind::Text, {}, str(&item, "text"));
          else whole_part(PartKind::Opaque, opaque_header(str(&item, "type")), {}, subdocument(item));
        }
    } else if (type == "thought") {
      // A thought step with neither summary nor signature is still added, as an empty Thought
      // part.
      whole_part(PartKind::Thought, {}, content_text(arr(&step, "summary")), nullptr, opt_str(&step, "signature"));
    } else if (type == "function_call") {
      tool_calls_ = true;
      const std::string args = step_arguments(step);
      // Arguments that are missing or not an object are stored as "{}".
      whole_part(PartKind::ToolCall, call_header(step), args.empty() ? std::string("{}") : args);
    } else {
      whole_part(PartKind::Opaque, opaque_header(type), {}, subdocument(step));
    }
  }

  void step_start(const Value& root) {
    const Value* step = obj(&root, "step");
    if (!step) corrupt("step.start without the step");
    const std::string k = key(root);
    const std::string_view type = str(step, "type");
    if (type == "model_output") {
      // Text that arrives with step.start is the part's first delta. Empty text sends nothing, but
      // the part for this step index is still opened.
      const std::uint32_t id = current_part(PartKind::Text, k);
      const std::string text = content_text(arr(step, "content"));
      if (!text.empty()) delta(id, text);
    } else if (type == "thought") {
      const std::uint32_t id = current_part(PartKind::Thought, k);
      const std::string text = content_text(arr(step, "summary"));
      if (!text.empty()) delta(id, text);
      if (const auto signature = opt_str(step, "signature")) delta(id, *signature, osk::DeltaChannel::Signature);
    } else if (type == "function_call") {
      // This flag makes a "completed" status map to ToolUse.
      tool_calls_ = true;
      // Calls stay open side by side: parallel calls may send their argument
      // pieces in turns, each naming its step.
      keyed_part(PartKind::ToolCall, k, call_header(*step));
      // Arguments may come whole with the step or in chunks as deltas.
      start_arguments_[k] = step_arguments(*step);
    } else {
      // The open run is sealed first, so the opaque step is not placed inside a text or thought
      // part.
      seal_current();
      whole_part(PartKind::Opaque, opaque_header(type), {}, subdocument(*step));
    }
  }

  void step_delta(const Value& root, const osk::json::SharedDocument& doc) {
    const Value* d = obj(&root, "delta");
    const std::string k = key(root);
    const std::string_view dtype = str(d, "type");
    if (dtype == "text") {
      delta(current_part(PartKind::Text, k), str(d, "text"));
    } else if (dtype == "thought_summary") {
      delta(current_part(PartKind::Thought, k), str(obj(d, "content"), "text"));
    } else if (dtype == "thought_signature") {
      delta(current_part(PartKind::Thought, k), str(d, "signature"), osk::DeltaChannel::Signature);
    } else if (dtype == "arguments_delta") {
      // Once any argument chunk arrives, the arguments sent with step.start are dropped, so
      // step_stop will not add them after the streamed chunks. For example, a start carrying {}
      // followed by deltas of {"a":1} keeps only {"a":1}.
      start_arguments_.erase(k);
      delta(keyed_part(PartKind::ToolCall, k), str(d, "arguments"));
    } else {
      // Unknown delta types are passed on raw, all under the name "step.delta".
      raw("step.delta", doc);
    }
  }

  void step_stop(const Value& root) {
    const std::string k = key(root);
    // When no argument delta came, the arguments from step.start become the call's only delta, and
    // an empty string is sent as "{}". This must happen before end_keyed closes the call.
    if (const auto pending = start_arguments_.find(k); pending != start_arguments_.end()) {
      if (keyed_open(k))
        delta(keyed_part(PartKind::ToolCall, k), pending->second.empty() ? std::string("{}") : pending->second);
      start_arguments_.erase(pending);
    }
    // A keyed call is ended by its key. Otherwise the current text or thought part is sealed, but
    // only if its key is this step's index.
    if (keyed_open(k)) end_keyed(k);
    else if (const std::string* current = current_key(); current && *current == k) seal_current();
  }

  void interaction_failure(const Value& interaction) {
    const Value* errors = arr(&interaction, "errors");
    // Only the first entry of errors is reported. An empty or missing list gives a default
    // VendorError.
    vendor_failure(errors && errors->size() > 0 ? vendor_error_of((*errors)[0]) : osk::runtime::VendorError{});
  }

  void finish_interaction(const Value& interaction) {
    const std::string_view status = str(&interaction, "status");
    // The failed check also applies to a stream's interaction.completed event. An empty status
    // leaves the stop reason unset.
    if (status == "failed") return interaction_failure(interaction);
    if (!status.empty()) set_stop(interactions_stop(status, tool_calls_));
    if (const Value* u = obj(&interaction, "usage")) {
      interactions_usage(usage(), *u);
      usage_reported();
    }
    const Value* steps = arr(&interaction, "steps");
    // The final steps become the response content, or null when absent. The rest of the
    // interaction, without its steps, is the envelope.
    complete_response(steps ? subdocument(*steps) : nullptr, object_without(interaction, {"steps"}));
  }

  // Set by any function_call step, whether it came whole or streamed.
  bool tool_calls_ = false;
  std::map<std::string, std::string> start_arguments_;  // by step index, until deltas or the stop
};

}  // namespace

std::unique_ptr<ResponseDecoder> make_google_interactions_decoder(DecoderOptions options, osk::EventSink sink) {
  return std::make_unique<GoogleInteractionsDecoder>(std::move(options), std::move(sink));
}

// The stream ends on interaction.completed or error, matched by the SSE event name or the
// event_type member.
bool google_interactions_stream_ends(const osk::transport::SseEvent& e) {
  for (std::string_view t : {"interaction.completed", "error"})
    if (e.type == t || sse_has_member(e.data, "event_type", t)) return true;
  return false;
}

}  // namespace tarnel::llm::detail
