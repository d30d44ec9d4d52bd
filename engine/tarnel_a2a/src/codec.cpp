/*
 * Translates A2A records between C++ structs and JSON in two wire dialects: 0.3, where objects
 * carry a "kind" tag, and 1.0, where the member present says what a thing is. Small readers treat
 * absent or null members as defaults and throw MalformedReply for a wrong type. Part, message,
 * status and artifact decoders are built on those readers, and decode_reply dispatches on the
 * result's wrapping member (1.0) or its "kind" (0.3). decode_card reads a card, gathers its
 * interfaces from either layout, then lets choose_interface fill in a missing url, version and
 * transport.
 */
#include "codec.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace tarnel::a2a::detail {
namespace {

using tarnel::json;

// Any dialect other than V1_0 is handled as 0.3 throughout this file.
bool is_v1(WireDialect dialect) { return dialect == WireDialect::V1_0; }

// A member that is present and not null, or nullptr.
const json* member(const json& object, const char* key) {
  // A non-object yields nullptr instead of throwing, and an explicit null counts as absent, so
  // {"x": null} reads exactly like a missing "x".
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void malformed(const char* key, const char* expected) {
  // For example, malformed("text", "a string") throws "member 'text' is not a string".
  throw MalformedReply(std::string("member '") + key + "' is not " + expected);
}

std::optional<std::string> optional_string(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  // Absent or null gives nullopt; a present non-string is an error, not a default.
  if (!value->is_string()) malformed(key, "a string");
  return value->get<std::string>();
}

std::string string_member(const json& object, const char* key) {
  // A missing member and an empty string both come out as "", so callers cannot tell them apart.
  return optional_string(object, key).value_or(std::string());
}

bool bool_member(const json& object, const char* key) {
  const json* value = member(object, key);
  // A missing or null boolean reads as false.
  if (!value) return false;
  if (!value->is_boolean()) malformed(key, "a boolean");
  return value->get<bool>();
}

const json& array_member(const json& object, const char* key) {
  // A static empty array lets a missing member be returned by reference with a lifetime that
  // outlives the call.
  static const json empty = json::array();
  const json* value = member(object, key);
  if (!value) return empty;
  if (!value->is_array()) malformed(key, "an array");
  return *value;
}

std::vector<std::string> strings_member(const json& object, const char* key) {
  std::vector<std::string> out;
  for (const json& item : array_member(object, key)) {
    // One non-string element rejects the whole array.
    if (!item.is_string()) malformed(key, "an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

json metadata_member(const json& object) {
  const json* value = member(object, "metadata");
  // Absent metadata becomes a null json, which the encoders test with is_null to leave the member
  // out.
  return value ? *value : json();
}

void require_object(const json& value, const char* what) {
  if (!value.is_object()) throw MalformedReply(std::string(what) + " is not an object");
}

// decode_state tries these in this order; Unknown is last and is also the result when nothing
// matches.
constexpr std::array<TaskState, 9> kStates = {
    TaskState::Submitted, TaskState::Working,  TaskState::InputRequired, TaskState::Completed, TaskState::Canceled,
    TaskState::Failed,    TaskState::Rejected, TaskState::AuthRequired,  TaskState::Unknown};

// 1.0 spells the 0.3 name in upper case behind a prefix: "input-required"
// is TASK_STATE_INPUT_REQUIRED.
std::string v1_state_name(TaskState state) {
  std::string name = "TASK_STATE_";
  // Each '-' becomes '_' and every other character is upper-cased.
  for (char c : task_state_to_string(state)) name += c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return name;
}

TaskState decode_state(const std::string& name, WireDialect dialect) {
  // The 1.0 name is rebuilt for each candidate. A 0.3 spelling under the 1.0 dialect, or an empty
  // state from a missing member, matches nothing and decodes as Unknown.
  for (TaskState state : kStates)
    if (name == (is_v1(dialect) ? v1_state_name(state) : task_state_to_string(state))) return state;
  return TaskState::Unknown;
}

std::string encode_role(Role role, WireDialect dialect) {
  // Every role other than User encodes as the agent spelling.
  if (is_v1(dialect)) return role == Role::User ? "ROLE_USER" : "ROLE_AGENT";
  return role == Role::User ? "user" : "agent";
}

// Both dialects' user spellings are accepted whatever the dialect; anything else, including a
// missing role, becomes Agent.
Role decode_role(const std::string& name) { return name == "ROLE_USER" || name == "user" ? Role::User : Role::Agent; }

// 0.3 file object <-> 1.0 part members.
constexpr std::array<std::pair<const char*, const char*>, 4> kFileMembers = {
    {{"uri", "url"}, {"bytes", "raw"}, {"name", "filename"}, {"mimeType", "mediaType"}}};

// Throws std::invalid_argument for a kind other than text, data or file, or for a file part whose
// file is not an object.
json encode_part(const Part& part, WireDialect dialect) {
  json out = json::object();
  // 1.0 carries no kind tag; the decoder infers the kind from the member present.
  if (!is_v1(dialect)) out["kind"] = part.kind;
  if (part.kind == "text") {
    out["text"] = part.text;
  } else if (part.kind == "data") {
    out["data"] = part.data;
  } else if (part.kind == "file") {
    if (!part.file.is_object()) throw std::invalid_argument("a file part needs a file object");
    if (is_v1(dialect)) {
      // The 1.0 form flattens the file object. {"uri":"u","mimeType":"m"} becomes top-level
      // {"url":"u","mediaType":"m"}, and file members outside the four pairs are dropped.
      for (const auto& [old_name, new_name] : kFileMembers)
        if (const json* value = member(part.file, old_name)) out[new_name] = *value;
    } else {
      out["file"] = part.file;
      // In 0.3, media_type is copied into the nested file only when the file has no mimeType of
      // its own.
      if (!part.media_type.empty() && !member(part.file, "mimeType")) out["file"]["mimeType"] = part.media_type;
    }
  } else {
    throw std::invalid_argument("part kind '" + part.kind + "' is not text, file or data");
  }
  // This runs after the file members are copied, so a non-empty media_type overwrites a mediaType
  // that came from the file's mimeType.
  if (is_v1(dialect) && !part.media_type.empty()) out["mediaType"] = part.media_type;
  if (!part.metadata.is_null()) out["metadata"] = part.metadata;
  return out;
}

// The kind is inferred by testing members in order: text, then data, then url or raw. The first
// match wins, so a part holding both text and data decodes as text.
Part decode_v1_part(const json& value) {
  Part part;
  part.media_type = string_member(value, "mediaType");
  if (const json* text = member(value, "text")) {
    if (!text->is_string()) malformed("text", "a string");
    // This branch leaves kind as the Part default.
    part.text = text->get<std::string>();
  } else if (const json* data = member(value, "data")) {
    part.kind = "data";
    // Data of any JSON type is accepted.
    part.data = *data;
  } else if (member(value, "url") || member(value, "raw")) {
    part.kind = "file";
    part.file = json::object();
    // The 1.0 members are copied back under their 0.3 names, so the file object looks the same in
    // both dialects; mediaType also stays in media_type.
    for (const auto& [old_name, new_name] : kFileMembers)
      if (const json* field = member(value, new_name)) part.file[old_name] = *field;
  } else {
    // A part with none of the recognised members gets an empty kind.
    part.kind.clear();
  }
  return part;
}

Part decode_v03_part(const json& value) {
  Part part;
  // The kind string is taken as given, without checking it against the known kinds, and text is
  // read whatever the kind.
  part.kind = string_member(value, "kind");
  part.text = string_member(value, "text");
  if (const json* file = member(value, "file")) {
    part.file = *file;
    // A file that is not an object yields no mimeType here, because member returns nullptr for
    // non-objects.
    part.media_type = string_member(*file, "mimeType");
  }
  if (const json* data = member(value, "data")) part.data = *data;
  return part;
}

std::vector<Part> decode_parts(const json& object, WireDialect dialect) {
  std::vector<Part> parts;
  for (const json& item : array_member(object, "parts")) {
    // Every part must be an object. Metadata is attached after the dialect-specific decode, so
    // both dialects share it.
    require_object(item, "a part");
    Part part = is_v1(dialect) ? decode_v1_part(item) : decode_v03_part(item);
    part.metadata = metadata_member(item);
    parts.push_back(std::move(part));
  }
  return parts;
}

// Parts are encoded first, so an invalid part throws before any message is returned. Unset
// optionals and empty lists are left out.
json encode_message(const Message& message, WireDialect dialect) {
  json out = json::object();
  if (!is_v1(dialect)) out["kind"] = "message";
  out["messageId"] = message.message_id;
  out["role"] = encode_role(message.role, dialect);
  json parts = json::array();
  for (const Part& part : message.parts) parts.push_back(encode_part(part, dialect));
  out["parts"] = std::move(parts);
  if (message.task_id) out["taskId"] = *message.task_id;
  if (message.context_id) out["contextId"] = *message.context_id;
  if (!message.reference_task_ids.empty()) out["referenceTaskIds"] = message.reference_task_ids;
  if (!message.extensions.empty()) out["extensions"] = message.extensions;
  if (!message.metadata.is_null()) out["metadata"] = message.metadata;
  return out;
}

Artifact decode_artifact(const json& value, WireDialect dialect) {
  require_object(value, "an artifact");
  Artifact artifact;
  // A missing artifactId becomes an empty string.
  artifact.artifact_id = string_member(value, "artifactId");
  artifact.parts = decode_parts(value, dialect);
  artifact.name = optional_string(value, "name");
  artifact.description = optional_string(value, "description");
  artifact.metadata = metadata_member(value);
  return artifact;
}

TaskStatus decode_status(const json& object, WireDialect dialect) {
  TaskStatus status;
  const json* value = member(object, "status");
  // A missing status yields a default TaskStatus rather than an error.
  if (!value) return status;
  require_object(*value, "a status");
  status.state = decode_state(string_member(*value, "state"), dialect);
  // The status message is decoded recursively in the same dialect.
  if (const json* message = member(*value, "message")) status.message = decode_message(*message, dialect);
  status.timestamp = optional_string(*value, "timestamp");
  return status;
}

StreamEvent status_event(const json& value, WireDialect dialect) {
  require_object(value, "a status update");
  TaskStatusUpdateEvent update;
  update.task_id = string_member(value, "taskId");
  update.context_id = string_member(value, "contextId");
  update.status = decode_status(value, dialect);
  // 1.0 dropped the member: the state says whether anything follows.
  update.final = member(value, "final") ? bool_member(value, "final") : ends_stream(update.status.state);
  update.metadata = metadata_member(value);
  StreamEvent event;
  event.type = StreamEvent::Type::StatusUpdate;
  event.status_update = std::move(update);
  return event;
}

StreamEvent artifact_event(const json& value, WireDialect dialect) {
  require_object(value, "an artifact update");
  TaskArtifactUpdateEvent update;
  update.task_id = string_member(value, "taskId");
  update.context_id = string_member(value, "contextId");
  // A missing artifact leaves the default Artifact; append and lastChunk default to false.
  if (const json* artifact = member(value, "artifact")) update.artifact = decode_artifact(*artifact, dialect);
  update.append = bool_member(value, "append");
  update.last_chunk = bool_member(value, "lastChunk");
  update.metadata = metadata_member(value);
  StreamEvent event;
  event.type = StreamEvent::Type::ArtifactUpdate;
  event.artifact_update = std::move(update);
  return event;
}

StreamEvent task_event(const json& value, WireDialect dialect) {
  StreamEvent event;
  event.type = StreamEvent::Type::Task;
  event.task = decode_task(value, dialect);
  return event;
}

Reply decode_v1_reply(const json& result) {
  Reply reply;
  // Wrappers are checked in a fixed order: task, message, statusUpdate, artifactUpdate. The first
  // present wins and the others are ignored, so exactly one of event and message is set.
  if (const json* task = member(result, "task")) {
    reply.event = task_event(*task, WireDialect::V1_0);
  } else if (const json* message = member(result, "message")) {
    reply.message = decode_message(*message, WireDialect::V1_0);
  } else if (const json* status = member(result, "statusUpdate")) {
    reply.event = status_event(*status, WireDialect::V1_0);
  } else if (const json* artifact = member(result, "artifactUpdate")) {
    reply.event = artifact_event(*artifact, WireDialect::V1_0);
  } else {
    throw MalformedReply("the result holds no task, message or update");
  }
  return reply;
}

Reply decode_v03_reply(const json& result) {
  // A missing kind reads as "" and falls through to the error, which quotes it as ''.
  const std::string kind = string_member(result, "kind");
  Reply reply;
  if (kind == "task") {
    reply.event = task_event(result, WireDialect::V0_3);
  } else if (kind == "message") {
    reply.message = decode_message(result, WireDialect::V0_3);
  } else if (kind == "status-update") {
    reply.event = status_event(result, WireDialect::V0_3);
  } else if (kind == "artifact-update") {
    reply.event = artifact_event(result, WireDialect::V0_3);
  } else {
    throw MalformedReply("the result's kind '" + kind + "' is not task, message, status-update or artifact-update");
  }
  return reply;
}

// binding_key is "protocolBinding" for 1.0 and "transport" for 0.3. version is the fallback when
// the interface states none, and 1.0 passes "".
AgentInterface decode_interface(const json& value, const char* binding_key, const std::string& version) {
  require_object(value, "an agent interface");
  AgentInterface out;
  out.url = string_member(value, "url");
  out.protocol_binding = string_member(value, binding_key);
  out.protocol_version = optional_string(value, "protocolVersion").value_or(version);
  out.tenant = string_member(value, "tenant");
  return out;
}

// 1.0 lists every endpoint; 0.3 names the main one at the top and the rest
// as additional interfaces.
void decode_interfaces(const json& raw, AgentCard& card) {
  // Any non-null supportedInterfaces selects the 1.0 layout. An empty array returns no interfaces
  // and ignores the top-level url.
  if (member(raw, "supportedInterfaces")) {
    for (const json& item : array_member(raw, "supportedInterfaces"))
      card.supported_interfaces.push_back(decode_interface(item, "protocolBinding", ""));
    return;
  }
  // This needs card.url, preferred_transport and protocol_version already read; decode_card reads
  // them first. A missing transport defaults to "JSONRPC".
  if (!card.url.empty()) {
    std::string binding = card.preferred_transport.empty() ? "JSONRPC" : card.preferred_transport;
    card.supported_interfaces.push_back({card.url, binding, card.protocol_version, ""});
  }
  for (const json& item : array_member(raw, "additionalInterfaces")) {
    AgentInterface extra = decode_interface(item, "transport", card.protocol_version);
    bool known = false;
    for (const AgentInterface& seen : card.supported_interfaces)
      known = known || (seen.url == extra.url && seen.protocol_binding == extra.protocol_binding);
    if (!known) card.supported_interfaces.push_back(std::move(extra));
  }
}

std::vector<std::string> skill_ids(const json& raw) {
  std::vector<std::string> ids;
  // Each skill must be an object; a skill without an id contributes "".
  for (const json& skill : array_member(raw, "skills")) {
    require_object(skill, "a skill");
    ids.push_back(string_member(skill, "id"));
  }
  return ids;
}

bool is_jsonrpc(const AgentInterface& interface) {
  std::string binding;
  // The comparison ignores case, so "JsonRpc" counts as JSON-RPC.
  for (char c : interface.protocol_binding) binding += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return binding == "JSONRPC";
}

// "1" and "1.0" match; "10", "" and "2.0" do not.
bool is_v1_version(const std::string& version) { return version == "1" || version.rfind("1.", 0) == 0; }

}  // namespace

std::optional<Endpoint> choose_interface(const AgentCard& card) {
  // This takes two passes over the list order: first the earliest JSON-RPC interface with a 1.x
  // version goes out as 1.0, otherwise the earliest JSON-RPC interface of any version goes out as
  // 0.3. Without any JSON-RPC interface the result is nullopt.
  for (const AgentInterface& interface : card.supported_interfaces)
    if (is_jsonrpc(interface) && is_v1_version(interface.protocol_version))
      return Endpoint{interface, WireDialect::V1_0};
  for (const AgentInterface& interface : card.supported_interfaces)
    if (is_jsonrpc(interface)) return Endpoint{interface, WireDialect::V0_3};
  return std::nullopt;
}

const char* method_name(Method method, WireDialect dialect) noexcept {
  const bool v1 = is_v1(dialect);
  switch (method) {
    case Method::Send: return v1 ? "SendMessage" : "message/send";
    case Method::Stream: return v1 ? "SendStreamingMessage" : "message/stream";
    case Method::GetTask: return v1 ? "GetTask" : "tasks/get";
    // CancelTask breaks out to the shared return below, as does any value not named in the switch.
    case Method::CancelTask: break;
  }
  return v1 ? "CancelTask" : "tasks/cancel";
}

json encode_send_params(const MessageSendParams& params, WireDialect dialect) {
  json out = json::object();
  out["message"] = encode_message(params.message, dialect);
  if (params.configuration) {
    const MessageSendConfiguration& config = *params.configuration;
    json encoded = json::object();
    if (!config.accepted_output_modes.empty()) encoded["acceptedOutputModes"] = config.accepted_output_modes;
    if (config.blocking) {
      // 1.0 inverts the flag: blocking=true is sent as returnImmediately=false.
      if (is_v1(dialect))
        encoded["returnImmediately"] = !*config.blocking;
      else
        encoded["blocking"] = *config.blocking;
    }
    if (config.history_length) encoded["historyLength"] = *config.history_length;
    // A present configuration always emits an object, even an empty one when every field is unset.
    out["configuration"] = std::move(encoded);
  }
  if (!params.metadata.is_null()) out["metadata"] = params.metadata;
  return out;
}

Message decode_message(const json& value, WireDialect dialect) {
  require_object(value, "a message");
  Message message;
  // Absent members fall back to empty values; only wrong types throw.
  message.message_id = string_member(value, "messageId");
  message.role = decode_role(string_member(value, "role"));
  message.parts = decode_parts(value, dialect);
  message.task_id = optional_string(value, "taskId");
  message.context_id = optional_string(value, "contextId");
  message.reference_task_ids = strings_member(value, "referenceTaskIds");
  message.extensions = strings_member(value, "extensions");
  message.metadata = metadata_member(value);
  return message;
}

Task decode_task(const json& value, WireDialect dialect) {
  require_object(value, "a task");
  Task task;
  task.id = string_member(value, "id");
  task.context_id = string_member(value, "contextId");
  task.status = decode_status(value, dialect);
  // Artifacts and history are decoded in the task's dialect, and one bad element throws for the
  // whole task.
  for (const json& item : array_member(value, "artifacts")) task.artifacts.push_back(decode_artifact(item, dialect));
  for (const json& item : array_member(value, "history")) task.history.push_back(decode_message(item, dialect));
  task.metadata = metadata_member(value);
  return task;
}

Reply decode_reply(const json& result, WireDialect dialect) {
  // The result must be an object before dispatch, since a non-object would otherwise fail with a
  // misleading "no task" or "kind" error.
  require_object(result, "the result");
  return is_v1(dialect) ? decode_v1_reply(result) : decode_v03_reply(result);
}

// raw is taken by value and moved into card.raw only after every read from it.
AgentCard decode_card(json raw) {
  require_object(raw, "the agent card");
  AgentCard card;
  card.name = string_member(raw, "name");
  card.description = string_member(raw, "description");
  card.url = string_member(raw, "url");
  card.version = string_member(raw, "version");
  card.protocol_version = string_member(raw, "protocolVersion");
  card.preferred_transport = string_member(raw, "preferredTransport");
  card.default_input_modes = strings_member(raw, "defaultInputModes");
  card.default_output_modes = strings_member(raw, "defaultOutputModes");
  if (const json* capabilities = member(raw, "capabilities")) {
    // Capabilities, when present, must be an object; when absent all three flags stay false.
    require_object(*capabilities, "capabilities");
    card.streaming = bool_member(*capabilities, "streaming");
    card.push_notifications = bool_member(*capabilities, "pushNotifications");
    card.extended_card = bool_member(*capabilities, "extendedAgentCard");
  }
  card.supports_authenticated_extended = bool_member(raw, "supportsAuthenticatedExtendedCard");
  // Interfaces are gathered after the top-level fields they fall back on, and chosen before those
  // fields are filled in.
  decode_interfaces(raw, card);
  card.skills = skill_ids(raw);
  if (std::optional<Endpoint> chosen = choose_interface(card)) {
    // For example, a 1.0 card with no url whose first interface is {url "u", protocolBinding
    // "JSONRPC", protocolVersion "1.0"} ends with url "u", protocol_version "1.0" and
    // preferred_transport "JSONRPC".
    if (card.url.empty()) card.url = chosen->interface.url;
    if (card.protocol_version.empty()) card.protocol_version = chosen->interface.protocol_version;
    if (card.preferred_transport.empty()) card.preferred_transport = chosen->interface.protocol_binding;
  }
  card.raw = std::move(raw);
  return card;
}

}  // namespace tarnel::a2a::detail
