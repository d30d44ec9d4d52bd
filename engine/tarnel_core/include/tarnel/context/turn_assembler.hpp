// Turn assembly: from a context store and an epoch, the messages a provider
// request must carry (the epoch's history and its live tail, the request's
// new messages and the epoch's artifacts), fitted to a token limit, prepared
// by the provider and described by an assembly receipt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/context/context_store.hpp"
#include "tarnel/context/epoch.hpp"
#include "tarnel/context/receipts.hpp"
#include "tarnel/provider/provider.hpp"

namespace tarnel {

// The media type of a history record that opens a new segment of a
// conversation's feed: the conversation sent from there on does not continue
// the records before it. Its source payload says where it diverged.
inline constexpr const char* kConversationSegmentMediaType = "application/vnd.tarnel.conversation-segment+json";

struct RuntimeContextRequirements {
  std::vector<std::string> required_artifact_ids;
  std::vector<std::string> required_skill_artifact_ids;
};

struct RuntimeTurn {
  PreparedProviderRequest prepared;
  ContextAssemblyReceipt receipt;
  // The request's messages the feed did not hold, in request order, and the
  // feed's head they were judged against: whoever appends them to the feed
  // expects that head.
  std::vector<osk::Message> new_messages;
  ContextStoreHead head;
  // Set when the request's conversation does not continue the feed's current
  // segment: the source payload of the record that opens the next one.
  std::optional<json> segment;
};

class RuntimeTurnAssembler {
 public:
  // The store is referred to, not owned: it must outlive the assembler.
  // `max_input_tokens` 0 means no limit.
  explicit RuntimeTurnAssembler(const ContextStore& store,
                                std::vector<std::string> static_required_skill_artifact_ids = {},
                                std::uint64_t max_input_tokens = 0);
  RuntimeTurnAssembler(const ContextStore& store, std::uint64_t max_input_tokens,
                       RuntimeContextRequirements requirements);

  // A window digest that does not match the store, a missing or misfiled
  // artifact is std::invalid_argument; a mandatory part over the limit is
  // ContextBudgetBlocked.
  RuntimeTurn assemble(Provider& provider, std::string owner_id, const ContextEpoch& epoch,
                       ProviderRequest request) const;
  // The same over the history of `feed` instead of the epoch's own feed (a
  // conversation's feed under a shared epoch); the epoch's window, when it
  // has one, is checked against `feed`.
  RuntimeTurn assemble(Provider& provider, const ContextStoreFeed& feed, const ContextEpoch& epoch,
                       ProviderRequest request) const;
  // The turn of a conversation the request holds whole (a graph thread's):
  // the feed records it and never adds to what is sent. The feed's current
  // segment is read back from the head. When the request continues it, the
  // segment is the turn's history and the rest is new; otherwise (a trimmed
  // or rewritten conversation, an older checkpoint, a reply recorded after
  // the last checkpoint) the messages the segment holds go out as its
  // records, the others are new, and `segment` describes the next segment,
  // which refers to the records it keeps. The budget treats both alike: it
  // may drop whatever precedes the latest user message but instructions.
  // Same checks and failures as assemble().
  RuntimeTurn assemble_conversation(Provider& provider, const ContextStoreFeed& feed, const ContextEpoch& epoch,
                                    ProviderRequest request) const;
  // What assemble() would take as the turn's new messages: those after the
  // feed's messages when they prefix `sent`, else those with an id the feed
  // does not hold. A request message matches a feed record when both have
  // the same role, the same id (when both have one) and the same
  // conversation content, whether the caller hands the stored message back
  // whole or in the chat form a graph keeps. Same window checks and failures
  // as assemble().
  std::vector<osk::Message> new_messages(std::string owner_id, const ContextEpoch& epoch,
                                         const std::vector<osk::Message>& sent) const;
  std::vector<osk::Message> new_messages(const ContextStoreFeed& feed, const ContextEpoch& epoch,
                                         const std::vector<osk::Message>& sent) const;

  // The encoded body's bytes: an upper bound of any tokenizer's count.
  static std::uint64_t estimate_input_tokens(const PreparedProviderRequest& prepared);
  // "sha256:<hex>" of canonical {"family","model","body"}, the body without
  // "stream" and "stream_options", so Collect and Stream agree.
  static std::string normalized_request_digest(const PreparedProviderRequest& prepared);

 private:
  struct History {
    std::vector<RuntimeHistoryRecord> records;  // sequence `first` through the head
    ContextStoreHead head;
    std::uint64_t first = 1;
  };
  // One message of the turn before the budget: the feed's record of it
  // (`sequence`) or, when the feed does not hold it, the request's.
  struct Planned {
    osk::Message message;
    std::optional<std::uint64_t> sequence;
  };
  struct Plan {
    std::vector<Planned> messages;   // the turn's conversation, in order
    std::vector<osk::Message> fresh;  // the messages the feed records for it
    ContextStoreHead head;
    // The receipt's window starts here at the earliest: a segment's opener
    // names the earlier records it carries.
    std::uint64_t window_floor = 1;
    // The request holds its whole conversation: what the budget may drop
    // does not depend on what the feed holds.
    bool whole_conversation = false;
    std::optional<json> segment;
  };
  // The epoch's first sequence, after checking its window against `feed`.
  std::uint64_t checked_first(const ContextStoreFeed& feed, const ContextEpoch& epoch) const;
  History load_history(const ContextStoreFeed& feed, const ContextEpoch& epoch) const;
  RuntimeTurn assemble_turn(Provider& provider, const ContextStoreFeed& feed, const ContextEpoch& epoch,
                            ProviderRequest request, Plan plan) const;

  const ContextStore& store_;
  std::uint64_t max_input_tokens_;
  RuntimeContextRequirements requirements_;
};

}  // namespace tarnel
