/*
 * Holds the bookkeeping a graph run shares. Provider outcomes and usage fan out to the run's
 * primary sinks and to its own and enclosing accounts. Mutex-guarded logs record outcomes and
 * per-key provider-loop history. A channel state view reads through an optional overlay onto
 * stored channel values, with one version per channel. ChannelLayout maps channel names to slot
 * indices, and ChannelState uses those indices into the values, captures and versions.
 */
#include "tarnel/graph/run_context.hpp"

#include <chrono>

namespace tarnel::graph {

SteadyNanos steady_now_ns() noexcept {
  // Steady-clock nanoseconds never go backwards, but only differences between two readings mean
  // anything.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RunContext::add_outcome(const std::shared_ptr<const osk::Outcome>& outcome) const {
  if (provider_outcomes) provider_outcomes->append(outcome);
  auto add = [&](const RunAccounts& a) {
    // An account's log is skipped when it is the very object provider_outcomes points to, so a log
    // shared with the primary is not appended twice. Only that one pointer is compared.
    if (a.outcomes && a.outcomes != provider_outcomes) a.outcomes->append(outcome);
  };
  add(own_accounts);
  for (const auto& a : enclosing_accounts) add(a);
}

void RunContext::add_usage(const osk::Usage& report) const {
  if (usage) usage->add(report);
  auto add = [&](const RunAccounts& a) {
    // Same rule as for outcomes: an account whose usage object is the primary one is not added to
    // a second time.
    if (a.usage && a.usage != usage) a.usage->add(report);
  };
  add(own_accounts);
  for (const auto& a : enclosing_accounts) add(a);
}

// Own accounts come first, then the enclosing ones in their stored order.
std::vector<RunAccounts> RunContext::accounts() const {
  std::vector<RunAccounts> all;
  all.reserve(1 + enclosing_accounts.size());
  all.push_back(own_accounts);
  all.insert(all.end(), enclosing_accounts.begin(), enclosing_accounts.end());
  return all;
}

void ProviderOutcomes::append(Entry e) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

std::vector<ProviderOutcomes::Entry> ProviderOutcomes::snapshot() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so callers read it without holding mu_.
  return entries_;
}

void ProviderLoopHistory::put(const std::string& key, Entry entry) {
  std::lock_guard lock(mu_);
  // put replaces the whole entry, turn count included.
  entries_[key] = std::move(entry);
}

void ProviderLoopHistory::record_turn(const std::string& key, std::vector<osk::Message> messages,
                                      bool client_calls_ready) {
  std::lock_guard lock(mu_);
  // A new key gets a default Entry first. Messages are then replaced, not appended, and turns
  // grows by one per call.
  Entry& e = entries_[key];
  e.messages = std::move(messages);
  e.turns += 1;
  e.client_calls_ready = client_calls_ready;
}

std::map<std::string, ProviderLoopHistory::Entry> ProviderLoopHistory::snapshot() const {
  std::lock_guard lock(mu_);
  return entries_;
}

ChannelLayout::ChannelLayout(std::vector<std::string> n) : names(std::move(n)) {
  // emplace keeps the first index when a name repeats. For example, ["a","b","a"] maps "a" to 0.
  for (std::size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
}

std::optional<std::size_t> ChannelLayout::find(const std::string& name) const {
  auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

ChannelState::ChannelState(std::shared_ptr<const ChannelLayout> layout, std::shared_ptr<const ChannelValues> values,
                       std::shared_ptr<ProviderOutcomes> outcomes, json overlay)
    : layout_(std::move(layout)), values_(std::move(values)), outcomes_(std::move(outcomes)), overlay_(std::move(overlay)) {}

const json* ChannelState::lookup(const std::string& channel) const {
  // Overlay entries shadow stored values and may name channels the layout lacks.
  if (overlay_.is_object()) {
    auto it = overlay_.find(channel);
    if (it != overlay_.end()) return &*it;
  }
  auto i = layout_->find(channel);
  if (!i) return nullptr;
  return &values_->values[*i].get();
}

json ChannelState::get(const std::string& channel) const {
  const json* v = lookup(channel);
  // An unknown channel reads as JSON null, indistinguishable here from a stored null.
  return v ? *v : json();
}

// An append channel's JSON form is made once and kept with its value, which
// this state holds: the reference stays valid while the state does.
const json& ChannelState::read(const std::string& channel, json& spare) const {
  if (const json* v = lookup(channel)) return *v;
  // For an unknown channel, spare is set to null and returned, so that reference lasts only as
  // long as spare.
  spare = nullptr;
  return spare;
}

stable_vector<ChatMessage> ChannelState::get_messages() const {
  stable_vector<ChatMessage> out;
  const json* v = lookup("messages");
  // A missing or non-array messages channel yields no messages.
  if (!v || !v->is_array()) return out;
  out.reserve(v->size());
  for (const auto& m : *v) out.push_back(chat_message_from_json(m));
  return out;
}

std::vector<std::shared_ptr<const osk::Outcome>> ChannelState::provider_outcomes() const {
  if (!outcomes_) return {};
  return outcomes_->snapshot();
}

std::optional<std::vector<osk::Message>> ChannelState::captured_provider_messages(const std::string& channel) const {
  // An overlaid channel reports no captured provider messages, since the overlay hides the stored
  // value the captures go with.
  if (overlay_.is_object() && overlay_.contains(channel)) return std::nullopt;
  auto i = layout_->find(channel);
  // captures may hold fewer slots than the layout. A missing or empty capture gives nothing.
  if (!i || *i >= values_->captures.size() || !values_->captures[*i]) return std::nullopt;
  return chain_items(values_->captures[*i].get());
}

const json* ChannelState::find_last(const std::string& channel, const std::function<bool(const json&)>& match) const {
  if (overlay_.is_object())
    if (auto it = overlay_.find(channel); it != overlay_.end()) return find_last_item(*it, match);
  auto i = layout_->find(channel);
  return i ? values_->values[*i].find_last(match) : nullptr;
}

json ChannelState::serialize() const {
  json channels = json::object();
  for (std::size_t i = 0; i < layout_->names.size(); ++i) {
    json entry = json::object();
    // Values go through get, so overlaid values appear with the stored versions. Overlay channels
    // outside the layout are left out.
    entry["value"] = get(layout_->names[i]);
    entry["version"] = values_->versions[i];
    channels[layout_->names[i]] = std::move(entry);
  }
  json out = json::object();
  out["channels"] = std::move(channels);
  out["global_version"] = global_version();
  return out;
}

std::vector<std::string> ChannelState::channel_names() const { return layout_->names; }

std::uint64_t ChannelState::channel_version(const std::string& channel) const {
  auto i = layout_->find(channel);
  // An unknown channel has version 0.
  return i ? values_->versions[*i] : 0;
}

std::uint64_t ChannelState::global_version() const {
  std::uint64_t sum = 0;
  // The global version is the sum of all channel versions. For example, versions 2, 0 and 5 give
  // 7.
  for (auto v : values_->versions) sum += v;
  return sum;
}


}  // namespace tarnel::graph
