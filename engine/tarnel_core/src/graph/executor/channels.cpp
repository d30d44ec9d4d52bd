// The channels of a run: fresh values, values read back from a checkpoint,
// one write applied (overwrite or reducer, with its typed capture), and the
// JSON forms checkpoints and results carry.

#include "impl.hpp"

#include "tarnel/checkpoint/stored_count.hpp"
#include "tarnel/graph/message_writes.hpp"

namespace tarnel::graph {

GraphEngine::Impl::Impl(std::shared_ptr<const Topology> t, std::shared_ptr<CheckpointStore> s)
    : topo(std::move(t)), graph(*topo) {
  set.store = std::move(s);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < graph.channels.size(); ++i) {
    names.push_back(graph.channels[i].name);
    channel_index.emplace(graph.channels[i].name, i);
  }
  layout = std::make_shared<ChannelLayout>(std::move(names));
  for (const auto& c : graph.channels) fresh_values.emplace_back(c.default_value);
  if (const CompiledChannel* c = graph.messages_channel()) messages_slot = channel_index.at(c->name);
  if (auto it = channel_index.find(graph.conversation_channel); it != channel_index.end()) conversation_slot = it->second;
  index_edges();
}

ChannelValues GraphEngine::Impl::fresh_channels() const {
  ChannelValues cv;
  fresh_channels(cv);
  return cv;
}

void GraphEngine::Impl::fresh_channels(ChannelValues& cv) const {
  cv.values.assign(fresh_values.begin(), fresh_values.end());
  cv.versions.assign(fresh_values.size(), 0);
  cv.captures.assign(fresh_values.size(), MessageCapture());
}

ChannelValues GraphEngine::Impl::channels_from(const Checkpoint& cp) const {
  ChannelValues cv = fresh_channels();
  if (cp.shared_values)
    for (const auto& c : *cp.shared_values)
      if (auto it = channel_index.find(c.name); it != channel_index.end()) cv.values[it->second] = c.value;
  for (std::size_t i = 0; i < graph.channels.size(); ++i) {
    const auto& name = graph.channels[i].name;
    if (!cp.shared_values && cp.channel_values.is_object() && cp.channel_values.contains(name))
      cv.values[i] = ChannelValue(cp.channel_values.at(name));
    cv.versions[i] = stored_count(cp.channel_versions, name.c_str(), cv.versions[i]);
    if (cp.typed_capture)
      if (auto c = cp.typed_capture->channels.find(name); c != cp.typed_capture->channels.end()) cv.captures[i] = c->second;
  }
  return cv;
}

namespace {

// What a reducing provider write extends. A conversation written so far
// without portable messages (a run's JSON input, a node's plain write) is
// read as a model node reads it, so that the replies written from here on
// keep their native replay data; a value that is no conversation gets none.
std::optional<MessageCapture> capture_so_far(const MessageCapture& capture, const ChannelValue& slot) {
  if (capture || slot.is_empty_or_null()) return capture;
  if (auto held = portable_messages_if_any(*slot)) return chain_append<osk::Message>(nullptr, std::move(*held));
  return std::nullopt;
}

// A reducer is user code: one that blocks holds only its own run.
json reduce(const CompiledChannel& ch, const json& current, const json& incoming) {
  support::user_code_region user_code;
  return ch.reducer(current, incoming);
}

}  // namespace

void GraphEngine::Impl::apply_write(ChannelValues& cv, const ChannelWrite& w, const std::string& writer) const {
  auto it = channel_index.find(w.channel);
  if (it == channel_index.end())
    throw GraphRuntimeError("node '" + writer + "' wrote undeclared channel '" + w.channel + "'");
  const auto& ch = graph.channels[it->second];
  auto& slot = cv.values[it->second];
  auto& capture = cv.captures[it->second];
  const bool overwrite = w.mode == ChannelWrite::Mode::OVERWRITE || !ch.reducer;
  // The capture stays authentic only while every write carries one. A
  // reducing write adds a chunk after the capture so far, as the value adds
  // one after its list: neither copies the conversation.
  MessageCapture next;
  if (w.provider_messages) {
    if (overwrite)
      next = chain_append<osk::Message>(nullptr, *w.provider_messages);
    else if (auto base = capture_so_far(capture, slot))
      next = chain_append(std::move(*base), *w.provider_messages);
  }
  if (overwrite)
    slot = ChannelValue(w.value);
  else if (ch.appends)
    slot = slot.appended(w.value);
  else
    slot = ChannelValue(reduce(ch, *slot, w.value));
  capture = std::move(next);
  cv.versions[it->second] += 1;
}

json GraphEngine::Impl::values_json(const ChannelValues& cv) const {
  json out = json::object();
  for (std::size_t i = 0; i < graph.channels.size(); ++i) out[graph.channels[i].name] = *cv.values[i];
  return out;
}

std::shared_ptr<const SharedChannels> GraphEngine::Impl::shared_values(const ChannelValues& cv) const {
  auto out = std::make_shared<SharedChannels>();
  out->reserve(graph.channels.size());
  for (std::size_t i = 0; i < graph.channels.size(); ++i) out->push_back({graph.channels[i].name, cv.values[i]});
  return out;
}

json GraphEngine::Impl::versions_json(const ChannelValues& cv) const {
  json out = json::object();
  for (std::size_t i = 0; i < graph.channels.size(); ++i) out[graph.channels[i].name] = cv.versions[i];
  return out;
}

RunOutput GraphEngine::Impl::output(const ChannelValues& cv, bool safe_point, bool exhausted) const {
  std::vector<RunOutput::Channel> channels;
  channels.reserve(graph.channels.size());
  for (std::size_t i = 0; i < graph.channels.size(); ++i)
    channels.push_back({graph.channels[i].name, cv.values[i], cv.versions[i]});
  return RunOutput(std::move(channels), safe_point, exhausted);
}

RunOutput::RunOutput() = default;

RunOutput::RunOutput(json value) : state_(std::make_shared<State>()) { state_->value = std::move(value); }

RunOutput::RunOutput(std::vector<Channel> channels, bool safe_point, bool exhausted) : state_(std::make_shared<State>()) {
  state_->channels = std::move(channels);
  state_->safe_point = safe_point;
  state_->exhausted = exhausted;
  state_->lazy = true;
}

namespace {

json output_json(const std::vector<RunOutput::Channel>& cs, bool safe_point, bool exhausted) {
  json channels = json::object();
  std::uint64_t global = 0;
  for (const auto& c : cs) {
    json e = json::object();
    e["value"] = *c.value;
    e["version"] = c.version;
    channels[c.name] = std::move(e);
    global += c.version;
  }
  json out = json::object();
  out["channels"] = std::move(channels);
  out["global_version"] = global;
  json flags = json::object();
  flags["safe_point"] = safe_point;
  flags["max_steps_exhausted"] = exhausted;
  out["_tarnel"] = std::move(flags);
  return out;
}

}  // namespace

const json& RunOutput::get() const {
  static const json kNull;
  if (!state_) return kNull;
  std::call_once(state_->made, [s = state_.get()] {
    if (s->lazy) s->value = output_json(s->channels, s->safe_point, s->exhausted);
  });
  return state_->value;
}

}  // namespace tarnel::graph
