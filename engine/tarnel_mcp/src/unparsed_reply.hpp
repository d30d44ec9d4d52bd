// The id of a stdio line that is not valid JSON, so that a reply the parser
// refuses (invalid UTF-8, nested too deep, cut short) fails the call it
// answers instead of leaving it to its timeout. Internal to tarnel_mcp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnel::mcp::detail {

// The integer `id` member of `line` when it reads as a top-level object that
// names an id and no `method` (an answer, not a request of the server). A
// single pass over the bytes without building values, so any nesting depth
// costs no stack.
std::optional<std::int64_t> unparsed_reply_id(std::string_view line) noexcept;

}  // namespace tarnel::mcp::detail
