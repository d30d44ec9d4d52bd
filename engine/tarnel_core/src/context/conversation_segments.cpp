#include "conversation_segments.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "tarnel/context/turn_assembler.hpp"

namespace tarnel::context_detail {

namespace {

// Records read back from the head at first: the current segment of a graph
// that trims or rewrites its conversation is the latest turn or so.
constexpr std::uint64_t kFirstChunk = 8;

using Range = std::pair<std::uint64_t, std::uint64_t>;

std::vector<RuntimeHistoryRecord> read_range(const ContextStore& store, const ContextStoreFeed& feed,
                                             std::uint64_t from, std::uint64_t through) {
  return store.hydrate_records(store.snapshot_history(feed, from, through));
}

// The records from the latest opener in `first`..`head` through the head (all
// of them when none opens a segment), read back from the head in chunks
// that double, so a segment costs at most about twice its own length.
std::vector<RuntimeHistoryRecord> read_back_to_opener(const ContextStore& store, const ContextStoreFeed& feed,
                                                      std::uint64_t first, std::uint64_t head) {
  std::vector<std::vector<RuntimeHistoryRecord>> chunks;  // newest first
  std::uint64_t through = head, size = kFirstChunk;
  for (;;) {
    const std::uint64_t from = through - first + 1 > size ? through - size + 1 : first;
    auto chunk = read_range(store, feed, from, through);
    auto opener = std::find_if(chunk.rbegin(), chunk.rend(), opens_segment);
    if (opener != chunk.rend()) {
      chunk.erase(chunk.begin(), std::prev(opener.base()));
      chunks.push_back(std::move(chunk));
      break;
    }
    chunks.push_back(std::move(chunk));
    if (from == first) break;
    through = from - 1;
    size *= 2;
  }
  std::vector<RuntimeHistoryRecord> out;
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it)
    out.insert(out.end(), std::make_move_iterator(it->begin()), std::make_move_iterator(it->end()));
  return out;
}

std::optional<std::uint64_t> sequence_of(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The ranges of a v2 opener at `start`, when every one names records the
// feed holds: earlier records (from `first` on) or the segment's own, these
// in order from the opener on without repeats.
std::optional<std::vector<Range>> layout_of(const RuntimeHistoryRecord& opener, std::uint64_t first,
                                            std::uint64_t head) {
  const auto& payload = opener.source_payload();
  if (!payload || !payload->is_object() || payload->value("v", json()) != json(2)) return std::nullopt;
  const auto found = payload->find("records");
  if (found == payload->end() || !found->is_array()) return std::nullopt;
  const std::uint64_t start = opener.sequence();
  std::uint64_t next_own = start;
  std::vector<Range> ranges;
  for (const auto& item : *found) {
    if (!item.is_array() || item.size() != 2) return std::nullopt;
    const auto from = sequence_of(item[0]), through = sequence_of(item[1]);
    if (!from || !through || *from < first || *from > *through) return std::nullopt;
    const bool earlier = *through < start;
    if (!earlier && (*from != next_own || *through > head)) return std::nullopt;
    if (!earlier) next_own = *through + 1;
    ranges.emplace_back(*from, *through);
  }
  return ranges;
}

}  // namespace

bool opens_segment(const RuntimeHistoryRecord& record) {
  return record.source_media_type() && *record.source_media_type() == kConversationSegmentMediaType;
}

CurrentSegment read_current_segment(const ContextStore& store, const ContextStoreFeed& feed, std::uint64_t first,
                                    std::uint64_t head) {
  CurrentSegment out;
  if (head < first) return out;
  std::vector<RuntimeHistoryRecord> own = read_back_to_opener(store, feed, first, head);
  out.start = own.front().sequence();
  const auto layout = opens_segment(own.front()) ? layout_of(own.front(), first, head) : std::nullopt;
  if (!layout) {
    out.records = std::move(own);
    return out;
  }
  std::uint64_t own_named = 0;  // own records the layout names, in order from the opener
  for (const auto& [from, through] : *layout) {
    if (through < out.start) {
      auto earlier = read_range(store, feed, from, through);
      out.records.insert(out.records.end(), std::make_move_iterator(earlier.begin()),
                         std::make_move_iterator(earlier.end()));
      continue;
    }
    for (std::uint64_t s = from; s <= through; ++s) out.records.push_back(own[s - out.start]);
    own_named = through - out.start + 1;
  }
  out.records.insert(out.records.end(), own.begin() + static_cast<std::ptrdiff_t>(own_named), own.end());
  return out;
}

json segment_payload(std::uint64_t previous_from, std::uint64_t previous_through, std::size_t kept,
                     const std::vector<std::uint64_t>& sequences) {
  json ranges = json::array();
  for (std::size_t i = 0; i < sequences.size();) {
    std::size_t j = i + 1;
    // A range never runs from the records before the opener into its own.
    while (j < sequences.size() && sequences[j] == sequences[j - 1] + 1 && sequences[j - 1] != previous_through) ++j;
    ranges.push_back(json::array({sequences[i], sequences[j - 1]}));
    i = j;
  }
  json payload = json::object();
  payload["type"] = "tarnel.conversation_segment";
  payload["v"] = 2;
  payload["previous_from"] = previous_from;
  payload["previous_through"] = previous_through;
  payload["kept"] = kept;
  payload["records"] = std::move(ranges);
  return payload;
}

}  // namespace tarnel::context_detail
