// openai.responses responses: a response object, or the response.* events
// ending with response.completed, response.incomplete or response.failed.
#include <map>

#include "decode_common.hpp"

namespace tarnel::llm::detail {
namespace {

using osk::PartKind;
using osk::StopKind;

// For "incomplete", the reason comes from incomplete_details. An unrecognised reason is kept as
// Unknown, and the status is used when no reason is given. A "completed" status is ToolUse only
// when a function call was seen. Any other status, such as "in_progress", is Unknown.
osk::StopReason responses_stop(const Value& response, bool tool_calls) {
  const std::string_view status = str(&response, "status");
  if (status == "incomplete") {
    const std::string_view reason = str(obj(&response, "incomplete_details"), "reason");
    if (reason == "max_output_tokens") return stop_reason(StopKind::MaxTokens, reason);
    if (reason == "content_filter") return stop_reason(StopKind::ContentFilter, reason);
    return stop_reason(StopKind::Unknown, reason.empty() ? status : reason);
  }
  if (status == "completed") return stop_reason(tool_calls ? StopKind::ToolUse : StopKind::EndTurn, status);
  return stop_reason(StopKind::Unknown, status);
}

void responses_usage(osk::Usage& u, const Value& usage) { openai_usage(u, usage, "input_tokens", "output_tokens"); }

// Summary items are joined with a blank line between them. For example, "a" and "b" give "a\n\nb",
// which matches what the stream path builds when summary_index changes.
std::string summary_text(const Value& item) {
  std::string text;
  if (const Value* summary = arr(&item, "summary"))
    for (std::size_t i = 0; i < summary->size(); ++i) {
      if (i > 0) text += "\n\n";
      text += str(&(*summary)[i], "text");
    }
  return text;
}

// The wire id is the item's call_id, not its id. The whole item without its arguments is kept as
// wire metadata.
osk::PartHeader call_header(const Value& item) {
  osk::PartHeader header;
  header.wire_id = std::string(str(&item, "call_id"));
  header.name = std::string(str(&item, "name"));
  header.wire_type = std::string(str(&item, "type"));
  header.wire_metadata = object_without(item, {"arguments"});
  return header;
}

osk::PartHeader reasoning_header(const Value& item) {
  osk::PartHeader header;
  header.wire_id = std::string(str(&item, "id"));
  header.wire_type = "reasoning";
  return header;
}

// Only a string value counts. Any other type is treated as absent.
std::optional<std::string_view> encrypted(const Value& item) {
  const Value* v = item.find("encrypted_content");
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

class OpenAIResponsesDecoder final : public DecoderBase {
 public:
  using DecoderBase::DecoderBase;

 protected:
  void body(const Value& root) override {
    // Either an error object or a "failed" status ends the decode. The error is read from the
    // nested error object, and a default VendorError is used when there is none.
    if (obj(&root, "error") || str(&root, "status") == "failed") {
      const Value* error = obj(&root, "error");
      return vendor_failure(error ? vendor_error_of(*error) : osk::runtime::VendorError{});
    }
    const Value* output = arr(&root, "output");
    if (!output) corrupt("the response has no output");
    open_message(std::string(str(&root, "id")), true);
    bool tool_calls = false;
    for (std::size_t i = 0; i < output->size(); ++i) {
      const Value& item = (*output)[i];
      const std::string_view type = str(&item, "type");
      if (type == "message") {
        if (const Value* content = arr(&item, "content"))
          for (std::size_t k = 0; k < content->size(); ++k) {
            const Value& part = (*content)[k];
            const std::string_view ptype = str(&part, "type");
            // Each content part becomes a part of its own. Part types other than output_text and
            // refusal are kept whole as Opaque.
            if (ptype == "output_text") whole_part(PartKind::Text, {}, str(&part, "text"));
            else if (ptype == "refusal") whole_part(PartKind::Refusal, {}, str(&part, "refusal"));
            else whole_part(PartKind::Opaque, {{}, {}, {}, std::string(ptype), {}}, {}, subdocument(part));
          }
      } else if (type == "reasoning") {
        whole_part(PartKind::Reasoning, reasoning_header(item), summary_text(item), nullptr, encrypted(item));
      } else if (type == "function_call") {
        tool_calls = true;
        whole_part(PartKind::ToolCall, call_header(item), str(&item, "arguments"));
      } else {
        whole_part(PartKind::Opaque, {{}, {}, {}, std::string(type), {}}, {}, subdocument(item));
      }
    }
    // The stop reason is always set from the response status, even when that status is empty.
    set_stop(responses_stop(root, tool_calls));
    if (const Value* u = obj(&root, "usage")) {
      responses_usage(usage(), *u);
      usage_reported();
    }
    // The output array is the response content. The envelope is the root without its output.
    complete_response(subdocument(*output), object_without(root, {"output"}));
  }

  void event(std::string_view sse_type, std::string_view data) override {
    auto doc = parse(data);
    const Value& root = doc->root();
    if (!root.is_object()) corrupt("a stream event is not an object");
    std::string_view type = str(&root, "type");
    if (type.empty()) type = sse_type;

    // Any of these three events opens the message under the nested response's id.
    if (type == "response.created" || type == "response.in_progress" || type == "response.queued") {
      if (const Value* response = obj(&root, "response")) open_message(std::string(str(response, "id")), true);
    } else if (type == "response.output_item.added") {
      const Value* item = obj(&root, "item");
      const std::string_view itype = str(item, "type");
      // Remembers the key "o<output_index>" for the item id, so that later events naming only
      // item_id reach the same item.
      if (const auto id = opt_str(item, "id"); id && count(&root, "output_index"))
        item_keys_.emplace(std::string(*id), key_of(root));
      if (itype == "reasoning") current_part(PartKind::Reasoning, key_of(root), reasoning_header(*item));
      // Calls stay open side by side: parallel calls may send their
      // argument pieces in turns, each naming its output item.
      else if (itype == "function_call") keyed_part(PartKind::ToolCall, key_of(root), call_header(*item));
    } else if (type == "response.content_part.added") {
      const std::string_view ptype = str(obj(&root, "part"), "type");
      // Content parts are keyed "o<i>c<j>". Other part types open nothing.
      if (ptype == "output_text") current_part(PartKind::Text, content_key(root));
      else if (ptype == "refusal") current_part(PartKind::Refusal, content_key(root));
    } else if (type == "response.output_text.delta") {
      delta(current_part(PartKind::Text, content_key(root)), str(&root, "delta"));
    } else if (type == "response.refusal.delta") {
      delta(current_part(PartKind::Refusal, content_key(root)), str(&root, "delta"));
    } else if (type == "response.function_call_arguments.delta") {
      delta(keyed_part(PartKind::ToolCall, key_of(root)), str(&root, "delta"));
    } else if (type == "response.reasoning_summary_text.delta") {
      const std::string key = key_of(root);
      const std::uint32_t part = current_part(PartKind::Reasoning, key);
      const auto index = count(&root, "summary_index").value_or(0);
      // The first summary index seen for an item is recorded. When the index changes, "\n\n" is
      // inserted before the new text. For example, "A" at index 0 followed by "B" at index 1 gives
      // "A\n\nB".
      auto [it, fresh] = summary_index_.try_emplace(key, index);
      if (!fresh && it->second != index) {
        delta(part, "\n\n");
        it->second = index;
      }
      delta(part, str(&root, "delta"));
    } else if (type == "response.output_item.done") {
      item_done(root);
    } else if (type == "response.completed" || type == "response.incomplete") {
      const Value* response = obj(&root, "response");
      if (!response) corrupt("a final response event without its response");
      // Uses the tool_calls_ member, which item_done sets, because the streamed output is not
      // scanned here.
      set_stop(responses_stop(*response, tool_calls_));
      if (const Value* u = obj(response, "usage")) {
        responses_usage(usage(), *u);
        usage_reported();
      }
      const Value* output = arr(response, "output");
      // When the final response carries no output, the output is rebuilt from the items that
      // output_item.done events collected.
      complete_response(output && output->size() > 0 ? subdocument(*output) : joined_items(),
                        object_without(*response, {"output"}));
    } else if (type == "response.failed") {
      // A failed response nests its error under the response. A default VendorError is used when
      // there is none.
      const Value* error = obj(obj(&root, "response"), "error");
      vendor_failure(error ? vendor_error_of(*error) : osk::runtime::VendorError{});
    } else if (type == "error") {
      vendor_failure(vendor_error_of(root));
    } else if (!ignored(type)) {
      raw(std::string(type), doc);
    }
  }

 private:
  // Events whose content the decoder already has from other events.
  static bool ignored(std::string_view type) {
    for (std::string_view t :
         {"response.output_text.done", "response.content_part.done", "response.refusal.done",
          "response.function_call_arguments.done", "response.reasoning_summary_part.added",
          "response.reasoning_summary_part.done", "response.reasoning_summary_text.done",
          "response.output_text.annotation.added"})
      if (t == type) return true;
    return false;
  }

  void item_done(const Value& root) {
    const Value* item = obj(&root, "item");
    if (!item) corrupt("response.output_item.done without an item");
    // Each finished item's JSON text is kept in arrival order for joined_items.
    items_.push_back(item->dump());
    const std::string_view itype = str(item, "type");
    const std::string key = key_of(root);
    const std::string* current = current_key();
    // The current part belongs to this item when its key is the item key itself (reasoning) or one
    // of its content keys. For example, "o1" matches "o1c0" but not "o10c0", because the prefix
    // tested is "o1c".
    const bool mine = current && (*current == key || current->starts_with(key + "c"));
    if (itype == "reasoning") {
      // The reasoning part is looked up or opened with the item's final header. The encrypted
      // content is added on the Signature channel, and the part is then sealed.
      const std::uint32_t part = current_part(PartKind::Reasoning, key, reasoning_header(*item));
      if (auto secret = encrypted(*item)) delta(part, *secret, osk::DeltaChannel::Signature);
      seal_current();
    } else if (itype == "function_call") {
      tool_calls_ = true;
      // keyed_part makes sure the call exists even if no output_item.added came. The item's full
      // arguments go to end_keyed only when they are non-empty.
      keyed_part(PartKind::ToolCall, key, call_header(*item));
      const std::string_view arguments = str(item, "arguments");
      end_keyed(key, nullptr, arguments.empty() ? std::nullopt : std::optional(arguments));
    } else if (itype == "message") {
      // A message item seals only its own content part, leaving another item's open part alone.
      if (mine) seal_current();
    } else {
      if (mine) seal_current();
      // After sealing, any other item type is recorded whole as Opaque, with its type as the wire
      // type.
      whole_part(PartKind::Opaque, {{}, {}, {}, std::string(itype), {}}, {}, subdocument(*item));
    }
  }

  osk::json::SharedDocument joined_items() const {
    // Joins the stored item texts into one JSON array and parses it. No items gives "[]".
    std::string text = "[";
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (i > 0) text += ',';
      text += items_[i];
    }
    text += ']';
    return parse(text);
  }

  // An event's output item: by its output_index, else by the item_id the
  // item was added under.
  std::string key_of(const Value& root) const {
    // output_index wins when present. Otherwise the item_id is looked up, and an unknown or
    // missing id falls back to "o0".
    if (const auto index = count(&root, "output_index")) return "o" + std::to_string(*index);
    const auto id = opt_str(&root, "item_id");
    const auto known = id ? item_keys_.find(std::string(*id)) : item_keys_.end();
    return known != item_keys_.end() ? known->second : std::string("o0");
  }

  std::string content_key(const Value& root) const {
    // For example, output_index 2 with content_index 1 gives "o2c1". A missing content_index
    // counts as 0.
    return key_of(root) + "c" + std::to_string(count(&root, "content_index").value_or(0));
  }

  std::vector<std::string> items_;
  std::map<std::string, std::string> item_keys_;  // item id -> key, from output_item.added
  // The last summary_index seen per item key, used to place the paragraph breaks.
  std::map<std::string, std::uint64_t> summary_index_;
  bool tool_calls_ = false;
};

}  // namespace

std::unique_ptr<ResponseDecoder> make_openai_responses_decoder(DecoderOptions options, osk::EventSink sink) {
  return std::make_unique<OpenAIResponsesDecoder>(std::move(options), std::move(sink));
}

bool openai_responses_stream_ends(const osk::transport::SseEvent& e) {
  // The stream ends on completed, incomplete, failed or error, matched by the SSE event name or
  // the type member.
  for (std::string_view t : {"response.completed", "response.incomplete", "response.failed", "error"})
    if (e.type == t || sse_has_member(e.data, "type", t)) return true;
  return false;
}

}  // namespace tarnel::llm::detail
