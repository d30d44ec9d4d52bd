// The model nodes: llm_call sends the conversation of a channel to the node
// context's provider and writes the reply; intent_classifier asks it for one
// label and writes that to a routing channel.
//
// Both call through the model-call service (model_call.hpp), which accounts
// every call into the run (outcomes, usage, loop history) and stops the run
// at a safe point instead of dispatching when the run deadline has passed,
// the budget cancel token is cancelled or the call could take the run over
// its token budget.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "model_nodes.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>
#include <vector>

#include "model_call.hpp"
#include "node_config.hpp"
#include "tarnel/graph/message_writes.hpp"
#include "tarnel/graph/node_context.hpp"
#include "tarnel/graph/run_context.hpp"
#include "tarnel/provider/provider.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::graph {

namespace {

// Sends a channel's conversation, with the context's tools when enabled, and writes the reply's
// messages back to that channel.
class LlmCallNode final : public GraphNode {
 public:
  // model and instructions default to the node context's values; the channel defaults to
  // "messages" and use_tools to true. controls is read only from an object config.
  LlmCallNode(std::string name, const json& config, NodeContext ctx)
      : name_(std::move(name)),
        ctx_(std::move(ctx)),
        model_(config_string(name_, config, "model", ctx_.model)),
        instructions_(config_string(name_, config, "instructions", ctx_.instructions)),
        channel_(config_string(name_, config, "messages_channel", "messages")),
        use_tools_(config_bool(name_, config, "use_tools", true)),
        controls_(controls_from_json(name_, config.is_object() ? config.value("controls", json()) : json())) {
    // instructions fill the system prompt only when the controls do not already set one.
    if (controls_.system.empty()) controls_.system = instructions_;
    if (use_tools_) check_unique_tool_names(name_, ctx_.tools);
  }

  asio::awaitable<NodeResult> run(NodeInput input) override {
    ModelCall call = model_call(input.state);
    // Streams for token events, and for a run observer, which then sees the
    // deltas as they arrive.
    call.tokens = input.stream && (input.ctx.stream_mode & static_cast<std::uint8_t>(StreamMode::TOKENS));
    // A run observer alone still forces streaming, so it sees deltas as they arrive rather than
    // only the finished reply.
    call.stream = call.tokens || static_cast<bool>(input.ctx.on_provider_event);
    // When the run has a route installed, the call goes through it; otherwise it goes to the
    // context's provider.
    call.interposable = true;
    auto op = call_model(name_, ctx_, std::move(call), input);
    osk::SharedOutcome outcome = co_await std::move(op);
    NodeResult result;
    ChannelWrite write = provider_messages_write(outcome);
    // provider_messages_write always targets the messages channel, so the node's configured
    // channel replaces it here.
    write.channel = channel_;
    result.writes.push_back(std::move(write));
    co_return result;
  }

  std::string get_name() const override { return name_; }
  bool routed_by_edges() const override { return true; }

  // Builds the same request that run would send, in Collect mode, and only prepares it against the
  // context's provider, without dispatching. Any outcome other than a ReplayIneligible error, or
  // having no provider at all, means no refusal.
  std::optional<std::string> lost_history_refusal(const GraphState& state) const override {
    if (!ctx_.provider) return std::nullopt;
    ModelCall call = model_call(state);
    PreparedProviderRequest prepared =
        ctx_.provider->prepare(make_provider_request(*ctx_.provider, std::move(call.model), std::move(call.messages),
                                                     std::move(call.tools), std::move(call.controls),
                                                     ProviderMode::Collect));
    const osk::Error* refused = prepared.error();
    if (!refused || refused->kind != osk::ErrorKind::ReplayIneligible) return std::nullopt;
    return refused->safe_message;
  }

 private:
  ModelCall model_call(const GraphState& state) const {
    ModelCall call;
    call.model = model_;
    call.messages = conversation(state, channel_);
    if (use_tools_)
      for (const auto& tool : ctx_.tools.tools()) call.tools.push_back(tool->get_definition());
    call.controls = controls_;
    return call;
  }

  std::string name_;
  NodeContext ctx_;
  std::string model_;
  std::string instructions_;
  std::string channel_;
  bool use_tools_;
  ProviderControls controls_;
};

// For example, " Billing\n" becomes "Billing". The characters go through unsigned char because
// isspace is undefined for negative values.
std::string trimmed(std::string_view s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Byte-wise and case-insensitive under the C locale: "billing" matches "BILLING", but strings of
// different lengths never match.
bool same_label(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

class IntentClassifierNode final : public GraphNode {
 public:
  IntentClassifierNode(std::string name, const json& config, NodeContext ctx)
      : name_(std::move(name)),
        ctx_(std::move(ctx)),
        channel_(config_string(name_, config, "channel", "route")),
        messages_channel_(config_string(name_, config, "messages_channel", "messages")) {
    // Intents are checked after trimming but stored as written, so the written spelling is what
    // gets sent and what gets returned.
    const json intents = config.is_object() ? config.value("intents", json()) : json();
    if (!intents.is_array() || intents.empty())
      throw std::invalid_argument("node '" + name_ + "': intent_classifier needs a non-empty 'intents' list");
    for (const auto& i : intents) {
      if (!i.is_string() || trimmed(i.get<std::string>()).empty())
        throw std::invalid_argument("node '" + name_ + "': every intent must be a non-empty string");
      intents_.push_back(i.get<std::string>());
    }
    // The fallback defaults to the first intent.
    fallback_ = config_string(name_, config, "fallback", intents_.front());
  }

  asio::awaitable<NodeResult> run(NodeInput input) override {
    // No tools, no streaming and no interposition: the call goes straight to the context's
    // provider.
    ModelCall call;
    call.model = ctx_.model;
    call.messages = conversation(input.state, messages_channel_);
    std::string labels;
    // For example, intents ["Billing", "Support"] become "Billing, Support".
    for (const auto& i : intents_) labels += (labels.empty() ? "" : ", ") + i;
    // The context's instructions come first, followed by a blank line and then the classification
    // request.
    call.controls.system = (ctx_.instructions.empty() ? std::string() : ctx_.instructions + "\n\n") +
                           "Classify the conversation into exactly one of these intents: " + labels +
                           ". Answer with the intent label only.";
    auto op = call_model(name_, ctx_, std::move(call), input);
    osk::SharedOutcome outcome = co_await std::move(op);
    ChannelWrite write;
    write.channel = channel_;
    write.value = label_of(osk::outcome_text(*outcome));
    write.mode = ChannelWrite::Mode::OVERWRITE;
    NodeResult result;
    result.writes.push_back(std::move(write));
    co_return result;
  }

  std::string get_name() const override { return name_; }
  bool routed_by_edges() const override { return true; }

 private:
  // The intent the answer names (as the definition spells it), else the
  // fallback.
  std::string label_of(const std::string& answer) const {
    std::string text = trimmed(answer);
    // An answer shaped like a JSON object supplies its string "intent" field. If the JSON fails to
    // parse, the trimmed raw answer is used instead.
    if (!text.empty() && text.front() == '{') {
      try {
        json parsed = support::parse_json(text);
        if (parsed.is_object() && parsed.contains("intent") && parsed["intent"].is_string())
          text = trimmed(parsed["intent"].get<std::string>());
      } catch (const std::exception&) {
      }
    }
    // For example, an answer of {"intent": " billing "} with intents ["Billing", "Support"]
    // returns "Billing"; an answer of "Sales" returns the fallback.
    for (const auto& i : intents_)
      if (same_label(trimmed(i), text)) return i;
    return fallback_;
  }

  std::string name_;
  NodeContext ctx_;
  std::string channel_;
  std::string messages_channel_;
  std::vector<std::string> intents_;
  std::string fallback_;
};

}  // namespace

std::unique_ptr<GraphNode> make_llm_call_node(const std::string& name, const json& config, const NodeContext& ctx) {
  // The node keeps its own copy of the context.
  return std::make_unique<LlmCallNode>(name, config, ctx);
}

std::unique_ptr<GraphNode> make_intent_classifier_node(const std::string& name, const json& config,
                                                       const NodeContext& ctx) {
  return std::make_unique<IntentClassifierNode>(name, config, ctx);
}

}  // namespace tarnel::graph
