// Parallel tool calls through the five family decoders and the accumulator:
// streamed calls whose argument pieces alternate, and replies a token limit
// cut while they wrote a call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osk/accumulator.hpp"
#include "tarnel/llm/decoder.hpp"

namespace {

// Runs one reply through a family's decoder into an accumulator.
osk::SharedOutcome decode(const std::string& family, const std::string& wire, bool stream) {
  // The decoder's callback captures this accumulator by reference. The accumulator is declared
  // first, so it is destroyed after the decoder.
  osk::Accumulator accumulator;
  tarnel::llm::DecoderOptions options;
  options.family = family;
  auto decoder = tarnel::llm::make_response_decoder(std::move(options),
                                                    [&](const osk::Event& e) { accumulator.consume(e); });
  // begin() opens the decoder before any input, and finish() below closes it after the body or the
  // last event; the outcome is read only after that.
  decoder->begin();
  if (stream) {
    // A streamed reply goes through an SSE parser first, which is given the family's terminal
    // predicate. The whole wire is fed in one piece, finish() lets the parser emit any event it
    // still holds, and only then are the collected events decoded in arrival order.
    osk::transport::SseParser parser({}, tarnel::llm::sse_terminal_predicate(family));
    std::vector<osk::transport::SseEvent> events;
    parser.feed(wire, events);
    parser.finish();
    for (const auto& e : events) decoder->decode_event(e);
  } else {
    // A collected reply is one JSON body, decoded in a single call.
    decoder->decode_body(wire);
  }
  decoder->finish("{}");
  return accumulator.outcome({});
}

// Every `$STOP` in `text` replaced by `stop`.
std::string with_stop(std::string text, const std::string& stop) {
  // Each search restarts just past the text it inserted, so a `stop` that itself contained `$STOP`
  // is not found again; 5 is the length of `$STOP`. Example: "a$STOPb" with "length" becomes
  // "alengthb", and the next search starts at index 7.
  for (auto at = text.find("$STOP"); at != std::string::npos; at = text.find("$STOP", at + stop.size()))
    text.replace(at, 5, stop);
  return text;
}

// Two calls, get_weather({"city":"Paris"}) as "a" then ({"city":"Berlin"})
// as "b"; streams open both before either's arguments and send the pieces
// in turns. `$STOP` stands for how the reply ends.
struct Reply {
  // Decoder family name, passed both to the decoder options and to the SSE terminal predicate.
  const char* family;
  // Whether `wire` is an SSE stream, decoded event by event, or one collected body.
  bool stream;
  // The reply with `$STOP` still in it. Most families put `$STOP` inside a quoted stop field. The
  // openai.responses replies put it where a whole JSON member goes, so their `ends` and `limited`
  // carry the full `"status":...` text.
  std::string wire;
  std::string ends;     // ended by the model: both calls run
  std::string limited;  // stopped by the token limit while writing "b"
};

// One SSE data event holding a chat delta for choice 0 whose tool_calls array holds `call`; the
// blank line ends the event.
std::string chat_chunk(const std::string& call) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[" + call + "]}}]}\n\n";
}

// One named SSE event: an event line, a data line and the blank line that ends it.
std::string event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

// Built once, on first use, and shared by both tests that loop over it: two replies per family,
// collected then streamed. In most streams the argument pieces of a and b alternate, so a piece
// must be routed by the index or id it names. The second openai.responses piece names only its
// item_id, with no output_index. The google.generate stream sends each call whole in its own
// chunk, and the google.interactions step.start events carry no arguments.
const std::vector<Reply>& replies() {
  static const std::vector<Reply> all = {
      {"openai.chat", false,
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"a","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},)"
       R"({"id":"b","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Berlin\"}"}}]},)"
       R"("finish_reason":"$STOP"}]})",
       "tool_calls", "length"},
      {"openai.chat", true,
       chat_chunk(R"({"index":0,"id":"a","type":"function","function":{"name":"get_weather","arguments":""}})") +
           chat_chunk(R"({"index":1,"id":"b","type":"function","function":{"name":"get_weather","arguments":""}})") +
           chat_chunk(R"({"index":0,"function":{"arguments":"{\"city\":"}})") +
           chat_chunk(R"({"index":1,"function":{"arguments":"{\"city\":"}})") +
           chat_chunk(R"({"index":0,"function":{"arguments":"\"Paris\"}"}})") +
           chat_chunk(R"({"index":1,"function":{"arguments":"\"Berlin\"}"}})") +
           "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"$STOP\"}]}\n\ndata: [DONE]\n\n",
       "tool_calls", "length"},
      {"anthropic.messages", false,
       R"({"id":"m","type":"message","role":"assistant","content":[)"
       R"({"type":"tool_use","id":"a","name":"get_weather","input":{"city":"Paris"}},)"
       R"({"type":"tool_use","id":"b","name":"get_weather","input":{"city":"Berlin"}}],"stop_reason":"$STOP"})",
       "tool_use", "max_tokens"},
      {"anthropic.messages", true,
       event("message_start", R"({"type":"message_start","message":{"id":"m","content":[]}})") +
           event("content_block_start",
                 R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"get_weather","input":{}}})") +
           event("content_block_start",
                 R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"b","name":"get_weather","input":{}}})") +
           event("content_block_delta",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"city\":"}})") +
           event("content_block_delta",
                 R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"city\":"}})") +
           event("content_block_delta",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"\"Paris\"}"}})") +
           event("content_block_delta",
                 R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"Berlin\"}"}})") +
           event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
           event("content_block_stop", R"({"type":"content_block_stop","index":1})") +
           event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"$STOP"}})") +
           event("message_stop", R"({"type":"message_stop"})"),
       "tool_use", "max_tokens"},
      {"openai.responses", false,
       R"({"id":"r",$STOP,"output":[)"
       R"({"type":"function_call","id":"fa","call_id":"a","name":"get_weather","arguments":"{\"city\":\"Paris\"}"},)"
       R"({"type":"function_call","id":"fb","call_id":"b","name":"get_weather","arguments":"{\"city\":\"Berlin\"}"}]})",
       R"("status":"completed")", R"("status":"incomplete","incomplete_details":{"reason":"max_output_tokens"})"},
      {"openai.responses", true,
       event("response.output_item.added",
             R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fa","call_id":"a","name":"get_weather","arguments":""}})") +
           event("response.output_item.added",
                 R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fb","call_id":"b","name":"get_weather","arguments":""}})") +
           event("response.function_call_arguments.delta",
                 R"({"type":"response.function_call_arguments.delta","output_index":0,"item_id":"fa","delta":"{\"city\":"})") +
           event("response.function_call_arguments.delta",
                 R"({"type":"response.function_call_arguments.delta","item_id":"fb","delta":"{\"city\":"})") +
           event("response.function_call_arguments.delta",
                 R"({"type":"response.function_call_arguments.delta","output_index":0,"item_id":"fa","delta":"\"Paris\"}"})") +
           event("response.function_call_arguments.delta",
                 R"({"type":"response.function_call_arguments.delta","output_index":1,"item_id":"fb","delta":"\"Berlin\"}"})") +
           event("response.output_item.done",
                 R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fa","call_id":"a","name":"get_weather","arguments":"{\"city\":\"Paris\"}"}})") +
           event("response.output_item.done",
                 R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","id":"fb","call_id":"b","name":"get_weather","arguments":"{\"city\":\"Berlin\"}"}})") +
           event("response.completed", R"({"type":"response.completed","response":{"id":"r",$STOP}})"),
       R"("status":"completed")", R"("status":"incomplete","incomplete_details":{"reason":"max_output_tokens"})"},
      {"google.generate", false,
       R"({"candidates":[{"content":{"role":"model","parts":[)"
       R"({"functionCall":{"id":"a","name":"get_weather","args":{"city":"Paris"}}},)"
       R"({"functionCall":{"id":"b","name":"get_weather","args":{"city":"Berlin"}}}]},"finishReason":"$STOP"}]})",
       "STOP", "MAX_TOKENS"},
      {"google.generate", true,
       "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"functionCall\":{\"id\":\"a\","
       "\"name\":\"get_weather\",\"args\":{\"city\":\"Paris\"}}}]}}]}\n\n"
       "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"functionCall\":{\"id\":\"b\","
       "\"name\":\"get_weather\",\"args\":{\"city\":\"Berlin\"}}}]},\"finishReason\":\"$STOP\"}]}\n\n",
       "STOP", "MAX_TOKENS"},
      {"google.interactions", false,
       R"({"id":"i","status":"$STOP","steps":[)"
       R"({"type":"function_call","id":"a","name":"get_weather","arguments":{"city":"Paris"}},)"
       R"({"type":"function_call","id":"b","name":"get_weather","arguments":{"city":"Berlin"}}]})",
       "requires_action", "incomplete"},
      {"google.interactions", true,
       event("step.start", R"({"event_type":"step.start","index":0,"step":{"type":"function_call","id":"a","name":"get_weather"}})") +
           event("step.start", R"({"event_type":"step.start","index":1,"step":{"type":"function_call","id":"b","name":"get_weather"}})") +
           event("step.delta", R"({"event_type":"step.delta","index":0,"delta":{"type":"arguments_delta","arguments":"{\"city\":"}})") +
           event("step.delta", R"({"event_type":"step.delta","index":1,"delta":{"type":"arguments_delta","arguments":"{\"city\":"}})") +
           event("step.delta", R"({"event_type":"step.delta","index":0,"delta":{"type":"arguments_delta","arguments":"\"Paris\"}"}})") +
           event("step.delta", R"({"event_type":"step.delta","index":1,"delta":{"type":"arguments_delta","arguments":"\"Berlin\"}"}})") +
           event("step.stop", R"({"event_type":"step.stop","index":0})") +
           event("step.stop", R"({"event_type":"step.stop","index":1})") +
           event("interaction.completed", R"({"event_type":"interaction.completed","interaction":{"id":"i","status":"$STOP"}})"),
       "requires_action", "incomplete"},
  };
  return all;
}

// Label for SCOPED_TRACE, such as "openai.chat stream" or "google.generate collect", so a failure
// names the reply it came from.
std::string trace(const Reply& r) { return std::string(r.family) + (r.stream ? " stream" : " collect"); }

// Returns the parts of the outcome's single message. Any other shape records a non-fatal failure
// and returns a static empty vector, so a caller's size check fails instead of reading past the
// end. The returned reference points into the outcome, so the caller must keep its SharedOutcome
// alive while using it.
const std::vector<osk::Part>& parts(const osk::SharedOutcome& outcome) {
  static const std::vector<osk::Part> none;
  const auto* done = std::get_if<osk::Completion>(outcome.get());
  if (!done) {
    ADD_FAILURE() << "not a completion: " << std::get<osk::Failure>(*outcome).error.safe_message;
    return none;
  }
  // A reply must decode into exactly one message that holds both calls.
  if (done->messages.size() != 1u) {
    ADD_FAILURE() << done->messages.size() << " messages";
    return none;
  }
  return done->messages[0].parts;
}

// Decodes the reply as ended by the model and expects both calls, in wire order, as ToolCalls
// whose parsed input dumps back to the compact JSON that the pieces joined into.
void expect_both_calls(const Reply& r) {
  const auto outcome = decode(r.family, with_stop(r.wire, r.ends), r.stream);
  const auto& out = parts(outcome);
  // An ASSERT here returns only from this helper, so the test's loop still goes on to the next
  // reply.
  ASSERT_EQ(out.size(), 2u);
  const auto* a = std::get_if<osk::ToolCall>(&out[0]);
  const auto* b = std::get_if<osk::ToolCall>(&out[1]);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, "a");
  EXPECT_EQ(a->input->dump(), R"({"city":"Paris"})");
  EXPECT_EQ(b->id, "b");
  EXPECT_EQ(b->name, "get_weather");
  EXPECT_EQ(b->input->dump(), R"({"city":"Berlin"})");
}

// Runs all ten replies; SCOPED_TRACE adds the family and mode to every failure recorded inside.
TEST(ParallelToolCalls, EachPieceGoesToTheCallItNames) {
  for (const Reply& r : replies()) {
    SCOPED_TRACE(trace(r));
    expect_both_calls(r);
  }
}

// Decodes the same replies with the limit stop. In every reply the arguments of b arrive whole, so
// b counts as Truncated because the stop says the model was still writing it, not because its text
// fails to parse. Its raw fragment keeps that text, and the earlier call a stays a valid ToolCall.
void expect_second_call_cut(const Reply& r) {
  const auto outcome = decode(r.family, with_stop(r.wire, r.limited), r.stream);
  const auto& out = parts(outcome);
  ASSERT_EQ(out.size(), 2u);
  // Reached only after parts() found a completion with two parts, so std::get cannot miss here.
  EXPECT_EQ(std::get<osk::Completion>(*outcome).stop.kind, osk::StopKind::MaxTokens);
  const auto* a = std::get_if<osk::ToolCall>(&out[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->input->dump(), R"({"city":"Paris"})");
  const auto* b = std::get_if<osk::InvalidToolCall>(&out[1]);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, "b");
  EXPECT_EQ(b->name, "get_weather");
  EXPECT_EQ(b->reason, osk::InvalidReason::Truncated);
  EXPECT_EQ(b->raw_fragment, R"({"city":"Berlin"})");
}

// Whatever its arguments parse as, the call the limit cut never finished.
TEST(ParallelToolCalls, TheCallATokenLimitCutIsInvalid) {
  for (const Reply& r : replies()) {
    SCOPED_TRACE(trace(r));
    expect_second_call_cut(r);
  }
}

// Only a limit stop cuts, and only the call the model was still writing:
// text after a call shows it finished the call.
TEST(ParallelToolCalls, WhichCallsALimitStopCuts) {
  // One stop reason, whether a text block follows the call, and whether the call should come out
  // invalid.
  struct Case {
    const char* stop;
    bool text_after;
    bool cut;
  };
  // Both limit reasons cut a call that ends the reply. A text block after the call means the model
  // finished it. tool_use, a model stop, never cuts.
  const Case cases[] = {
      {"max_tokens", false, true},
      {"model_context_window_exceeded", false, true},
      {"max_tokens", true, false},
      {"tool_use", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stop) + (c.text_after ? " text after" : ""));
    // The leading comma joins the text block into the content array after the call.
    const std::string text = c.text_after ? R"(,{"type":"text","text":"and then"})" : "";
    // A collected body with one tool_use call, id a to f with input {"x":1}, then the optional
    // text block and the stop reason.
    const auto outcome = decode("anthropic.messages",
                                R"({"id":"m","content":[{"type":"tool_use","id":"a","name":"f","input":{"x":1}})" +
                                    text + R"(],"stop_reason":")" + c.stop + R"("})",
                                false);
    const auto& out = parts(outcome);
    // Only the first part, the call, is checked; with text after it the message holds two parts.
    ASSERT_FALSE(out.empty());
    // Exactly one of the two alternatives is expected per case, so each is checked against `cut`.
    EXPECT_EQ(std::holds_alternative<osk::InvalidToolCall>(out[0]), c.cut);
    EXPECT_EQ(std::holds_alternative<osk::ToolCall>(out[0]), !c.cut);
  }
}

}  // namespace

namespace {

// A Gemini reply that calls lookup_order and issue_refund without call ids,
// with `response_id` when not empty.
std::string unnamed_calls(bool stream, const std::string& response_id) {
  // The member carries its own trailing comma, so an empty id adds nothing and the object still
  // opens with "candidates".
  const std::string id = response_id.empty() ? "" : R"("responseId":")" + response_id + R"(",)";
  const std::string lookup = R"({"functionCall":{"name":"lookup_order","args":{"order_id":"A-1"}}})";
  const std::string refund = R"({"functionCall":{"name":"issue_refund","args":{"order_id":"A-1"}}})";
  // Collected: both calls sit in one candidate with finishReason STOP. Streamed: two data events,
  // lookup_order in the first and issue_refund with finishReason in the second.
  if (!stream)
    return "{" + id + R"("candidates":[{"content":{"role":"model","parts":[)" + lookup + "," + refund +
           R"(]},"finishReason":"STOP"}]})";
  return "data: {" + id + R"("candidates":[{"content":{"role":"model","parts":[)" + lookup + "]}}]}\n\n" +
         "data: {" + id + R"("candidates":[{"content":{"role":"model","parts":[)" + refund +
         R"(]},"finishReason":"STOP"}]})" + "\n\n";
}

// Ids of the ToolCall parts in order. Other part kinds are skipped, and a failed outcome gives an
// empty list after parts() has recorded the failure.
std::vector<std::string> call_ids(const osk::SharedOutcome& outcome) {
  std::vector<std::string> ids;
  for (const osk::Part& part : parts(outcome))
    if (const auto* call = std::get_if<osk::ToolCall>(&part)) ids.push_back(call->id);
  return ids;
}

}  // namespace

// Ids the engine gives calls that came without one never repeat in a
// conversation: not within a reply, not across replies that look the same.
// The vendor's message keeps them out: the model never sent them.
TEST(GeminiCallIds, CallsWithoutIdsGetIdsNoOtherCallHas) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "collect");
    // Two decodes of identical replies; their four ids are checked below to be pairwise distinct.
    const auto first = decode("google.generate", unnamed_calls(stream, ""), stream);
    const auto second = decode("google.generate", unnamed_calls(stream, ""), stream);
    std::vector<std::string> ids = call_ids(first);
    const std::vector<std::string> more = call_ids(second);
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_EQ(more.size(), 2u);
    ids.insert(ids.end(), more.begin(), more.end());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // rfind from position 0 checks only for the "call_" prefix.
      EXPECT_EQ(ids[i].rfind("call_", 0), 0u) << ids[i];
      // Each id is compared with every earlier one, which covers repeats within a reply and across
      // the two replies.
      for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
    }
    const auto& message = std::get<osk::Completion>(*first).messages.at(0);
    ASSERT_TRUE(message.wire_output);
    // The kept vendor message is dumped and searched for any "id" key, so the generated ids must
    // stay out of it.
    EXPECT_EQ(message.wire_output->root().dump().find("\"id\""), std::string::npos) << message.wire_output->root().dump();

    // Nor does a response id that repeats (a proxy's, say) make them meet.
    const auto a = call_ids(decode("google.generate", unnamed_calls(stream, "r7"), stream));
    const auto b = call_ids(decode("google.generate", unnamed_calls(stream, "r7"), stream));
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_NE(a[0], b[0]);
    EXPECT_NE(a[0], a[1]);
  }
}
