/*
 * Supplies tool base defaults and a process-wide, atomically swapped hook that turns a thrown
 * exception into message text.
 */
#include "tarnel/tools/tool.hpp"

#include <atomic>

#include "tarnel/support/interruptible_wait.hpp"

namespace tarnel {

namespace {
std::atomic<ToolErrorDescriber> g_describer{nullptr};
}

Tool::~Tool() = default;

std::string Tool::origin() const { return "a native tool"; }

asio::awaitable<std::string> Tool::execute_async(json arguments) { co_return execute(arguments); }

ContextualAsyncTool::~ContextualAsyncTool() = default;

void set_tool_error_describer(ToolErrorDescriber describer) noexcept { g_describer.store(describer); }

std::string describe_tool_error(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const support::HostInterrupt& interrupt) {
    // A host interrupt is described by the exception it raised, recursing through any nested
    // interrupts.
    return describe_tool_error(interrupt.raised());
  } catch (...) {
  }
  // If the describer throws or returns nothing, the exception's own what() is used, or "unknown
  // error" for non-standard exceptions.
  if (auto describer = g_describer.load()) {
    try {
      if (auto text = describer(error)) return std::move(*text);
    } catch (...) {
    }
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace tarnel
