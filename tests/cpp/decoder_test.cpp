// The five family decoders against recorded-style responses: the events they
// emit, their order, and the outcome an accumulator builds from them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "osk/accumulator.hpp"
#include "tarnel/llm/decoder.hpp"
#include "tarnel/support/json_text.hpp"

namespace {

using osk::ErrorKind;
using osk::StopKind;
using tarnel::llm::DecoderOptions;

// Everything a test looks at, copied out of the borrowed events.
struct Decoded {
  std::string kinds;  // one letter per event
  std::string text;   // Content deltas of Text parts, joined
  std::vector<std::string> deltas;
  std::vector<std::string> raw_types;
  osk::SharedOutcome outcome;
  // Stays false once any delta's bytes fail the UTF-8 check, so a multi-byte character split
  // across deltas shows here.
  bool deltas_valid_utf8 = true;
  std::map<std::uint32_t, std::string> content;  // Content deltas per part
  std::map<std::uint32_t, std::optional<std::string>> snapshots;  // per sealed part
};

// Picks the letter at the event's variant index, so the string must follow the order of the
// osk::Event alternatives; the order checks below read these letters.
char letter(const osk::Event& e) {
  static const char* letters = "BMPDSEUTCFRV";
  return letters[e.index()];
}

struct Harness {
  // Options are adjusted before generation, native context and the secret are set, so `adjust`
  // cannot override those three. The sink captures `this`, so a Harness must not be copied or
  // moved once built; each event is recorded into `run` and then fed to the accumulator, in
  // arrival order.
  explicit Harness(std::string family, const std::function<void(DecoderOptions&)>& adjust = {}) : family_(family) {
    DecoderOptions options;
    options.family = std::move(family);
    if (adjust) adjust(options);
    options.generation = "g1";
    options.native_context = std::make_shared<const osk::NativeContext>();
    // This is the secret that the vendor-error test plants in a chat error message and then looks
    // for in the safe message.
    options.secrets.emplace_back("sk-test-secret-value");
    decoder = tarnel::llm::make_response_decoder(std::move(options), [this](const osk::Event& e) {
      run.kinds += letter(e);
      // Every delta lands in `deltas`, which the limit test sums; only Content-channel deltas feed
      // `content`, and only those of Text parts feed `text`.
      if (const auto* d = std::get_if<osk::PartDelta>(&e)) {
        run.deltas.emplace_back(d->bytes);
        run.deltas_valid_utf8 &= tarnel::support::valid_utf8(d->bytes);
        if (d->kind == osk::PartKind::Text && d->channel == osk::DeltaChannel::Content) run.text += d->bytes;
        if (d->channel == osk::DeltaChannel::Content) run.content[d->part.value] += d->bytes;
      }
      if (const auto* seal = std::get_if<osk::PartSeal>(&e)) run.snapshots[seal->part.value] = seal->snapshot;
      if (const auto* r = std::get_if<osk::RawWire>(&e)) run.raw_types.push_back(r->type);
      accumulator.consume(e);
    });
  }

  // Collect mode: the whole body goes to decode_body between begin and finish, then the outcome is
  // read from the accumulator.
  Decoded collect(std::string_view body) {
    decoder->begin();
    decoder->decode_body(body);
    decoder->finish("{}");
    return done();
  }

  // Feeds the stream in chunks of `chunk` bytes through the SSE parser.
  Decoded stream(std::string_view text, std::size_t chunk = 7) {
    // The parser gets the family's terminal predicate, the same one the predicate test checks
    // event by event.
    osk::transport::SseParser parser({}, tarnel::llm::sse_terminal_predicate(family()));
    decoder->begin();
    std::vector<osk::transport::SseEvent> events;
    // Events are decoded as soon as a chunk yields them and the vector is then cleared, so no
    // event reaches the decoder twice; a chunk may end mid-line or mid-character, and the
    // chunk-size test shows the result does not change.
    for (std::size_t i = 0; i < text.size(); i += chunk) {
      parser.feed(text.substr(i, chunk), events);
      for (const auto& e : events) decoder->decode_event(e);
      events.clear();
    }
    parser.finish();
    decoder->finish("{}");
    return done();
  }

  // Reads the accumulator's outcome into `run` and returns a copy of everything recorded.
  Decoded done() {
    run.outcome = accumulator.outcome({});
    return run;
  }

  std::string family() const { return family_; }

  std::string family_;
  Decoded run;
  osk::Accumulator accumulator;
  std::unique_ptr<tarnel::llm::ResponseDecoder> decoder;
};

// One-shot helpers: a fresh Harness for each decode, so no decoder or accumulator state crosses
// runs.
Decoded collect(const std::string& family, std::string_view body) {
  Harness h(family);
  return h.collect(body);
}

Decoded stream(const std::string& family, std::string_view text, std::size_t chunk = 7) {
  Harness h(family);
  return h.stream(text, chunk);
}

// Begin, one message of parts, MessageSeal, UsageUpdate, Stop, envelope, and
// Commit; raw wire events may come anywhere after Begin.
bool ordered_success(std::string kinds) {
  // Raw wire letters are dropped first, so they may sit anywhere. The message group is optional,
  // so a body without output can go straight from B to usage and stop; each part is a P, any
  // number of D's and an S; "BMPDSEUTC" is one accepted run.
  std::erase(kinds, 'R');
  return std::regex_match(kinds, std::regex("B(M(PD*S)*E)?U?T?V?C"));
}

bool ordered_failure(std::string kinds) {
  std::erase(kinds, 'R');
  // A failure ends in F instead of C and has no message seal; a last part may stay open, a P with
  // deltas but no S, as when a stream is cut mid-part; "BMPDF" is one accepted run.
  return std::regex_match(kinds, std::regex("B(M(PD*S)*(PD*)?)?U?T?F"));
}

// On a mismatch, records a test failure and returns a static empty Completion so the test goes on
// instead of crashing; the message assumes any outcome that is not a completion is a Failure.
const osk::Completion& completion(const Decoded& run) {
  static const osk::Completion none;
  const auto* c = std::get_if<osk::Completion>(run.outcome.get());
  if (!c) {
    ADD_FAILURE() << "not a completion: " << std::get<osk::Failure>(*run.outcome).error.safe_message;
    return none;
  }
  return *c;
}

const osk::Failure& failure(const Decoded& run) {
  static const osk::Failure none;
  const auto* f = std::get_if<osk::Failure>(run.outcome.get());
  if (!f) {
    ADD_FAILURE() << "not a failure";
    return none;
  }
  return *f;
}

// Collects pointers to every part of type T across all messages, in message then part order; they
// point into the outcome and live only as long as it does.
template <class T>
std::vector<const T*> parts_of(const osk::Outcome& outcome) {
  std::vector<const T*> out;
  for (const auto& m : osk::outcome_messages(outcome))
    for (const auto& p : m.parts)
      if (const auto* t = std::get_if<T>(&p)) out.push_back(t);
  return out;
}

// ---- Fixtures: one answer per family, with thinking or reasoning, text
// "Hello, wörld 🌍" and one call of get_weather({"city":"Paris"}).

const char* kChatBody = R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4o",
"choices":[{"index":0,"message":{"role":"assistant","content":"Hello, wörld 🌍","reasoning_content":"mull",
"tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},
"finish_reason":"tool_calls"}],
"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18,"prompt_tokens_details":{"cached_tokens":3,"audio_tokens":0},
"completion_tokens_details":{"reasoning_tokens":2}}})";

// Streamed twin of the chat body: reasoning and text arrive in pieces, the text written with JSON
// escapes that must decode to the same text, tool arguments in two deltas, the finish reason in an
// empty delta, and usage in a chunk with no choices before [DONE].
const char* kChatStream =
    "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"reasoning_content\":\"mu\"}}]}\n\n"
    "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"ll\"}}]}\n\n"
    "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hello, w\\u00f6\"}}]}\n\n"
    "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"rld \\ud83c\\udf0d\"}}]}\n\n"
    "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"type\":\"function\",\"function\":{\"name\":\"get_weather\",\"arguments\":\"\"}}]}}]}\n\n"
    "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"city\\\":\"}}]}}]}\n\n"
    "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\\\"Paris\\\"}\"}}]}}]}\n\n"
    "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: {\"id\":\"chatcmpl-1\",\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":7,\"total_tokens\":18}}\n\n"
    "data: [DONE]\n\n";

// Input is split three ways, 5 uncached, 4 cache write and 2 cache read, giving the shared input
// total of 11 = 5 + 4 + 2; no total is reported, so 18 = 11 + 7 must be derived.
const char* kAnthropicBody = R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet",
"content":[{"type":"thinking","thinking":"mull","signature":"sig-abc"},{"type":"redacted_thinking","data":"opaque=="},
{"type":"text","text":"Hello, wörld 🌍"},{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}}],
"stop_reason":"tool_use","stop_sequence":null,
"usage":{"input_tokens":5,"cache_creation_input_tokens":4,"cache_read_input_tokens":2,"output_tokens":7,
"server_tool_use":{"web_search_requests":1}}})";

// Adds a ping, a future_event the decoder must pass on as raw wire, and text split so the globe
// arrives in its own delta; message_start reports 1 output token and message_delta the final 7.
const char* kAnthropicStream =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet\",\"content\":[],\"usage\":{\"input_tokens\":5,\"cache_creation_input_tokens\":4,\"cache_read_input_tokens\":2,\"output_tokens\":1}}}\n\n"
    "event: ping\ndata: {\"type\":\"ping\"}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"mull\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"signature_delta\",\"signature\":\"sig-abc\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"redacted_thinking\",\"data\":\"opaque==\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello, wörld \"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"text_delta\",\"text\":\"🌍\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":2}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":3,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"get_weather\",\"input\":{}}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":3,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"city\\\": \"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":3,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\\\"Paris\\\"}\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":3}\n\n"
    "event: future_event\ndata: {\"type\":\"future_event\",\"x\":1}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},\"usage\":{\"input_tokens\":5,\"cache_creation_input_tokens\":4,\"cache_read_input_tokens\":2,\"output_tokens\":7}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// A reasoning item with encrypted content (this family's one native item), a message item and a
// function call; 11 in, 7 out and 18 total are all reported.
const char* kResponsesBody = R"({"id":"resp_1","object":"response","status":"completed","model":"gpt-5",
"output":[{"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"mull"}],"encrypted_content":"enc-xyz"},
{"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hello, wörld 🌍","annotations":[]}]},
{"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather","arguments":"{\"city\":\"Paris\"}","status":"completed"}],
"usage":{"input_tokens":11,"input_tokens_details":{"cached_tokens":0},"output_tokens":7,"output_tokens_details":{"reasoning_tokens":2},"total_tokens":18}})";

// The closing response.completed carries an empty output list, so the streamed message has to be
// built from the item events; response.something_new is the unknown event.
const char* kResponsesStream =
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\",\"status\":\"in_progress\",\"output\":[]}}\n\n"
    "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"output_index\":0,\"item\":{\"type\":\"reasoning\",\"id\":\"rs_1\",\"summary\":[]}}\n\n"
    "event: response.reasoning_summary_part.added\ndata: {\"type\":\"response.reasoning_summary_part.added\",\"output_index\":0,\"summary_index\":0}\n\n"
    "event: response.reasoning_summary_text.delta\ndata: {\"type\":\"response.reasoning_summary_text.delta\",\"output_index\":0,\"summary_index\":0,\"delta\":\"mull\"}\n\n"
    "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":{\"type\":\"reasoning\",\"id\":\"rs_1\",\"summary\":[{\"type\":\"summary_text\",\"text\":\"mull\"}],\"encrypted_content\":\"enc-xyz\"}}\n\n"
    "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"output_index\":1,\"item\":{\"type\":\"message\",\"id\":\"msg_1\",\"role\":\"assistant\",\"content\":[]}}\n\n"
    "event: response.content_part.added\ndata: {\"type\":\"response.content_part.added\",\"output_index\":1,\"content_index\":0,\"part\":{\"type\":\"output_text\",\"text\":\"\"}}\n\n"
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"output_index\":1,\"content_index\":0,\"delta\":\"Hello, wörld \"}\n\n"
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"output_index\":1,\"content_index\":0,\"delta\":\"🌍\"}\n\n"
    "event: response.output_text.done\ndata: {\"type\":\"response.output_text.done\",\"output_index\":1,\"content_index\":0,\"text\":\"Hello, wörld 🌍\"}\n\n"
    "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"output_index\":1,\"item\":{\"type\":\"message\",\"id\":\"msg_1\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"Hello, wörld 🌍\"}]}}\n\n"
    "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"output_index\":2,\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\",\"call_id\":\"call_1\",\"name\":\"get_weather\",\"arguments\":\"\"}}\n\n"
    "event: response.function_call_arguments.delta\ndata: {\"type\":\"response.function_call_arguments.delta\",\"output_index\":2,\"delta\":\"{\\\"city\\\":\\\"Paris\\\"}\"}\n\n"
    "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"output_index\":2,\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\",\"call_id\":\"call_1\",\"name\":\"get_weather\",\"arguments\":\"{\\\"city\\\":\\\"Paris\\\"}\"}}\n\n"
    "event: response.something_new\ndata: {\"type\":\"response.something_new\"}\n\n"
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"status\":\"completed\",\"output\":[],\"usage\":{\"input_tokens\":11,\"output_tokens\":7,\"total_tokens\":18}}}\n\n";

// The call carries no id, so the decoder makes one starting with "call_"; 5 candidate tokens plus
// 2 thought tokens make the shared output total of 7, which the usage test expects as Derived.
const char* kGenerateBody = R"({"candidates":[{"content":{"role":"model","parts":[{"text":"mull","thought":true},
{"text":"Hello, wörld 🌍"},{"functionCall":{"name":"get_weather","args":{"city":"Paris"}},"thoughtSignature":"tsig"}]},
"finishReason":"STOP","index":0}],
"usageMetadata":{"promptTokenCount":11,"candidatesTokenCount":5,"thoughtsTokenCount":2,"totalTokenCount":18},
"modelVersion":"gemini-2.5-flash","responseId":"r1"})";

// Events end in CRLF pairs instead of LF, and the last chunk brings the call, the finish reason
// and the usage together.
const char* kGenerateStream =
    "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"mu\",\"thought\":true}]}}],\"responseId\":\"r1\"}\r\n\r\n"
    "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"ll\",\"thought\":true}]}}],\"responseId\":\"r1\"}\r\n\r\n"
    "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"Hello, wörld \"}]}}],\"responseId\":\"r1\"}\r\n\r\n"
    "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"🌍\"}]}}],\"responseId\":\"r1\"}\r\n\r\n"
    "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"functionCall\":{\"name\":\"get_weather\",\"args\":{\"city\":\"Paris\"}},\"thoughtSignature\":\"tsig\"}]},\"finishReason\":\"STOP\"}],"
    "\"usageMetadata\":{\"promptTokenCount\":11,\"candidatesTokenCount\":5,\"thoughtsTokenCount\":2,\"totalTokenCount\":18},\"responseId\":\"r1\"}\r\n\r\n";

// Again 5 output plus 2 thought tokens meet the shared output total of 7; the signed thought is
// the native item.
const char* kInteractionsBody = R"({"id":"int_1","model":"gemini-2.5-flash","status":"completed","object":"interaction",
"steps":[{"type":"thought","signature":"tsig","summary":[{"type":"text","text":"mull"}]},
{"type":"model_output","content":[{"type":"text","text":"Hello, wörld 🌍"}]},
{"type":"function_call","id":"fc_1","name":"get_weather","arguments":{"city":"Paris"}}],
"usage":{"total_input_tokens":11,"total_output_tokens":5,"total_tokens":18,"total_thought_tokens":2,"total_tool_use_tokens":0}})";

// A status_update comes before interaction.completed, the event the predicate test treats as the
// end; the call starts with empty arguments that arrive as two text deltas.
const char* kInteractionsStream =
    "event: interaction.created\ndata: {\"event_type\":\"interaction.created\",\"interaction\":{\"id\":\"int_1\",\"status\":\"in_progress\"}}\n\n"
    "event: step.start\ndata: {\"event_type\":\"step.start\",\"index\":0,\"step\":{\"type\":\"thought\"}}\n\n"
    "event: step.delta\ndata: {\"event_type\":\"step.delta\",\"index\":0,\"delta\":{\"type\":\"thought_summary\",\"content\":{\"type\":\"text\",\"text\":\"mull\"}}}\n\n"
    "event: step.delta\ndata: {\"event_type\":\"step.delta\",\"index\":0,\"delta\":{\"type\":\"thought_signature\",\"signature\":\"tsig\"}}\n\n"
    "event: step.stop\ndata: {\"event_type\":\"step.stop\",\"index\":0}\n\n"
    "event: step.start\ndata: {\"event_type\":\"step.start\",\"index\":1,\"step\":{\"type\":\"model_output\"}}\n\n"
    "event: step.delta\ndata: {\"event_type\":\"step.delta\",\"index\":1,\"delta\":{\"type\":\"text\",\"text\":\"Hello, wörld \"}}\n\n"
    "event: step.delta\ndata: {\"event_type\":\"step.delta\",\"index\":1,\"delta\":{\"type\":\"text\",\"text\":\"🌍\"}}\n\n"
    "event: step.stop\ndata: {\"event_type\":\"step.stop\",\"index\":1}\n\n"
    "event: step.start\ndata: {\"event_type\":\"step.start\",\"index\":2,\"step\":{\"type\":\"function_call\",\"id\":\"fc_1\",\"name\":\"get_weather\",\"arguments\":{}}}\n\n"
    "event: step.delta\ndata: {\"event_type\":\"step.delta\",\"index\":2,\"delta\":{\"type\":\"arguments_delta\",\"arguments\":\"{\\\"city\\\":\"}}\n\n"
    "event: step.delta\ndata: {\"event_type\":\"step.delta\",\"index\":2,\"delta\":{\"type\":\"arguments_delta\",\"arguments\":\"\\\"Paris\\\"}\"}}\n\n"
    "event: step.stop\ndata: {\"event_type\":\"step.stop\",\"index\":2}\n\n"
    "event: interaction.status_update\ndata: {\"event_type\":\"interaction.status_update\",\"interaction_id\":\"int_1\",\"status\":\"completed\"}\n\n"
    "event: interaction.completed\ndata: {\"event_type\":\"interaction.completed\",\"interaction\":{\"id\":\"int_1\",\"status\":\"completed\",\"usage\":{\"total_input_tokens\":11,\"total_output_tokens\":5,\"total_thought_tokens\":2,\"total_tokens\":18}}}\n\n";

struct FamilyCase {
  const char* family;
  bool stream;
  const char* wire;
  StopKind stop;
  std::size_t native_items;  // signed thinking, redacted thinking, encrypted reasoning, signed thoughts
  const char* tool_id;  // the id, or how an id the engine made begins
};

// Entries come in collect-then-stream pairs for each family; the rebuild test walks them two at a
// time and depends on this order.
const FamilyCase kFamilies[] = {
    {"openai.chat", false, kChatBody, StopKind::ToolUse, 0, "call_1"},
    {"openai.chat", true, kChatStream, StopKind::ToolUse, 0, "call_1"},
    {"anthropic.messages", false, kAnthropicBody, StopKind::ToolUse, 2, "toolu_1"},
    {"anthropic.messages", true, kAnthropicStream, StopKind::ToolUse, 2, "toolu_1"},
    {"openai.responses", false, kResponsesBody, StopKind::ToolUse, 1, "call_1"},
    {"openai.responses", true, kResponsesStream, StopKind::ToolUse, 1, "call_1"},
    {"google.generate", false, kGenerateBody, StopKind::ToolUse, 1, "call_"},  // the call came without an id
    {"google.generate", true, kGenerateStream, StopKind::ToolUse, 1, "call_"},
    {"google.interactions", false, kInteractionsBody, StopKind::ToolUse, 1, "fc_1"},
    {"google.interactions", true, kInteractionsStream, StopKind::ToolUse, 1, "fc_1"},
};

std::string trace(const FamilyCase& c) { return std::string(c.family) + (c.stream ? " stream" : " collect"); }

// Stream cases use the given chunk size; collect cases ignore it.
Decoded decode(const FamilyCase& c, std::size_t chunk = 7) {
  return c.stream ? stream(c.family, c.wire, chunk) : collect(c.family, c.wire);
}

// The wire text up to (not including) the n-th occurrence of `marker`.
std::string cut_before(const std::string& wire, const std::string& marker, int n = 1) {
  // The search resumes one byte past each hit, so overlapping occurrences count; with fewer than n
  // hits the whole wire comes back. For wire "aXbXc", marker "X" and n = 2, the hits are at 1 and
  // 3 and the result is "aXb".
  std::size_t pos = std::string::npos, from = 0;
  for (int i = 0; i < n; ++i) {
    pos = wire.find(marker, from);
    if (pos == std::string::npos) return wire;
    from = pos + 1;
  }
  return wire.substr(0, pos);
}

}  // namespace

// Every fixture, collected or streamed, must give the same answer: events in success order with
// valid UTF-8 deltas, one assistant message, one valid call whose input dumps as {"city":"Paris"},
// final consistent usage of 11 in, 7 out and 18 in total, and the number of native items the table
// names.
TEST(ResponseDecoders, EveryFamilyDecodesTextToolCallStopUsageAndNativeData) {
  for (const FamilyCase& c : kFamilies) {
    SCOPED_TRACE(trace(c));
    const Decoded run = decode(c);
    EXPECT_TRUE(ordered_success(run.kinds)) << run.kinds;
    EXPECT_TRUE(run.deltas_valid_utf8);
    const osk::Completion& done = completion(run);
    EXPECT_EQ(run.text, "Hello, wörld 🌍");
    // The outcome's text must agree with the Text deltas joined in order.
    EXPECT_EQ(osk::outcome_text(*run.outcome), "Hello, wörld 🌍");
    EXPECT_EQ(done.stop.kind, c.stop);
    ASSERT_EQ(done.messages.size(), 1u);
    EXPECT_EQ(done.messages[0].role, osk::Role::Assistant);

    const auto calls = parts_of<osk::ToolCall>(*run.outcome);
    ASSERT_EQ(calls.size(), 1u);
    // rfind at position 0 checks that the id starts with tool_id, which lets a generated id follow
    // the "call_" prefix.
    EXPECT_EQ(calls[0]->id.rfind(c.tool_id, 0), 0u) << calls[0]->id;
    EXPECT_EQ(calls[0]->name, "get_weather");
    ASSERT_TRUE(calls[0]->input);
    EXPECT_EQ(calls[0]->input->dump(), R"({"city":"Paris"})");
    EXPECT_TRUE(parts_of<osk::InvalidToolCall>(*run.outcome).empty());

    ASSERT_TRUE(done.usage.input_total);
    ASSERT_TRUE(done.usage.output_total);
    ASSERT_TRUE(done.usage.total);
    EXPECT_EQ(done.usage.input_total->value, 11u);
    EXPECT_EQ(done.usage.output_total->value, 7u);
    EXPECT_EQ(done.usage.total->value, 18u);
    EXPECT_EQ(done.usage.stage, osk::UsageStage::Final);
    EXPECT_EQ(done.usage.quality, osk::UsageQuality::Consistent);

    const auto& native = done.messages[0].native;
    // A family with no native items must leave native unset, not empty.
    if (c.native_items == 0) {
      EXPECT_FALSE(native);
    } else {
      ASSERT_TRUE(native);
      EXPECT_EQ(native->items.size(), c.native_items);
      EXPECT_TRUE(native->complete);
    }
  }
}

// A call whose whole arguments come in step.start, with no deltas, is taken as given, and the
// status requires_action ends the answer as ToolUse.
TEST(ResponseDecoders, InteractionCallsTakeWholeArgumentsFromTheirStart) {
  const std::string wire =
      "data: {\"event_type\":\"interaction.created\",\"interaction\":{\"id\":\"int_3\",\"status\":\"in_progress\"}}\n\n"
      "data: {\"event_type\":\"step.start\",\"index\":0,\"step\":{\"type\":\"function_call\",\"id\":\"fc_9\",\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}}}\n\n"
      "data: {\"event_type\":\"step.stop\",\"index\":0}\n\n"
      "data: {\"event_type\":\"interaction.completed\",\"interaction\":{\"id\":\"int_3\",\"status\":\"requires_action\"}}\n\n";
  const Decoded run = stream("google.interactions", wire);
  EXPECT_TRUE(ordered_success(run.kinds)) << run.kinds;
  const auto calls = parts_of<osk::ToolCall>(*run.outcome);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]->id, "fc_9");
  ASSERT_TRUE(calls[0]->input);
  EXPECT_EQ(calls[0]->input->dump(), R"({"city":"Paris"})");
  EXPECT_EQ(completion(run).stop.kind, StopKind::ToolUse);
}

// A 4096-byte chunk gives the reference letters; chunks of 1, 2 and 3 bytes split lines, escapes
// and multi-byte characters at every point, yet the letters and the text must not change.
TEST(ResponseDecoders, StreamsDecodeTheSameAtEveryChunkSize) {
  for (const FamilyCase& c : kFamilies) {
    if (!c.stream) continue;
    SCOPED_TRACE(trace(c));
    const std::string reference = decode(c, 4096).kinds;
    for (std::size_t chunk : {1, 2, 3, 5, 64}) {
      const Decoded run = decode(c, chunk);
      EXPECT_EQ(run.kinds, reference) << "chunk " << chunk;
      EXPECT_EQ(run.text, "Hello, wörld 🌍");
    }
  }
}

// Walks kFamilies in pairs, collect entry first; for each family except openai.responses, the
// streamed wire output must dump the same as the collected one.
TEST(ResponseDecoders, StreamsRebuildTheVendorMessageOfCollectMode) {
  for (std::size_t i = 0; i + 1 < std::size(kFamilies); i += 2) {
    const FamilyCase& collected = kFamilies[i];
    const FamilyCase& streamed = kFamilies[i + 1];
    SCOPED_TRACE(collected.family);
    const osk::json::SharedDocument a = completion(decode(collected)).messages.at(0).wire_output;
    const osk::json::SharedDocument b = completion(decode(streamed)).messages.at(0).wire_output;
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // The responses stream ends with an empty output list, so its wire output is the three items
    // as they were streamed: reasoning, message and function call.
    if (std::string_view(collected.family) == "openai.responses") {
      EXPECT_EQ(b->root().size(), 3u);  // the items as streamed
      continue;
    }
    EXPECT_EQ(b->dump(), a->dump());
  }
}

// Anthropic keeps the thinking text with its signature and the redacted data as received;
// Responses keeps the reasoning id, summary and encrypted content in both modes.
TEST(ResponseDecoders, NativeReplayDataIsKeptWhereTheFamilyHasIt) {
  const Decoded anthropic = collect("anthropic.messages", kAnthropicBody);
  const auto thinking = parts_of<osk::Thinking>(*anthropic.outcome);
  ASSERT_EQ(thinking.size(), 1u);
  EXPECT_EQ(thinking[0]->text, "mull");
  EXPECT_EQ(thinking[0]->signature, "sig-abc");
  ASSERT_EQ(parts_of<osk::RedactedThinking>(*anthropic.outcome).size(), 1u);
  EXPECT_EQ(parts_of<osk::RedactedThinking>(*anthropic.outcome)[0]->data, "opaque==");

  for (const auto& [family, wire] : {std::pair{"openai.responses", kResponsesBody},
                                     std::pair{"openai.responses", kResponsesStream}}) {
    // A stream fixture is told apart from a body by its leading "event".
    const Decoded run = std::string_view(wire).starts_with("event") ? stream(family, wire) : collect(family, wire);
    const auto reasoning = parts_of<osk::Reasoning>(*run.outcome);
    ASSERT_EQ(reasoning.size(), 1u);
    EXPECT_EQ(reasoning[0]->id, "rs_1");
    EXPECT_EQ(reasoning[0]->summary, std::vector<std::string>{"mull"});
    EXPECT_EQ(reasoning[0]->encrypted_content, "enc-xyz");
  }

  // A Gemini signature on a call travels as a thought just before it.
  const Decoded generate = collect("google.generate", kGenerateBody);
  const auto& parts = completion(generate).messages.at(0).parts;
  // Four parts: the unsigned thought "mull", the text, a thought holding the call's signature,
  // then the call itself.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(std::get<osk::Thought>(parts[0]).summary, std::vector<std::string>{"mull"});
  EXPECT_FALSE(std::get<osk::Thought>(parts[0]).signature);
  EXPECT_EQ(std::get<osk::Thought>(parts[2]).signature, "tsig");
  EXPECT_TRUE(std::holds_alternative<osk::ToolCall>(parts[3]));
}

// Chat: 11 prompt tokens with 3 cached give 8 uncached, marked Derived; the 2 reasoning tokens
// come from the completion details, and other detail fields go to `extra` under dotted paths, even
// when they are zero.
TEST(ResponseDecoders, UsageMapping) {
  const osk::Usage chat = completion(collect("openai.chat", kChatBody)).usage;
  EXPECT_EQ(chat.cache_read->value, 3u);
  EXPECT_EQ(chat.input_uncached->value, 8u);
  EXPECT_EQ(chat.input_uncached->evidence, osk::Evidence::Derived);
  EXPECT_EQ(chat.reasoning->value, 2u);
  EXPECT_EQ(chat.extra.at("prompt_tokens_details.audio_tokens").value, 0u);

  // Anthropic: the uncached, cache-write and cache-read counts map one to one, the total is
  // derived, and server tool use goes to `extra`.
  const osk::Usage anthropic = completion(collect("anthropic.messages", kAnthropicBody)).usage;
  EXPECT_EQ(anthropic.input_uncached->value, 5u);
  EXPECT_EQ(anthropic.cache_write->value, 4u);
  EXPECT_EQ(anthropic.cache_read->value, 2u);
  EXPECT_EQ(anthropic.total->evidence, osk::Evidence::Derived);
  EXPECT_EQ(anthropic.extra.at("server_tool_use.web_search_requests").value, 1u);

  // Generate: output is 5 candidate tokens plus 2 thoughts, so 7 is marked Derived.
  const osk::Usage generate = completion(collect("google.generate", kGenerateBody)).usage;
  EXPECT_EQ(generate.reasoning->value, 2u);
  EXPECT_EQ(generate.output_total->evidence, osk::Evidence::Derived);

  // A vendor total that disagrees is kept and flagged.
  std::string body = kChatBody;
  // 17 is the length of "total_tokens":18, so the text is swapped in place for 19; 11 + 7 no
  // longer equals 19, so usage turns Inconsistent and the reported 19 is kept beside it.
  body.replace(body.find("\"total_tokens\":18"), 17, "\"total_tokens\":19");
  const osk::Usage odd = completion(collect("openai.chat", body)).usage;
  EXPECT_EQ(odd.quality, osk::UsageQuality::Inconsistent);
  EXPECT_EQ(odd.provider_reported_total->value, 19u);
}

// Each vendor stop string maps to a StopKind and is kept verbatim as raw, and strings the mapping
// does not know become Unknown; Responses and interactions map their status, and a generate prompt
// block without candidates maps its blockReason.
TEST(ResponseDecoders, StopReasons) {
  struct Case {
    const char* family;
    std::string body;
    StopKind kind;
    const char* raw;
  };
  const Case cases[] = {
      {"openai.chat", R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}]})", StopKind::MaxTokens,
       "length"},
      {"openai.chat", R"({"choices":[{"message":{"content":"x"},"finish_reason":"content_filter"}]})",
       StopKind::ContentFilter, "content_filter"},
      {"openai.chat", R"({"choices":[{"message":{"content":"x"},"finish_reason":"eos_token"}]})", StopKind::Unknown,
       "eos_token"},
      {"anthropic.messages", R"({"content":[],"stop_reason":"stop_sequence","stop_sequence":"END"})",
       StopKind::StopSequence, "stop_sequence"},
      {"anthropic.messages", R"({"content":[],"stop_reason":"pause_turn"})", StopKind::PauseTurn, "pause_turn"},
      {"anthropic.messages", R"({"content":[],"stop_reason":"refusal"})", StopKind::Refusal, "refusal"},
      {"openai.responses", R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[]})",
       StopKind::MaxTokens, "max_output_tokens"},
      {"openai.responses", R"({"status":"completed","output":[]})", StopKind::EndTurn, "completed"},
      {"google.generate", R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"SAFETY"}]})",
       StopKind::ContentFilter, "SAFETY"},
      {"google.generate", R"({"candidates":[{"content":{"parts":[]},"finishReason":"MALFORMED_FUNCTION_CALL"}]})",
       StopKind::MalformedCall, "MALFORMED_FUNCTION_CALL"},
      {"google.generate", R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"}})", StopKind::ContentFilter,
       "PROHIBITED_CONTENT"},
      {"google.interactions", R"({"id":"i","status":"incomplete","steps":[]})", StopKind::MaxTokens, "incomplete"},
      {"google.interactions", R"({"id":"i","status":"requires_action","steps":[]})", StopKind::ToolUse,
       "requires_action"},
      {"google.interactions", R"({"id":"i","status":"cancelled","steps":[]})", StopKind::Unknown, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Decoded run = collect(c.family, c.body);
    EXPECT_TRUE(ordered_success(run.kinds)) << run.kinds;
    const osk::Completion& done = completion(run);
    EXPECT_EQ(done.stop.kind, c.kind);
    EXPECT_EQ(done.stop.raw, c.raw);
  }
  // cases[3] is the stop_sequence case, and the matched sequence "END" is kept as well.
  EXPECT_EQ(completion(collect("anthropic.messages", cases[3].body)).stop.sequence, "END");
}

// Each stream is cut just before a later event, so it ends without its terminal event; the result
// is a Truncated failure marked OutputObserved that keeps the text seen so far.
TEST(ResponseDecoders, CutStreamsAreTruncatedWithThePartialText) {
  struct Case {
    const char* family;
    const char* wire;
    const char* cut_at;  // the stream ends just before this
    const char* partial_text;
  };
  const Case cases[] = {
      {"openai.chat", kChatStream, "data: [DONE]", "Hello, wörld 🌍"},
      {"openai.chat", kChatStream, "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\"",
       "Hello, wörld 🌍"},
      {"anthropic.messages", kAnthropicStream, "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"text_delta\",\"text\":\"🌍",
       "Hello, wörld "},
      {"openai.responses", kResponsesStream, "event: response.completed", "Hello, wörld 🌍"},
      {"google.generate", kGenerateStream, "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"functionCall\"",
       "Hello, wörld 🌍"},
      {"google.interactions", kInteractionsStream, "event: interaction.completed", "Hello, wörld 🌍"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    // cut_before returns the whole wire when the marker is missing; ASSERT_LT catches that, so a
    // mistyped marker cannot pass as a cut.
    const std::string wire = cut_before(c.wire, c.cut_at);
    ASSERT_LT(wire.size(), std::string(c.wire).size());
    const Decoded run = stream(c.family, wire);
    EXPECT_TRUE(ordered_failure(run.kinds)) << run.kinds;
    const osk::Failure& f = failure(run);
    EXPECT_EQ(f.error.kind, ErrorKind::Truncated);
    EXPECT_EQ(f.error.retry_safety, osk::RetrySafety::OutputObserved);
    EXPECT_EQ(osk::outcome_text(*run.outcome), c.partial_text);
  }
  // Cut inside the tool-call arguments: the call is kept as an invalid one.
  const Decoded cut = stream("anthropic.messages", cut_before(kAnthropicStream, "\\\"Paris"));
  const auto invalid = parts_of<osk::InvalidToolCall>(*cut.outcome);
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0]->reason, osk::InvalidReason::Truncated);
  // Nothing at all after the head.
  const Decoded empty = stream("openai.chat", "");
  // With nothing decoded, the kinds are only B then F, and with no output seen the failure is
  // PossiblyAccepted instead of OutputObserved.
  EXPECT_EQ(empty.kinds, "BF");
  EXPECT_EQ(failure(empty).error.retry_safety, osk::RetrySafety::PossiblyAccepted);
}

// Malformed input of several kinds: body and stream text that is not valid UTF-8, a body that is
// not JSON, a chat body without choices, an anthropic delta for a block never started, an event
// whose JSON is not closed, a generate body without candidates and an event payload that is an
// array.
TEST(ResponseDecoders, CorruptInputIsProtocolCorrupt) {
  struct Case {
    const char* family;
    bool stream;
    std::string wire;
  };
  const Case cases[] = {
      {"openai.chat", false, "{\"choices\":[{\"message\":{\"content\":\"bad \xC3\x28\"}}]}"},
      {"openai.chat", false, "not json"},
      {"openai.chat", false, R"({"choices":[]})"},
      {"openai.chat", true, "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}\n\n"},
      {"anthropic.messages", true, "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":9,\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n"},
      {"openai.responses", true, "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"\n\n"},
      {"google.generate", false, R"({"candidates":[],"usageMetadata":{}})"},
      {"google.interactions", true, "data: [1,2]\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    const Decoded run = c.stream ? stream(c.family, c.wire) : collect(c.family, c.wire);
    EXPECT_TRUE(ordered_failure(run.kinds)) << run.kinds;
    EXPECT_EQ(failure(run).error.kind, ErrorKind::ProtocolCorrupt);
  }
  // Output that arrived before the corruption is kept.
  EXPECT_EQ(osk::outcome_text(*stream("openai.chat", cases[3].wire).outcome), "ok");
}

TEST(ResponseDecoders, VendorStreamVariants) {
  // Tool calls without an index, told apart by their ids.
  const Decoded chat = stream("openai.chat",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"a\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"b\",\"function\":{\"name\":\"g\",\"arguments\":\"{\\\"x\\\"\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\":1}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: [DONE]\n\n");
  // The third delta has neither index nor id and is appended to the latest call, "b", completing
  // its arguments as {"x":1}.
  const auto calls = parts_of<osk::ToolCall>(*chat.outcome);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]->id, "a");
  EXPECT_EQ(calls[1]->id, "b");
  EXPECT_EQ(calls[1]->input->dump(), R"({"x":1})");

  // Gemini ends a text run with an empty part that carries the signature.
  const Decoded gemini = stream("google.generate",
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hi\"}]}}]}\n\n"
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\",\"thoughtSignature\":\"s\"}]},\"finishReason\":\"STOP\"}]}\n\n");
  // The empty signed part does not become empty text: the run yields a text part and then a
  // thought holding the signature.
  const auto& parts = completion(gemini).messages.at(0).parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(std::get<osk::Text>(parts[0]).value, "Hi");
  EXPECT_EQ(std::get<osk::Thought>(parts[1]).signature, "s");
}

// Only a high surrogate followed by a low one forms a character; the lone high before b and the
// lone low before c each become U+FFFD, three bytes in UTF-8, while the final pair becomes the
// globe.
TEST(ResponseDecoders, LoneSurrogatesBecomeReplacementCharacters) {
  const Decoded run = collect("openai.chat", R"({"choices":[{"message":{"content":"a\ud83cb\udf0dc\ud83c\udf0d"},"finish_reason":"stop"}]})");
  EXPECT_EQ(osk::outcome_text(*run.outcome), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c🌍");
}

// Errors reported inside a response map vendor codes to ErrorKind; an error after output is
// OutputObserved, one before any output is RejectedBeforeOutput, and the configured secret must
// not appear in the safe message.
TEST(ResponseDecoders, VendorErrorsInsideResponsesFailWithMappedKinds) {
  struct Case {
    const char* family;
    bool stream;
    const char* wire;
    ErrorKind kind;
    osk::RetrySafety safety;
  };
  const Case cases[] = {
      {"anthropic.messages", true,
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"content\":[],\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}\n\n"
       "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"par\"}}\n\n"
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
       ErrorKind::Overloaded, osk::RetrySafety::OutputObserved},
      {"openai.chat", true, "data: {\"error\":{\"message\":\"quota for sk-test-secret-value\",\"code\":\"insufficient_quota\"}}\n\n",
       ErrorKind::QuotaExhausted, osk::RetrySafety::RejectedBeforeOutput},
      {"openai.responses", true,
       "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"id\":\"r\",\"status\":\"failed\",\"error\":{\"code\":\"server_error\",\"message\":\"boom\"}}}\n\n",
       ErrorKind::RemoteFailure, osk::RetrySafety::RejectedBeforeOutput},
      {"google.generate", false, R"({"error":{"code":429,"message":"slow","status":"RESOURCE_EXHAUSTED"}})",
       ErrorKind::RateLimited, osk::RetrySafety::RejectedBeforeOutput},
      {"google.interactions", true, "event: error\ndata: {\"event_type\":\"error\",\"error\":{\"code\":\"RESOURCE_EXHAUSTED\",\"message\":\"x\"}}\n\n",
       ErrorKind::RateLimited, osk::RetrySafety::RejectedBeforeOutput},
      {"google.interactions", false,
       R"({"id":"i","status":"failed","errors":[{"code":"RESOURCE_EXHAUSTED","message":"x"}]})",
       ErrorKind::RateLimited, osk::RetrySafety::RejectedBeforeOutput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    const Decoded run = c.stream ? stream(c.family, c.wire) : collect(c.family, c.wire);
    EXPECT_TRUE(ordered_failure(run.kinds)) << run.kinds;
    const osk::Failure& f = failure(run);
    EXPECT_EQ(f.error.kind, c.kind);
    EXPECT_EQ(f.error.retry_safety, c.safety);
    EXPECT_EQ(f.error.safe_message.find("sk-test-secret-value"), std::string::npos);
  }
  // The partial output and usage reported before the error survive.
  const Decoded overloaded = stream(cases[0].family, cases[0].wire);
  EXPECT_EQ(osk::outcome_text(*overloaded.outcome), "par");
  EXPECT_EQ(failure(overloaded).partial.usage.stage, osk::UsageStage::Partial);
  EXPECT_EQ(failure(overloaded).partial.usage.input_total->value, 3u);
}

// Events a decoder does not know become RawWire carrying their type, and the completion keeps them
// in raw_events.
TEST(ResponseDecoders, UnknownVendorEventsBecomeRawWire) {
  const Decoded anthropic = stream("anthropic.messages", kAnthropicStream);
  EXPECT_EQ(anthropic.raw_types, std::vector<std::string>{"future_event"});
  EXPECT_EQ(completion(anthropic).raw_events.size(), 1u);
  const Decoded responses = stream("openai.responses", kResponsesStream);
  EXPECT_EQ(responses.raw_types, std::vector<std::string>{"response.something_new"});
}

// After fail() ends the decoder, a later [DONE] and finish() add no events: the kinds stop at the
// failure, which carries the outside error's kind, and the text seen before it stays. An unknown
// family name is refused when the decoder is built.
TEST(ResponseDecoders, EventsAfterTheEndAndOutsideFailuresAreHandledOnce) {
  Harness h("openai.chat");
  h.decoder->begin();
  h.decoder->decode_event({"message", R"({"choices":[{"delta":{"content":"hi"}}]})", "", std::nullopt});
  EXPECT_TRUE(h.decoder->output_observed());
  EXPECT_FALSE(h.decoder->complete());
  osk::Error deadline;
  deadline.kind = ErrorKind::DeadlineExceeded;
  h.decoder->fail(deadline);
  EXPECT_TRUE(h.decoder->ended());
  h.decoder->decode_event({"message", "[DONE]", "", std::nullopt});
  h.decoder->finish("{}");
  const Decoded run = h.done();
  EXPECT_EQ(run.kinds, "BMPDF");
  EXPECT_EQ(failure(run).error.kind, ErrorKind::DeadlineExceeded);
  EXPECT_EQ(osk::outcome_text(*run.outcome), "hi");
  tarnel::llm::DecoderOptions unknown;
  unknown.family = "acme.chat";
  EXPECT_THROW(tarnel::llm::make_response_decoder(unknown, {}), std::invalid_argument);
}

// An exception thrown by the event sink, here on the first delta, propagates out of decode_body.
TEST(ResponseDecoders, ASinkThatThrowsPassesThrough) {
  tarnel::llm::DecoderOptions options;
  options.family = "openai.chat";
  int calls = 0;
  auto decoder = tarnel::llm::make_response_decoder(options, [&](const osk::Event& e) {
    ++calls;
    if (std::holds_alternative<osk::PartDelta>(e)) throw std::runtime_error("observer failed");
  });
  decoder->begin();
  EXPECT_THROW(decoder->decode_body(kChatBody), std::runtime_error);
  EXPECT_GT(calls, 0);
}

// Terminal events are recognised by event name or by the type field of the payload; the false
// cases put a quoted type or finishReason inside a string value and must not match.
TEST(ResponseDecoders, SseTerminalPredicates) {
  using osk::transport::SseEvent;
  struct Case {
    const char* family;
    SseEvent event;
    bool terminal;
  };
  const Case cases[] = {
      {"openai.chat", {"message", "[DONE]", "", std::nullopt}, true},
      {"openai.chat", {"message", R"({"choices":[]})", "", std::nullopt}, false},
      {"anthropic.messages", {"message_stop", "{}", "", std::nullopt}, true},
      {"anthropic.messages", {"message_delta", "{}", "", std::nullopt}, false},
      {"openai.responses", {"message", R"({"type": "response.completed"})", "", std::nullopt}, true},
      {"openai.responses", {"response.output_text.delta", R"({"delta":"\"type\":\"error\""})", "", std::nullopt}, false},
      {"google.generate", {"message", R"({"candidates":[{"finishReason":"STOP"}]})", "", std::nullopt}, true},
      {"google.generate", {"message", R"({"candidates":[{"content":{"parts":[{"text":"\"finishReason\""}]}}]})", "", std::nullopt}, false},
      {"google.interactions", {"interaction.completed", "{}", "", std::nullopt}, true},
      {"google.interactions", {"message", R"({"event_type":"interaction.completed"})", "", std::nullopt}, true},
      {"google.interactions", {"step.delta", "{}", "", std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.event.data);
    EXPECT_EQ(tarnel::llm::sse_terminal_predicate(c.family)(c.event), c.terminal);
  }
}

// Every seal must carry a snapshot equal to the Content deltas of its part joined in order.
TEST(ResponseDecoders, EverySealCarriesThePartsContent) {
  for (const FamilyCase& c : kFamilies) {
    SCOPED_TRACE(trace(c));
    const Decoded run = decode(c);
    ASSERT_FALSE(run.snapshots.empty());
    for (const auto& [part, snapshot] : run.snapshots) {
      ASSERT_TRUE(snapshot) << "part " << part;
      const auto deltas = run.content.find(part);
      // A part with no Content deltas must seal with an empty snapshot.
      EXPECT_EQ(*snapshot, deltas == run.content.end() ? "" : deltas->second) << "part " << part;
    }
  }
}

// A family fixture decoded with adjusted decoder options.
Decoded decode_with(const FamilyCase& c, const std::function<void(DecoderOptions&)>& adjust) {
  Harness h(c.family, adjust);
  return c.stream ? h.stream(c.wire) : h.collect(c.wire);
}

// Each limit is set below what the fixtures need, for example 12 content bytes against the 18-byte
// text and 8 tool bytes against the 16-byte arguments; every run must end as a never-retried
// ResourceLimit failure after output, with no tool call and with text that is a prefix of the full
// answer.
TEST(ResponseDecoders, SemanticLimitsEndTheResponseWithWhatFitWithin) {
  using Limits = osk::SemanticLimits;
  struct Limit {
    const char* name;
    std::uint64_t Limits::*field;
    std::uint64_t value;
  };
  const Limit over[] = {
      {"parts", &Limits::max_parts, 2},
      {"content bytes", &Limits::max_content_bytes, 12},
      {"tool bytes", &Limits::max_tool_bytes, 8},
  };
  for (const FamilyCase& c : kFamilies) {
    const Decoded whole = decode(c);
    const std::size_t parts = completion(whole).messages.at(0).parts.size();
    for (const Limit& limit : over) {
      SCOPED_TRACE(trace(c) + ", " + limit.name);
      // The pointer to member lets one loop set a different limit field on each pass.
      const Decoded run = decode_with(c, [&](DecoderOptions& o) { o.limits.*limit.field = limit.value; });
      EXPECT_TRUE(ordered_failure(run.kinds)) << run.kinds;
      const osk::Failure& f = failure(run);
      EXPECT_EQ(f.error.kind, ErrorKind::ResourceLimit);
      EXPECT_EQ(f.error.retry_class, osk::RetryClass::Never);
      EXPECT_EQ(f.error.retry_safety, osk::RetrySafety::OutputObserved);
      EXPECT_TRUE(parts_of<osk::ToolCall>(*run.outcome).empty());
      // The output that fit within the limits is kept.
      ASSERT_EQ(f.partial.messages.size(), 1u);
      // Less than parts + 1 means the partial holds at most as many parts as the whole answer.
      EXPECT_LT(f.partial.messages[0].parts.size(), parts + 1);
      EXPECT_TRUE(std::string("Hello, wörld 🌍").starts_with(osk::outcome_text(*run.outcome)));
    }
    // Exactly at the limits the answer completes.
    SCOPED_TRACE(trace(c) + ", at the limits");
    // The exact run sets max_parts to the whole answer's part count and max_content_bytes to the
    // byte sum of every delta, whatever its channel, so both are at or above what the answer uses;
    // the tool limit stays at its default.
    std::uint64_t bytes = 0;
    for (const std::string& d : whole.deltas) bytes += d.size();
    const Decoded exact = decode_with(c, [&](DecoderOptions& o) {
      o.limits.max_parts = parts;
      o.limits.max_content_bytes = bytes;
    });
    EXPECT_EQ(completion(exact).messages.at(0).parts.size(), parts);
  }
}

// A JSON depth limit of 2 is below the nesting of each fixture's payloads, so every run fails with
// ResourceLimit in failure order.
TEST(ResponseDecoders, PayloadsDeeperThanTheLimitExceedIt) {
  for (const FamilyCase& c : kFamilies) {
    SCOPED_TRACE(trace(c));
    const Decoded run = decode_with(c, [](DecoderOptions& o) { o.json_limits.max_depth = 2; });
    EXPECT_TRUE(ordered_failure(run.kinds)) << run.kinds;
    EXPECT_EQ(failure(run).error.kind, ErrorKind::ResourceLimit);
  }
}
