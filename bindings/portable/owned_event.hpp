// Owned copies of stream events. The engine lends delta bytes and seal
// snapshots only for the duration of a sink call; these copies own them, so an
// event handed to Python stays valid after the call returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "osk/events.hpp"
#include "tarnel/provider/observed_call.hpp"

namespace tarnel::pybind {

// A part delta whose borrowed bytes are owned.
struct OwnedDelta {
  osk::LocalId part;
  osk::PartKind kind = osk::PartKind::Text;
  std::string bytes;
  osk::DeltaChannel channel = osk::DeltaChannel::Content;
};

// A part seal whose borrowed snapshot is owned (absent stays absent).
struct OwnedSeal {
  osk::LocalId part;
  std::optional<std::string> snapshot;
  osk::json::SharedDocument wire_metadata;
};

// An event that may outlive the sink call that lent it. A distinct type, not
// an alias, so that it binds as one class instead of as its alternatives.
struct OwnedEvent
    : std::variant<osk::Begin, osk::MessageBegin, osk::PartBegin, OwnedDelta, OwnedSeal, osk::MessageSeal,
                   osk::UsageUpdate, osk::Stop, osk::Commit, osk::Fail, osk::RawWire, osk::ResponseEnvelope> {
  using variant::variant;
  const variant& alternatives() const noexcept { return *this; }
  // The model call of a graph run the event belongs to; null for events of
  // a call made outside a run's model nodes.
  std::shared_ptr<const ObservedCall> call;
};

inline OwnedDelta own(const osk::PartDelta& d) { return {d.part, d.kind, std::string(d.bytes), d.channel}; }
inline OwnedSeal own(const osk::PartSeal& s) {
  std::optional<std::string> snapshot;
  if (s.snapshot) snapshot.emplace(*s.snapshot);
  return {s.part, std::move(snapshot), s.wire_metadata};
}
template <class T>
const T& own(const T& same) {
  return same;
}

inline OwnedEvent owned_event(const osk::Event& event) {
  return std::visit([](const auto& alt) { return OwnedEvent(std::in_place_type<std::decay_t<decltype(own(alt))>>, own(alt)); },
                    event);
}

// The engine form of an owned event; delta bytes and seal snapshots are views
// into `owned`, valid while it lives unchanged.
inline osk::PartDelta lend(const OwnedDelta& d) { return {d.part, d.kind, d.bytes, d.channel}; }
inline osk::PartSeal lend(const OwnedSeal& s) {
  std::optional<std::string_view> snapshot;
  if (s.snapshot) snapshot.emplace(*s.snapshot);
  return {s.part, snapshot, s.wire_metadata};
}
template <class T>
const T& lend(const T& same) {
  return same;
}

inline osk::Event event_view(const OwnedEvent& owned) {
  return std::visit(
      [](const auto& alt) { return osk::Event(std::in_place_type<std::decay_t<decltype(lend(alt))>>, lend(alt)); },
      owned.alternatives());
}

}  // namespace tarnel::pybind
