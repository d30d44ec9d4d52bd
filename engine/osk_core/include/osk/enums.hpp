// Closed vocabularies of the portable provider model. The numbers are part of
// the interface (bindings, archives and policies store them): append only.
#pragma once

#include <cstdint>

namespace osk {

enum class Role : std::int32_t { System = 0, Developer = 1, User = 2, Assistant = 3, Tool = 4 };

enum class ToolCallKind : std::int32_t { ClientExecuted = 0, ServerExecuted = 1, ApprovalRequest = 2 };

enum class InvalidReason : std::int32_t {
  Truncated = 0,
  NotJson = 1,
  DuplicateKey = 2,
  DepthExceeded = 3,
  Empty = 4,
  Other = 5,
};

enum class Evidence : std::int32_t { Reported = 0, Derived = 1 };

enum class UsageStage : std::int32_t { Missing = 0, Partial = 1, Final = 2 };

enum class UsageQuality : std::int32_t { Consistent = 0, Inconsistent = 1 };

enum class StopKind : std::int32_t {
  EndTurn = 0,
  ToolUse = 1,
  MaxTokens = 2,
  StopSequence = 3,
  ContentFilter = 4,
  Refusal = 5,
  PauseTurn = 6,
  ContextLimit = 7,
  MalformedCall = 8,
  Unknown = 9,
};

enum class ErrorKind : std::int32_t {
  InvalidConfig = 0,
  InvalidRequest = 1,
  Unsupported = 2,
  Transport = 3,
  ProtocolCorrupt = 4,
  Truncated = 5,
  RemoteFailure = 6,
  Cancelled = 7,
  DeadlineExceeded = 8,
  ResourceLimit = 9,
  Misuse = 10,
  ReplayIneligible = 11,
  Authentication = 12,
  Permission = 13,
  NotFound = 14,
  RateLimited = 15,
  QuotaExhausted = 16,
  LimitUnknown = 17,
  Overloaded = 18,
};

enum class RetryClass : std::int32_t { Never = 0, Transient = 1, AfterReset = 2, Unknown = 3 };

enum class RetrySafety : std::int32_t {
  NotSent = 0,
  PossiblyAccepted = 1,
  RejectedBeforeOutput = 2,
  OutputObserved = 3,
};

enum class ImageDetail : std::int32_t { Auto = 0, Low = 1, High = 2, Original = 3 };

// Kinds of streamed parts. Not the index of the Part variant: invalid tool
// calls, tool results and images are never streamed.
enum class PartKind : std::int32_t {
  Text = 0,
  Refusal = 1,
  ToolCall = 2,
  Thinking = 3,
  RedactedThinking = 4,
  ServerToolResult = 5,
  Reasoning = 6,
  Opaque = 7,
  Thought = 8,
};

enum class DeltaChannel : std::int32_t { Content = 0, Signature = 1 };

// Names of the values above, as the policy documents and diagnostics spell
// them. Unknown numbers give "".
const char* to_string(StopKind kind) noexcept;
const char* to_string(ErrorKind kind) noexcept;

}  // namespace osk
