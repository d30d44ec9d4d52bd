/*
 * The default async execution runs the synchronous execute() and returns its text.
 */
#include "tarnel/tool.hpp"

namespace tarnel {

Tool::~Tool() = default;

asio::awaitable<std::string> Tool::execute_async(json arguments) { co_return execute(arguments); }

}  // namespace tarnel
