// Stream events of one provider call, in the order a provider produces them:
//   Begin, MessageBegin, (PartBegin, PartDelta*, PartSeal)*, MessageSeal, ...,
//   UsageUpdate*, Stop, ResponseEnvelope, then Commit or Fail.
// RawWire may appear anywhere. Delta bytes and seal snapshots are lent only
// for the duration of the sink call; everything else is owned or shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "osk/model.hpp"

namespace osk {

// Stream-local number of a message or a part.
struct LocalId {
  std::uint32_t value = 0;
};

struct PartHeader {
  std::string wire_id;
  std::string name;
  ToolCallKind tool_kind = ToolCallKind::ClientExecuted;
  std::string wire_type;
  json::SharedDocument wire_metadata;
};

struct Begin {
  std::string generation;
};

struct MessageBegin {
  LocalId message;
  std::optional<std::string> vendor_id;
  Role role = Role::Assistant;
  std::shared_ptr<const NativeContext> native_context;
};

struct PartBegin {
  LocalId message;
  LocalId part;
  PartKind kind = PartKind::Text;
  PartHeader header;
  std::uint64_t order = 0;  // monotonic within a response
};

struct PartDelta {
  LocalId part;
  PartKind kind = PartKind::Text;
  std::string_view bytes;  // borrowed
  DeltaChannel channel = DeltaChannel::Content;
};

struct PartSeal {
  LocalId part;
  std::optional<std::string_view> snapshot;  // borrowed; the part's full text
  json::SharedDocument wire_metadata;
};

struct MessageSeal {
  LocalId message;
  json::SharedDocument wire_output;
};

struct UsageUpdate {
  Usage snapshot;
};

struct Stop {
  StopReason reason;
};

struct Commit {
  std::string evidence;
};

struct Fail {
  Error error;
};

struct ResponseEnvelope {
  json::SharedDocument payload;
};

// A class rather than an alias so that it can be declared ahead.
struct Event : std::variant<Begin, MessageBegin, PartBegin, PartDelta, PartSeal, MessageSeal, UsageUpdate, Stop, Commit,
                            Fail, RawWire, ResponseEnvelope> {
  using variant::variant;
};

// "Begin", "MessageBegin", ... by alternative index.
std::string_view event_kind_name(std::size_t index) noexcept;
inline std::string_view event_kind_name(const Event& event) noexcept { return event_kind_name(event.index()); }

// Receives every event of a call, on whichever thread produces it. May be
// empty. A sink that throws aborts the call.
using EventSink = std::function<void(const Event&)>;

}  // namespace osk
