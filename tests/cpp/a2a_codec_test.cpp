// The A2A wire forms in both dialects, on documents no test peer sends.
#include <gtest/gtest.h>

#include <string>

#include "engine/tarnel_a2a/src/codec.hpp"
#include "engine/tarnel_a2a/src/exchange.hpp"

namespace a2a = tarnel::a2a;
namespace detail = tarnel::a2a::detail;
using a2a::WireDialect;
using tarnel::json;

namespace {

// Builds a message with a text part, a file part in the 0.3 file-object shape, a context id and a
// send configuration, so one input can be encoded in both dialects.
a2a::MessageSendParams file_params() {
  a2a::Part file;
  file.kind = "file";
  file.file = {{"bytes", "aGk="}, {"name", "hi.txt"}, {"mimeType", "text/plain"}};
  a2a::MessageSendParams params;
  params.message.message_id = "m1";
  params.message.parts = {a2a::Part::text_part("hi"), file};
  params.message.context_id = "c1";
  // Going by the expectations below, `false` encodes as returnImmediately:true in 1.0 and as
  // blocking:false in 0.3, and 3 encodes as historyLength.
  params.configuration = a2a::MessageSendConfiguration{{"text/plain"}, false, 3};
  return params;
}

}  // namespace

TEST(A2ACodec, EncodesSendParamsInBothDialects) {
  // 1.0 drops the kind members, spells the role ROLE_USER, and flattens the file object into raw,
  // filename and mediaType beside the part.
  json v1 = detail::encode_send_params(file_params(), WireDialect::V1_0);
  EXPECT_EQ(v1["message"], json::parse(R"({"messageId":"m1","role":"ROLE_USER","parts":[{"text":"hi"},
    {"raw":"aGk=","filename":"hi.txt","mediaType":"text/plain"}],"contextId":"c1"})"));
  EXPECT_EQ(v1["configuration"], json::parse(R"({"acceptedOutputModes":["text/plain"],"returnImmediately":true,
    "historyLength":3})"));
  // 0.3 keeps a kind on the message and on each part, uses the role "user", and nests the file
  // object unchanged.
  json v03 = detail::encode_send_params(file_params(), WireDialect::V0_3);
  EXPECT_EQ(v03["message"], json::parse(R"({"kind":"message","messageId":"m1","role":"user","parts":[
    {"kind":"text","text":"hi"},{"kind":"file","file":{"bytes":"aGk=","name":"hi.txt","mimeType":"text/plain"}}],
    "contextId":"c1"})"));
  EXPECT_EQ(v03["configuration"]["blocking"], false);
  // The 1.0 member must not leak into the 0.3 configuration.
  EXPECT_FALSE(v03["configuration"].contains("returnImmediately"));
}

// A file part without its file object is refused in 1.0, and an unknown kind is refused in 0.3;
// both throw `std::invalid_argument`.
TEST(A2ACodec, RefusesPartsNoDialectCarries) {
  a2a::MessageSendParams params;
  params.message.parts.emplace_back();
  params.message.parts[0].kind = "file";  // without a file object
  EXPECT_THROW(detail::encode_send_params(params, WireDialect::V1_0), std::invalid_argument);
  params.message.parts[0].kind = "video";
  EXPECT_THROW(detail::encode_send_params(params, WireDialect::V0_3), std::invalid_argument);
}

// Decoding 1.0 rebuilds the file object from raw, filename and mediaType and keeps the part's
// metadata. A part with no known member decodes with an empty kind instead of failing, and the
// unknown top-level member is ignored.
TEST(A2ACodec, DecodesV1PartsIntoTheV03FileShape) {
  json message = json::parse(R"({"messageId":"m","role":"ROLE_AGENT","parts":[
    {"raw":"aGk=","filename":"a.bin","mediaType":"application/octet-stream","metadata":{"k":1}},
    {"text":"t","mediaType":"text/markdown"},{"data":[1,2]},{"somethingNew":true}],"futureMember":1})");
  a2a::Message decoded = detail::decode_message(message, WireDialect::V1_0);
  EXPECT_EQ(decoded.role, a2a::Role::Agent);
  ASSERT_EQ(decoded.parts.size(), 4u);
  EXPECT_EQ(decoded.parts[0].kind, "file");
  EXPECT_EQ(decoded.parts[0].file,
            json::parse(R"({"bytes":"aGk=","name":"a.bin","mimeType":"application/octet-stream"})"));
  EXPECT_EQ(decoded.parts[0].metadata, json::parse(R"({"k":1})"));
  EXPECT_EQ(decoded.parts[1].media_type, "text/markdown");
  EXPECT_EQ(decoded.parts[2].kind, "data");
  // The part with only `somethingNew` is kept, so the part count stays 4.
  EXPECT_EQ(decoded.parts[3].kind, "");
  EXPECT_FALSE(decoded.task_id.has_value());
}

// In 1.0 an update is final for the input-required, auth-required and rejected states, and not for
// working or unspecified. A 0.3 name such as "completed" is not a 1.0 state and decodes as
// Unknown.
TEST(A2ACodec, StatesMapByNameAndFinalIsSynthesisedFor1_0) {
  struct Case { const char* state; a2a::TaskState expected; bool final; };
  for (const Case& c : {Case{"TASK_STATE_INPUT_REQUIRED", a2a::TaskState::InputRequired, true},
                        Case{"TASK_STATE_AUTH_REQUIRED", a2a::TaskState::AuthRequired, true},
                        Case{"TASK_STATE_REJECTED", a2a::TaskState::Rejected, true},
                        Case{"TASK_STATE_WORKING", a2a::TaskState::Working, false},
                        Case{"TASK_STATE_UNSPECIFIED", a2a::TaskState::Unknown, false},
                        Case{"completed", a2a::TaskState::Unknown, false}}) {
    // A 1.0 status update arrives wrapped in a `statusUpdate` member of the result.
    json result = {{"statusUpdate", {{"taskId", "t"}, {"status", {{"state", c.state}}}}}};
    detail::Reply reply = detail::decode_reply(result, WireDialect::V1_0);
    ASSERT_TRUE(reply.event && reply.event->status_update) << c.state;
    EXPECT_EQ(reply.event->status_update->status.state, c.expected) << c.state;
    EXPECT_EQ(reply.event->is_final(), c.final) << c.state;
  }
  // 0.3 says itself whether an update is the last one.
  json v03 = json::parse(R"({"kind":"status-update","taskId":"t","status":{"state":"completed"},"final":false})");
  // In 0.3 `final:false` wins even for the completed state.
  detail::Reply reply = detail::decode_reply(v03, WireDialect::V0_3);
  EXPECT_EQ(reply.event->status_update->status.state, a2a::TaskState::Completed);
  EXPECT_FALSE(reply.event->is_final());
}

// Refused cases, in order: a non-string id, wrongly typed members, a part that is not an object,
// no known member at all, and an array where an object belongs. 0.3 also refuses an unknown kind.
TEST(A2ACodec, MalformedRepliesAreRefused) {
  for (const char* text : {R"({"task":{"id":5}})", R"({"task":{"parts":"x","history":{}}})",
                           R"({"message":{"parts":[1]}})", R"({"nothing":{}})", R"([])"}) {
    EXPECT_THROW(detail::decode_reply(json::parse(text), WireDialect::V1_0), detail::MalformedReply) << text;
  }
  EXPECT_THROW(detail::decode_reply(json::parse(R"({"kind":"other"})"), WireDialect::V0_3), detail::MalformedReply);
}

// A 0.3 card's additionalInterfaces become `supported_interfaces`: transport turns into the
// binding and the card's protocolVersion is copied into each entry. preferred_transport comes out
// as JSONRPC, and skills are reduced to their ids.
TEST(A2ACodec, CardsOfBothShapes) {
  a2a::AgentCard v03 = detail::decode_card(json::parse(R"({"name":"n","url":"http://h/a","protocolVersion":"0.3.0",
    "additionalInterfaces":[{"url":"http://h/a","transport":"JSONRPC"},{"url":"http://h/g","transport":"GRPC"}],
    "skills":[{"id":"s1"},{"id":"s2"}]})"));
  ASSERT_EQ(v03.supported_interfaces.size(), 2u);
  EXPECT_EQ(v03.supported_interfaces[0].protocol_binding, "JSONRPC");
  EXPECT_EQ(v03.supported_interfaces[1].protocol_version, "0.3.0");
  EXPECT_EQ(v03.preferred_transport, "JSONRPC");
  EXPECT_EQ(v03.skills, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(detail::choose_interface(v03)->dialect, WireDialect::V0_3);

  // Among the 1.0 interfaces, `choose_interface` skips GRPC and picks the lowercase "jsonrpc"
  // entry at 1.1 over the 0.3 one, so the binding is compared without case. The card's url and
  // protocol_version come from the chosen entry.
  a2a::AgentCard v1 = detail::decode_card(json::parse(R"({"name":"n","supportedInterfaces":[
    {"url":"http://h/old","protocolBinding":"JSONRPC","protocolVersion":"0.3"},
    {"url":"http://h/grpc","protocolBinding":"GRPC","protocolVersion":"1.0"},
    {"url":"http://h/new","protocolBinding":"jsonrpc","protocolVersion":"1.1","tenant":"t"}],
    "capabilities":{"streaming":true,"extendedAgentCard":true}})"));
  std::optional<detail::Endpoint> chosen = detail::choose_interface(v1);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->dialect, WireDialect::V1_0);
  EXPECT_EQ(chosen->interface.url, "http://h/new");
  EXPECT_EQ(v1.url, "http://h/new");
  EXPECT_EQ(v1.protocol_version, "1.1");
  // `extendedAgentCard` sets `extended_card` but not `supports_authenticated_extended`.
  EXPECT_TRUE(v1.streaming && v1.extended_card && !v1.supports_authenticated_extended);

  // A card with only a GRPC interface yields no endpoint and leaves the card's url empty.
  a2a::AgentCard grpc_only = detail::decode_card(json::parse(R"({"supportedInterfaces":[
    {"url":"http://h/g","protocolBinding":"GRPC","protocolVersion":"1.0"}]})"));
  EXPECT_FALSE(detail::choose_interface(grpc_only));
  EXPECT_EQ(grpc_only.url, "");
}

// An origin is scheme, lowercased host and port, with 80 filled in for http and IPv6 hosts kept in
// brackets. An unsupported scheme, no scheme, no host, or user info in the URL yields "".
TEST(A2ACodec, OriginsCompareSchemeHostAndPort) {
  EXPECT_EQ(detail::origin_of("http://Example.COM/a?b"), "http://example.com:80");
  EXPECT_EQ(detail::origin_of("https://h:8443/x"), "https://h:8443");
  EXPECT_EQ(detail::origin_of("http://[::1]/"), "http://[::1]:80");
  EXPECT_EQ(detail::origin_of("http://[::1]:9/"), "http://[::1]:9");
  EXPECT_EQ(detail::origin_of("http://h:80/"), detail::origin_of("http://h/"));
  EXPECT_NE(detail::origin_of("http://h/"), detail::origin_of("https://h/"));
  for (const char* bad : {"ftp://h/", "h/x", "http://", "http://u:p@h/"}) EXPECT_EQ(detail::origin_of(bad), "") << bad;
}
