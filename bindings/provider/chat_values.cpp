// Chat values: ToolCall, ChatMessage, ChatTool, GeneratedArtifact and the
// opaque native Tool.
#include "bindings/common/prelude.hpp"
#include "bindings/common/records.hpp"
#include "bindings/provider/provider_area.hpp"

#include "tarnel/chat/chat.hpp"
#include "tarnel/tools/tool.hpp"

namespace tarnel::pybind {

void register_chat_values(py::module_& m) {
  using tarnel::ChatMessage;
  using tarnel::ChatTool;
  using tarnel::GeneratedArtifact;
  using tarnel::ToolCall;
  using ToolCallList = tarnel::stable_vector<ToolCall>;
  // Shared default for the string keyword arguments. pybind11 converts defaults when each def
  // runs, so the local can go out of scope afterwards.
  const std::string empty;

  record_class<ToolCall> tool_call(m, "ToolCall");
  tool_call.def(py::init<>());
  // All three arguments default to empty strings. They fill the record by aggregate initialisation
  // in id, name, arguments order.
  tool_call.def(py::init([](std::string id, std::string name, std::string arguments) {
                  return std::make_shared<ToolCall>(ToolCall{std::move(id), std::move(name), std::move(arguments)});
                }),
                py::arg("id") = empty, py::arg("name") = empty, py::arg("arguments") = empty);
  def_string(tool_call, "id", &ToolCall::id);
  def_string(tool_call, "name", &ToolCall::name);
  def_string(tool_call, "arguments", &ToolCall::arguments);

  record_class<ChatMessage> message(m, "ChatMessage", "Portable graph message projection; not native replay custody.");
  message.def(py::init<>());
  // Every field can be passed by keyword and has an empty default. tool_status, the tool flags and
  // the reasoning fields are not accepted here and must be set afterwards.
  message.def(py::init([](std::string role, std::string content, const ToolCallList& tool_calls, std::string tool_call_id,
                          std::string tool_name, std::vector<std::string> image_urls) {
                auto msg = std::make_shared<ChatMessage>();
                msg->role = std::move(role);
                msg->content = std::move(content);
                // Copied rather than moved, since the parameter is a const reference to the
                // caller's list.
                msg->tool_calls = tool_calls;
                msg->tool_call_id = std::move(tool_call_id);
                msg->tool_name = std::move(tool_name);
                msg->image_urls = std::move(image_urls);
                return msg;
              }),
              py::arg("role") = empty, py::arg("content") = empty, py::arg("tool_calls") = ToolCallList(),
              py::arg("tool_call_id") = empty, py::arg("tool_name") = empty,
              py::arg("image_urls") = std::vector<std::string>());
  def_string(message, "role", &ChatMessage::role);
  def_string(message, "content", &ChatMessage::content);
  // The getter takes the shared_ptr so live_list_view can be given the owning message. The setter
  // replaces the whole list with a copy.
  message.def_property(
      "tool_calls", [](const std::shared_ptr<ChatMessage>& self) { return live_list_view(self, &ChatMessage::tool_calls); },
      [](ChatMessage& self, const ToolCallList& calls) { self.tool_calls = calls; });
  def_string(message, "tool_call_id", &ChatMessage::tool_call_id);
  def_string(message, "tool_name", &ChatMessage::tool_name);
  // The getter returns a std::vector that pybind11 converts into a new Python list. Appending to
  // it leaves the message unchanged; assign the property instead.
  message.def_property(
      "image_urls", [](const ChatMessage& self) { return self.image_urls; },
      [](ChatMessage& self, std::vector<std::string> urls) { self.image_urls = std::move(urls); });
  def_string(message, "tool_status", &ChatMessage::tool_status);
  // tool_retryable and tool_effect_uncertain are exposed as plain read-write fields, unlike the
  // string fields, which go through def_string.
  message.def_readwrite("tool_retryable", &ChatMessage::tool_retryable);
  message.def_readwrite("tool_effect_uncertain", &ChatMessage::tool_effect_uncertain);
  def_string(message, "reasoning", &ChatMessage::reasoning);
  def_json(message, "reasoning_details", &ChatMessage::reasoning_details);

  record_class<ChatTool> chat_tool(m, "ChatTool");
  chat_tool.def(py::init<>());
  // parameters defaults to an empty dict and is stored through py_to_json, so the Python object is
  // not kept.
  chat_tool.def(py::init([](std::string name, std::string description, py::object parameters) {
                  auto tool = std::make_shared<ChatTool>();
                  tool->name = std::move(name);
                  tool->description = std::move(description);
                  tool->parameters = py_to_json(parameters);
                  return tool;
                }),
                py::arg("name") = empty, py::arg("description") = empty, py::arg("parameters") = py::dict());
  def_string(chat_tool, "name", &ChatTool::name);
  def_string(chat_tool, "description", &ChatTool::description);
  def_json(chat_tool, "parameters", &ChatTool::parameters);

  record_class<GeneratedArtifact> artifact(m, "GeneratedArtifact");
  // Only a default constructor is bound, so every field, metadata included, is set after
  // construction.
  artifact.def(py::init<>());
  def_string(artifact, "kind", &GeneratedArtifact::kind);
  def_string(artifact, "mime_type", &GeneratedArtifact::mime_type);
  def_string(artifact, "base64_data", &GeneratedArtifact::base64_data);
  def_string(artifact, "url", &GeneratedArtifact::url);
  def_string(artifact, "file_id", &GeneratedArtifact::file_id);
  def_json(artifact, "metadata", &GeneratedArtifact::metadata);
}

// No constructor or methods are bound. Classes declared with tarnel::Tool as base, such as
// MCPTool, need this registration and use the same shared_ptr holder.
void register_native_tool(py::module_& m) {
  py::class_<tarnel::Tool, std::shared_ptr<tarnel::Tool>>(m, "Tool",
                                                          "Native callable tool; Python tools use the package Tool wrapper.");
}

}  // namespace tarnel::pybind
