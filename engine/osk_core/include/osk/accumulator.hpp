// Builds the outcome of one provider call from its stream events, so that a
// streamed call and a collected one end in the same records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "osk/events.hpp"

namespace osk {

struct AccumulatorLimits {
  std::uint64_t max_tool_bytes = 1048576;  // tool-call argument text
  std::uint64_t max_json_depth = 64;
};

class Accumulator {
 public:
  explicit Accumulator(AccumulatorLimits limits = {});

  // Feeds the next event, in the order the provider produced them. Throws
  // std::logic_error for a sequence no provider may produce (an unknown or
  // repeated local id, anything after Commit or Fail); the accumulator is
  // unchanged then.
  void consume(const Event& event);

  bool committed() const noexcept { return state_ == State::Committed; }
  bool failed() const noexcept { return state_ == State::Failed; }
  bool finished() const noexcept { return state_ != State::Open; }
  const std::string& commit_evidence() const noexcept { return evidence_; }

  // Everything received so far. Parts still open are closed as they stand:
  // text as far as it arrived, a tool call as an InvalidToolCall (Truncated).
  // When the reply stopped at a token limit (MaxTokens, ContextLimit), the
  // tool call it was writing last is an InvalidToolCall (Truncated) too.
  PartialCompletion partial() const;

  // After Commit: the completion. After Fail: the failure with the partial
  // output. Before either (the stream was cut): a Truncated failure.
  SharedOutcome outcome(const AttemptEvidence& attempt) const;

  // A failure carrying `error` and everything received so far, for a call
  // that ended for a reason the stream itself does not report (cancel,
  // deadline, transport).
  Failure cut(Error error) const;

 private:
  enum class State { Open, Committed, Failed };

  struct PartSlot {
    std::uint32_t local = 0;
    std::size_t message = 0;  // index into messages_
    PartKind kind = PartKind::Text;
    PartHeader header;
    std::uint64_t order = 0;
    std::string content;
    std::optional<std::string> signature;
    json::SharedDocument seal_metadata;
    std::optional<Part> sealed;
  };
  struct MessageSlot {
    std::uint32_t local = 0;
    Message message;
    std::shared_ptr<const NativeContext> context;
    bool sealed = false;
  };

  PartSlot* find_part(std::uint32_t local);
  Part seal_part(const PartSlot& slot) const;
  Part sealed_part(const PartSlot& slot) const;
  Part open_part(const PartSlot& slot) const;
  std::vector<Message> build_messages() const;

  AccumulatorLimits limits_;
  State state_ = State::Open;
  std::string evidence_;
  std::vector<MessageSlot> messages_;
  std::vector<PartSlot> parts_;
  // The part the reply was writing last: the one that last received
  // content, or a tool call that began after it.
  std::optional<std::uint32_t> last_output_;
  std::optional<StopReason> stop_;
  Usage usage_;
  json::SharedDocument envelope_;
  std::vector<RawWire> raw_events_;
  std::optional<Error> error_;
};

}  // namespace osk
