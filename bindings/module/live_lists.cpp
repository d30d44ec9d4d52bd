/*
 * Registers the live list types for chat messages, chat tools, tool calls, channel writes and
 * sends, each through bind_live_list. module.cpp calls this before any area's init, so every area
 * can return these list types.
 */
#include "bindings/common/prelude.hpp"

#include "tarnel/chat/chat.hpp"
#include "tarnel/values/node_result.hpp"

namespace tarnel::pybind {

void register_live_lists(py::module_& m) {
  bind_live_list<tarnel::ChatMessage>(m, "ChatMessageList", "Live mutable vector of portable graph ChatMessage values.");
  bind_live_list<tarnel::ChatTool>(m, "ChatToolList", "List of ChatTool. Same live-mutation semantics as ChatMessageList.");
  bind_live_list<tarnel::ToolCall>(m, "ToolCallList", "List of ToolCall. Same live-mutation semantics as ChatMessageList.");
  bind_live_list<tarnel::graph::ChannelWrite>(m, "ChannelWriteList",
                                              "List of ChannelWrite. Same live-mutation semantics as ChatMessageList.");
  bind_live_list<tarnel::graph::Send>(m, "SendList", "List of Send. Same live-mutation semantics as ChatMessageList.");
}

}  // namespace tarnel::pybind
