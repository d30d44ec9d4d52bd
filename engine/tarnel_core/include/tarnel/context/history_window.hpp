// The digest that names one window of a history feed: epochs record it,
// context stores compute it when they snapshot a feed, and the assembler
// checks it before it trusts the window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel {

// "sha256:<hex>" of the canonical text of
// {"type":"tarnel.history_window","v":1,"owner_id","feed_id","from","through","record_ids"}
// with the record ids in sequence order. The empty window is (0, 0) with no
// record ids. Throws std::invalid_argument for text that is not UTF-8.
std::string history_window_digest(std::string_view owner_id, std::string_view feed_id, std::uint64_t from,
                                  std::uint64_t through, const std::vector<std::string>& record_ids);

}  // namespace tarnel
