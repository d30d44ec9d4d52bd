// The segments of a graph thread's feed. A segment is one conversation the
// graph sent; it starts at a record whose media type is
// kConversationSegmentMediaType (or at the feed's first record) and runs
// through the head. Its opener's payload says which messages it holds:
//
//   v1: {"type":"tarnel.conversation_segment","v":1,"previous_from",
//        "previous_through","kept"}: the segment's own records, in order.
//   v2: the same fields plus "records": [[from, through], ...], the
//        sequences of the conversation's messages as it opened, in order.
//        A range before the opener refers to records of earlier segments;
//        a range from the opener on names the segment's own records. The
//        segment's records after the last own one named (the reply, later
//        turns) follow.
//
// A turn finds its segment by reading back from the head, a chunk at a
// time, to the latest opener: it reads the current segment and the records
// it refers to, never the dead segments between them.
#pragma once

#include <cstdint>
#include <vector>

#include "tarnel/context/context_store.hpp"
#include "tarnel/json.hpp"

namespace tarnel::context_detail {

bool opens_segment(const RuntimeHistoryRecord& record);

struct CurrentSegment {
  std::uint64_t start = 0;                    // the segment's first record; 0 for an empty feed
  std::vector<RuntimeHistoryRecord> records;  // its conversation, in order
};

// The current segment of `feed` among the records `first` through `head`.
// An opener whose payload this version cannot read as v2 (v1, malformed,
// naming records outside the feed) holds its own records only.
CurrentSegment read_current_segment(const ContextStore& store, const ContextStoreFeed& feed, std::uint64_t first,
                                    std::uint64_t head);

// The v2 payload of the record opening the next segment, after the segment
// `previous_from`..`previous_through` whose first `kept` messages the new
// conversation begins with; `sequences` are its messages' records in order.
json segment_payload(std::uint64_t previous_from, std::uint64_t previous_through, std::size_t kept,
                     const std::vector<std::uint64_t>& sequences);

}  // namespace tarnel::context_detail
