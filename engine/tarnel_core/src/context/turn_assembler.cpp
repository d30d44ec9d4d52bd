#include "tarnel/context/turn_assembler.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "conversation_segments.hpp"
#include "record_form.hpp"
#include "tarnel/context/errors.hpp"
#include "tarnel/context/message_codec.hpp"
#include "tarnel/provider/message_conversion.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel {

namespace {

// One message of the turn and whether the limit may drop it.
struct Piece {
  osk::Message message;
  std::optional<std::uint64_t> sequence;  // the feed record it goes out as
  bool mandatory = false;
  bool droppable = false;
};

// The chat form a graph keeps of a message and reads back, less what it
// never sends again: its reasoning is text alone there, which no request
// carries, and a refusal is content.
json replayed_chat(const osk::Message& message) {
  ChatMessage chat = stored_chat_message(message);
  chat.reasoning.clear();
  chat.reasoning_details = json::array();
  return to_json(chat);
}

// Whether `sent` is the feed's `stored` message: same role, same id when
// both carry one, and the same parts or, failing that, the same chat form.
// A graph hands a stored reply back in its chat form after a tool round or
// a resume (no reasoning, signatures, wire metadata or id, a refusal as
// text), and it is still the same turn of the conversation.
bool same_message(const osk::Message& stored, const osk::Message& sent) {
  if (stored.role != sent.role) return false;
  if (!stored.id.empty() && !sent.id.empty() && stored.id != sent.id) return false;
  json a = portable_message_to_json(stored), b = portable_message_to_json(sent);
  if (a["parts"] == b["parts"]) return true;
  return replayed_chat(stored) == replayed_chat(sent);
}

// How many leading messages of `sent` are the feed's leading records.
std::size_t shared_prefix(const std::vector<RuntimeHistoryRecord>& feed, const std::vector<osk::Message>& sent) {
  std::size_t n = 0;
  while (n < feed.size() && n < sent.size() && same_message(feed[n].message(), sent[n])) ++n;
  return n;
}

std::vector<osk::Message> messages_after(const std::vector<osk::Message>& sent, std::size_t n) {
  return {sent.begin() + static_cast<std::ptrdiff_t>(n), sent.end()};
}

// The request's messages the feed does not hold yet: the rest after the
// feed's messages when they prefix the request, else those whose id is new.
std::vector<osk::Message> fresh_messages(const std::vector<RuntimeHistoryRecord>& feed,
                                         const std::vector<osk::Message>& sent) {
  if (shared_prefix(feed, sent) == feed.size()) return messages_after(sent, feed.size());
  std::set<std::string> held;
  for (const auto& record : feed) {
    held.insert(record.message_id());
    held.insert(record.message().id);
  }
  std::vector<osk::Message> out;
  for (const auto& message : sent)
    if (message.id.empty() || !held.count(message.id)) out.push_back(message);
  return out;
}

std::string chat_key(const osk::Message& message) { return replayed_chat(message).dump(); }

// The segment's record each request message is, when it holds one: each
// record stands for one message at most, wherever the message now stands.
std::vector<const RuntimeHistoryRecord*> held_records(const std::vector<RuntimeHistoryRecord>& records,
                                                      const std::vector<osk::Message>& sent) {
  std::unordered_map<std::string, std::vector<std::size_t>> by_chat;
  for (std::size_t i = 0; i < records.size(); ++i) by_chat[chat_key(records[i].message())].push_back(i);
  std::vector<bool> used(records.size(), false);
  std::vector<const RuntimeHistoryRecord*> out(sent.size(), nullptr);
  for (std::size_t k = 0; k < sent.size(); ++k) {
    auto found = by_chat.find(chat_key(sent[k]));
    if (found == by_chat.end()) continue;
    for (std::size_t i : found->second)
      if (!used[i] && same_message(records[i].message(), sent[k])) {
        used[i] = true;
        out[k] = &records[i];
        break;
      }
  }
  return out;
}

const char* kind_name(ContextArtifactKind kind) {
  switch (kind) {
    case ContextArtifactKind::RawHistory: return "RawHistory";
    case ContextArtifactKind::DerivedContext: return "DerivedContext";
    case ContextArtifactKind::RequiredSkill: return "RequiredSkill";
    case ContextArtifactKind::HookOutput: return "HookOutput";
    case ContextArtifactKind::HardConstraint: return "HardConstraint";
  }
  return "DerivedContext";
}

osk::Message artifact_message(const ContextArtifact& artifact) {
  const bool instruction =
      artifact.kind() == ContextArtifactKind::HardConstraint || artifact.kind() == ContextArtifactKind::RequiredSkill;
  json content = artifact.content();
  std::string text = "[context " + std::string(kind_name(artifact.kind())) + " " + artifact.id() + "]\n" +
                     (content.is_string() ? content.get<std::string>() : support::dump_canonical(content));
  osk::Message message;
  message.role = instruction ? osk::Role::Developer : osk::Role::User;
  message.parts.push_back(osk::Text{std::move(text)});
  return message;
}

// History from untrusted sources never speaks with instruction authority.
osk::Message history_message(const RuntimeHistoryRecord& record) {
  osk::Message message = record.message();
  const bool instruction = message.role == osk::Role::System || message.role == osk::Role::Developer;
  if (instruction && record.trust() == RuntimeTrustClass::UntrustedInput) message.role = osk::Role::User;
  return message;
}

bool is_instruction(const osk::Message& message) {
  return message.role == osk::Role::System || message.role == osk::Role::Developer;
}

// The epoch's artifacts, checked against the requirements, in placement
// order: highest priority first, then by kind and id.
std::vector<ContextArtifact> epoch_artifacts(const ContextStore& store, const std::string& owner_id,
                                             const ContextEpoch& epoch, const std::set<std::string>& required,
                                             const std::set<std::string>& skills) {
  const auto& in_epoch = epoch.artifact_ids();
  std::vector<ContextArtifact> artifacts;
  for (const auto& id : in_epoch) {
    auto found = store.get_artifact(owner_id, id);
    if (!found) throw std::invalid_argument("turn assembly: epoch artifact " + id + " is not in the store");
    artifacts.push_back(std::move(*found));
  }
  for (const auto& id : required)
    if (std::find(in_epoch.begin(), in_epoch.end(), id) == in_epoch.end())
      throw std::invalid_argument("turn assembly: required artifact " + id + " is not in the epoch");
  for (const auto& id : skills) {
    auto it = std::find_if(artifacts.begin(), artifacts.end(), [&](const auto& a) { return a.id() == id; });
    if (it == artifacts.end() || it->kind() != ContextArtifactKind::RequiredSkill)
      throw std::invalid_argument("turn assembly: required skill " + id + " is not a RequiredSkill of the epoch");
  }
  std::sort(artifacts.begin(), artifacts.end(), [](const auto& a, const auto& b) {
    if (a.priority() != b.priority()) return a.priority() > b.priority();
    if (a.kind() != b.kind()) return a.kind() < b.kind();
    return a.id() < b.id();
  });
  return artifacts;
}

// The turn's messages in order. `latest_user` becomes the index of the
// latest user message (the size when there is none); from there on every
// message is mandatory, and so are instructions the request brings (every
// one when it holds its whole conversation). The limit may drop the rest of
// what the feed holds, or of the whole conversation before its latest user
// message.
std::vector<Piece> pieces_of(std::vector<osk::Message> messages, const std::vector<std::optional<std::uint64_t>>& held,
                             bool whole_conversation, std::size_t& latest_user) {
  std::vector<Piece> pieces;
  latest_user = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;)
    if (messages[i].role == osk::Role::User) {
      latest_user = i;
      break;
    }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const bool from_request = whole_conversation || !held[i];
    Piece piece{std::move(messages[i]), held[i]};
    piece.mandatory = i >= latest_user || (from_request && is_instruction(piece.message));
    piece.droppable = !piece.mandatory && (whole_conversation || held[i]);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace

RuntimeTurnAssembler::RuntimeTurnAssembler(const ContextStore& store,
                                           std::vector<std::string> static_required_skill_artifact_ids,
                                           std::uint64_t max_input_tokens)
    : store_(store), max_input_tokens_(max_input_tokens) {
  requirements_.required_skill_artifact_ids = std::move(static_required_skill_artifact_ids);
}

RuntimeTurnAssembler::RuntimeTurnAssembler(const ContextStore& store, std::uint64_t max_input_tokens,
                                           RuntimeContextRequirements requirements)
    : store_(store), max_input_tokens_(max_input_tokens), requirements_(std::move(requirements)) {}

std::uint64_t RuntimeTurnAssembler::estimate_input_tokens(const PreparedProviderRequest& prepared) {
  return prepared.encoded_body().size();
}

std::string RuntimeTurnAssembler::normalized_request_digest(const PreparedProviderRequest& prepared) {
  json body = prepared.encoded_body().empty() ? json::object() : support::parse_json(prepared.encoded_body());
  if (body.is_object()) {
    body.erase("stream");
    body.erase("stream_options");
  }
  json whole = json::object();
  whole["body"] = std::move(body);
  whole["family"] = std::string(prepared.family());
  whole["model"] = std::string(prepared.model());
  return context_detail::digest_of(support::dump_canonical(whole));
}

std::uint64_t RuntimeTurnAssembler::checked_first(const ContextStoreFeed& feed, const ContextEpoch& epoch) const {
  // The epoch's window must be what the store holds; the live tail after it
  // is included too.
  const std::uint64_t epoch_from = epoch.raw_from_sequence(), epoch_through = epoch.raw_through_sequence();
  if (epoch_from != 0 || !epoch.raw_window_digest().empty()) {
    auto window = store_.snapshot_history(feed, epoch_from, epoch_through);
    if (window.digest != epoch.raw_window_digest())
      throw std::invalid_argument("turn assembly: the epoch's history window does not match the store");
  }
  return std::max<std::uint64_t>(epoch_from, 1);
}

RuntimeTurnAssembler::History RuntimeTurnAssembler::load_history(const ContextStoreFeed& feed,
                                                                  const ContextEpoch& epoch) const {
  History out;
  out.first = checked_first(feed, epoch);
  out.head = store_.history_head(feed);
  if (out.head.sequence >= out.first)
    out.records = store_.hydrate_records(store_.snapshot_history(feed, out.first, out.head.sequence));
  return out;
}

std::vector<osk::Message> RuntimeTurnAssembler::new_messages(std::string owner_id, const ContextEpoch& epoch,
                                                             const std::vector<osk::Message>& sent) const {
  return new_messages(ContextStoreFeed{std::move(owner_id), epoch.feed_id()}, epoch, sent);
}

std::vector<osk::Message> RuntimeTurnAssembler::new_messages(const ContextStoreFeed& feed, const ContextEpoch& epoch,
                                                             const std::vector<osk::Message>& sent) const {
  return fresh_messages(load_history(feed, epoch).records, sent);
}

RuntimeTurn RuntimeTurnAssembler::assemble(Provider& provider, std::string owner_id, const ContextEpoch& epoch,
                                           ProviderRequest request) const {
  return assemble(provider, ContextStoreFeed{std::move(owner_id), epoch.feed_id()}, epoch, std::move(request));
}

RuntimeTurn RuntimeTurnAssembler::assemble(Provider& provider, const ContextStoreFeed& feed, const ContextEpoch& epoch,
                                           ProviderRequest request) const {
  // (1) The epoch's window and its live tail.
  History loaded = load_history(feed, epoch);
  // (2) Request messages already in the feed are not sent twice.
  Plan plan;
  plan.fresh = fresh_messages(loaded.records, provider_request_messages(request));
  for (const auto& record : loaded.records) plan.messages.push_back({history_message(record), record.sequence()});
  for (const auto& message : plan.fresh) plan.messages.push_back({message, std::nullopt});
  plan.head = std::move(loaded.head);
  plan.window_floor = loaded.first;
  return assemble_turn(provider, feed, epoch, std::move(request), std::move(plan));
}

RuntimeTurn RuntimeTurnAssembler::assemble_conversation(Provider& provider, const ContextStoreFeed& feed,
                                                        const ContextEpoch& epoch, ProviderRequest request) const {
  const std::uint64_t first = checked_first(feed, epoch);
  Plan plan;
  plan.head = store_.history_head(feed);
  plan.whole_conversation = true;
  const auto segment = context_detail::read_current_segment(store_, feed, first, plan.head.sequence);
  plan.window_floor = segment.start;
  const std::vector<osk::Message> sent = provider_request_messages(request);
  const std::size_t kept = shared_prefix(segment.records, sent);
  const bool extends = kept == segment.records.size();
  std::vector<const RuntimeHistoryRecord*> held(sent.size(), nullptr);
  if (extends) {
    for (std::size_t i = 0; i < kept; ++i) held[i] = &segment.records[i];
  } else {
    held = held_records(segment.records, sent);
  }
  // A message the segment holds goes out as its record; the others are new,
  // appended from the head on in request order.
  std::vector<std::uint64_t> sequences;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (held[i]) {
      plan.messages.push_back({history_message(*held[i]), held[i]->sequence()});
    } else {
      plan.messages.push_back({sent[i], std::nullopt});
      plan.fresh.push_back(sent[i]);
    }
    sequences.push_back(held[i] ? held[i]->sequence() : plan.head.sequence + plan.fresh.size());
  }
  if (!extends) plan.segment = context_detail::segment_payload(segment.start, plan.head.sequence, kept, sequences);
  return assemble_turn(provider, feed, epoch, std::move(request), std::move(plan));
}

RuntimeTurn RuntimeTurnAssembler::assemble_turn(Provider& provider, const ContextStoreFeed& feed,
                                                const ContextEpoch& epoch, ProviderRequest request, Plan plan) const {
  // (3) Artifacts of the epoch, checked against the requirements.
  std::set<std::string> required(requirements_.required_artifact_ids.begin(),
                                 requirements_.required_artifact_ids.end());
  std::set<std::string> skills(requirements_.required_skill_artifact_ids.begin(),
                               requirements_.required_skill_artifact_ids.end());
  std::vector<ContextArtifact> artifacts = epoch_artifacts(store_, feed.owner_id, epoch, required, skills);
  auto artifact_required = [&](const ContextArtifact& a) {
    return a.required() || required.count(a.id()) || skills.count(a.id()) ||
           a.kind() == ContextArtifactKind::HardConstraint || a.kind() == ContextArtifactKind::RequiredSkill;
  };

  // (4) The turn in order, artifacts placed around the latest user message.
  std::size_t latest_user = 0;
  std::vector<osk::Message> messages;
  std::vector<std::optional<std::uint64_t>> held;
  for (auto& planned : plan.messages) {
    messages.push_back(std::move(planned.message));
    held.push_back(planned.sequence);
  }
  std::vector<Piece> conversation = pieces_of(std::move(messages), held, plan.whole_conversation, latest_user);
  std::vector<std::size_t> droppable;  // oldest first
  for (std::size_t i = 0; i < conversation.size(); ++i)
    if (conversation[i].droppable) droppable.push_back(i);
  std::vector<bool> dropped(conversation.size(), false);

  std::vector<bool> kept_artifact(artifacts.size(), true);
  auto build = [&](bool mandatory_only) {
    std::vector<osk::Message> before, after;
    for (std::size_t i = 0; i < artifacts.size(); ++i) {
      const bool must = artifact_required(artifacts[i]);
      if (mandatory_only ? !must : !kept_artifact[i]) continue;
      (artifacts[i].placement() == ContextPlacement::BeforeLatestUser ? before : after)
          .push_back(artifact_message(artifacts[i]));
    }
    std::vector<osk::Message> out;
    for (std::size_t i = 0; i < conversation.size(); ++i) {
      if (i == latest_user) out.insert(out.end(), before.begin(), before.end());
      if (mandatory_only ? conversation[i].mandatory : !dropped[i]) out.push_back(conversation[i].message);
      if (i == latest_user) out.insert(out.end(), after.begin(), after.end());
    }
    if (latest_user == conversation.size()) {
      out.insert(out.end(), before.begin(), before.end());
      out.insert(out.end(), after.begin(), after.end());
    }
    ProviderRequest attempt = request;
    set_provider_request_messages(attempt, std::move(out));
    return provider.prepare(std::move(attempt));
  };

  // (5) Fit the limit: mandatory input must fit; then the oldest droppable
  // messages go first, then optional artifacts from the lowest priority.
  const std::uint64_t mandatory = estimate_input_tokens(build(true));
  if (max_input_tokens_ != 0 && mandatory > max_input_tokens_)
    throw ContextBudgetBlocked("context budget blocked: mandatory input needs " + std::to_string(mandatory) +
                               " tokens, limit " + std::to_string(max_input_tokens_));
  PreparedProviderRequest prepared = build(false);
  std::size_t history_dropped = 0, optional_left = artifacts.size();
  while (max_input_tokens_ != 0 && estimate_input_tokens(prepared) > max_input_tokens_) {
    if (history_dropped < droppable.size()) {
      dropped[droppable[history_dropped++]] = true;
    } else {
      while (optional_left > 0 && artifact_required(artifacts[optional_left - 1])) --optional_left;
      if (optional_left == 0) break;
      kept_artifact[--optional_left] = false;
    }
    prepared = build(false);
  }

  // (6) The receipt describes what the prepared request carries: the window
  // from the oldest feed record it carries (never before the floor) through
  // the head.
  ContextAssemblyReceiptData data;
  data.context_epoch_id = epoch.id();
  data.normalized_request_digest = normalized_request_digest(prepared);
  std::optional<std::uint64_t> oldest;
  for (std::size_t i = 0; i < conversation.size(); ++i)
    if (conversation[i].sequence && !dropped[i]) oldest = std::min(oldest.value_or(*conversation[i].sequence),
                                                                   *conversation[i].sequence);
  if (oldest) {
    data.raw_from_sequence = std::max(*oldest, plan.window_floor);
    data.raw_through_sequence = plan.head.sequence;
  }
  data.message_window_digest = store_.snapshot_history(feed, data.raw_from_sequence, data.raw_through_sequence).digest;
  std::vector<ContextArtifact> carried;
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    if (!kept_artifact[i] && !artifact_required(artifacts[i])) continue;
    data.artifact_ids.push_back(artifacts[i].id());
    carried.push_back(artifacts[i]);
  }
  data.required_skill_artifact_ids.assign(skills.begin(), skills.end());
  data.estimated_input_tokens = estimate_input_tokens(prepared);
  data.mandatory_input_tokens = mandatory;
  auto receipt = ContextAssemblyReceipt::create(std::move(data), epoch, carried);
  return RuntimeTurn{std::move(prepared), std::move(receipt), std::move(plan.fresh), std::move(plan.head),
                     std::move(plan.segment)};
}

}  // namespace tarnel
