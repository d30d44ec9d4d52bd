// The model nodes: llm_call sends the conversation of a channel to the node
// context's provider and writes the reply; intent_classifier asks it for one
// label and writes that to a routing channel.
//
// Both account every call into the run (outcomes, usage, loop history) and
// stop the run at a safe point instead of dispatching when the run deadline
// has passed, the budget cancel token is cancelled or the call could take
// the run over its token budget.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "model_nodes.hpp"
#include "graph_hooks.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/graph/events.hpp"
#include "tarnel/graph/message_writes.hpp"
#include "tarnel/graph/node_context.hpp"
#include "tarnel/graph/provider_call.hpp"
#include "tarnel/graph/run_context.hpp"
#include "tarnel/provider/message_conversion.hpp"
#include "tarnel/provider/provider.hpp"
#include "tarnel/provider/provider_errors.hpp"
#include "tarnel/support/json_text.hpp"
#include "tarnel/provider/usage.hpp"

namespace tarnel::graph {

namespace {

std::string config_string(const std::string& node, const json& config, const char* key, std::string fallback) {
  if (!config.is_object()) return fallback;
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw std::invalid_argument("node '" + node + "': '" + key + "' must be a string");
  return it->get<std::string>();
}

bool config_bool(const std::string& node, const json& config, const char* key, bool fallback) {
  if (!config.is_object()) return fallback;
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw std::invalid_argument("node '" + node + "': '" + key + "' must be a boolean");
  return it->get<bool>();
}

// The generation controls a graph definition may set on a model node.
ProviderControls controls_from_json(const std::string& node, const json& value) {
  ProviderControls c;
  if (value.is_null()) return c;
  if (!value.is_object()) throw std::invalid_argument("node '" + node + "': 'controls' must be an object");
  auto bad = [&](const std::string& key, const char* what) {
    return std::invalid_argument("node '" + node + "': controls." + key + " must be " + what);
  };
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const json& v = it.value();
    auto count = [&]() -> std::uint64_t {
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        throw bad(key, "a non-negative integer");
      return v.get<std::uint64_t>();
    };
    auto number = [&]() -> double {
      if (!v.is_number()) throw bad(key, "a number");
      return v.get<double>();
    };
    auto text = [&]() -> std::string {
      if (!v.is_string()) throw bad(key, "a string");
      return v.get<std::string>();
    };
    auto flag = [&]() -> bool {
      if (!v.is_boolean()) throw bad(key, "a boolean");
      return v.get<bool>();
    };
    if (key == "max_output_tokens") c.max_output_tokens = count();
    else if (key == "max_tool_calls") c.max_tool_calls = count();
    else if (key == "temperature") c.temperature = number();
    else if (key == "top_p") c.top_p = number();
    else if (key == "reasoning_effort") c.reasoning_effort = text();
    else if (key == "reasoning_summary") c.reasoning_summary = text();
    else if (key == "thinking_budget") c.thinking_budget = count();
    else if (key == "service_tier") c.service_tier = text();
    else if (key == "required_tool") c.required_tool = text();
    else if (key == "parallel_tool_calls") c.parallel_tool_calls = flag();
    else if (key == "store") c.store = flag();
    else throw std::invalid_argument("node '" + node + "': unknown control '" + key + "'");
  }
  return c;
}

// The conversation a model node sends: the channel's typed capture when it
// has one (native replay intact), else the portable form of its messages.
std::vector<osk::Message> conversation(const GraphState& state, const std::string& channel) {
  if (const auto* cs = dynamic_cast<const ChannelState*>(&state))
    if (auto captured = cs->captured_provider_messages(channel)) return std::move(*captured);
  const json value = state.get(channel);
  std::vector<osk::Message> out;
  if (value.is_null()) return out;
  if (!value.is_array()) throw std::invalid_argument("channel '" + channel + "' does not hold a message list");
  out.reserve(value.size());
  for (const auto& m : value) out.push_back(portable_message(chat_message_from_json(m)));
  return out;
}

std::chrono::steady_clock::time_point to_time_point(SteadyNanos ns) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

bool deadline_passed(const RunContext& ctx) { return ctx.deadline && steady_now_ns() >= *ctx.deadline; }

// Holds a call's conservative bound against the budget until it settles.
class Reservation {
 public:
  Reservation(std::shared_ptr<UsageAccumulator> usage, std::uint64_t tokens) : usage_(std::move(usage)), tokens_(tokens) {
    if (usage_ && tokens_) usage_->reserve(tokens_);
  }
  ~Reservation() {
    if (usage_ && tokens_) usage_->release(tokens_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

 private:
  std::shared_ptr<UsageAccumulator> usage_;
  std::uint64_t tokens_;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool has_client_calls(const std::vector<osk::Message>& messages) {
  if (messages.empty()) return false;
  for (const auto& part : messages.back().parts)
    if (const auto* call = std::get_if<osk::ToolCall>(&part); call && call->kind == osk::ToolCallKind::ClientExecuted)
      return true;
  return false;
}

// What a model node asks of the provider.
struct ModelCall {
  std::string model;
  std::vector<osk::Message> messages;
  std::vector<ChatTool> tools;
  ProviderControls controls;
  bool tokens = false;  // deltas become LLM_TOKEN events
  bool stream = false;
  // The call goes through the run's interposition controller, when one is
  // installed, instead of straight to the provider.
  bool interposable = false;
};

Provider& provider_of(const NodeContext& ctx, const std::string& node) {
  if (!ctx.provider) throw std::runtime_error("node '" + node + "' has no provider: set NodeContext.provider");
  return *ctx.provider;
}

// Straight to the provider: the node fires the provider-phase hooks and holds
// the call's bound against the run's token budget itself.
asio::awaitable<osk::SharedOutcome> dispatch_direct(const std::string& node, Provider& provider,
                                                    ProviderRequest request, const RunContext& ctx) {
  co_await hook_before_provider_request(ctx, node, request.model);
  const std::string model = request.model;
  PreparedProviderRequest prepared = provider.prepare(std::move(request));

  // The budget: charged + reserved + this call's bound must stay within it.
  // Without an output cap the body is all that is known of the call.
  const std::shared_ptr<UsageAccumulator>& usage = ctx.usage;
  std::uint64_t bound = Provider::conservative_token_upper_bound(prepared).value_or(prepared.encoded_body().size());
  if (ctx.model_token_budget > 0 && usage) {
    if (saturating_add(usage->total_tokens_wide(), bound) > ctx.model_token_budget)
      throw SafePointReached("model token budget reached before node '" + node + "' called its model");
  } else {
    bound = 0;  // nothing to reserve against
  }

  osk::SharedOutcome outcome;
  {
    Reservation held(usage, bound);
    auto op = Provider::dispatch_async(std::move(prepared));
    outcome = co_await std::move(op);
  }
  if (!outcome) throw std::runtime_error("node '" + node + "': provider returned no outcome");
  co_await hook_after_provider_response(ctx, node, model, *outcome);
  co_return outcome;
}

// Through the controller, which journals the dispatch, claims the budget and
// fires the provider-phase hooks (the run's, unless it has its own).
asio::awaitable<osk::SharedOutcome> dispatch_interposed(const std::string& node, ModelCallRoute& controller,
                                                        ProviderRequest request, const NodeInput& input) {
  const RunContext& ctx = input.ctx;
  ProviderCallIdentity identity;
  identity.run_id = ctx.run_id;
  identity.execution_id = ctx.execution_id;
  identity.thread_id = ctx.thread_id;
  identity.node = node;
  identity.task_path = std::string(input.task_path);
  identity.step = ctx.step;
  identity.attempt = input.attempt;
  identity.usage = ctx.usage;
  identity.model_token_budget = ctx.model_token_budget;
  if (ctx.hooks) {
    identity.owner_scope = ctx.hooks->owner_scope;
    identity.hooks = ctx.hooks->runtime;
  }
  auto op = controller.invoke_async(std::move(request), std::move(identity));
  osk::SharedOutcome outcome = co_await std::move(op);
  if (!outcome) throw std::runtime_error("node '" + node + "': provider returned no outcome");
  co_return outcome;
}

// Sends one call through the node context's provider with the run's
// accounting. Returns the outcome of a completed call; a provider failure
// throws ProviderOutcomeError (the run's deadline and cancellation instead
// stop or cancel the run).
asio::awaitable<osk::SharedOutcome> call_model(const std::string& node, const NodeContext& node_ctx, ModelCall call,
                                               const NodeInput& input) {
  const RunContext& ctx = input.ctx;
  if (ctx.cancel_token) ctx.cancel_token->throw_if_cancelled("model call");
  if (deadline_passed(ctx)) throw SafePointReached("run deadline reached before node '" + node + "' called its model");
  if (ctx.budget_cancel_token && ctx.budget_cancel_token->is_cancelled())
    throw SafePointReached("budget cancelled before node '" + node + "' called its model");

  // Held for the call: the engine may install another controller meanwhile.
  std::shared_ptr<ModelCallRoute> controller = call.interposable ? ctx.interposition : nullptr;
  Provider& provider = controller ? *controller->provider() : provider_of(node_ctx, node);
  std::vector<osk::Message> sent = call.messages;
  ProviderRequest request = make_provider_request(provider, std::move(call.model), std::move(call.messages),
                                                  std::move(call.tools), std::move(call.controls),
                                                  call.stream ? ProviderMode::Stream : ProviderMode::Collect);
  request.cancel_token = ctx.cancel_token;
  if (ctx.deadline) request.deadline = to_time_point(*ctx.deadline);

  // Tokens become LLM_TOKEN events; partial usage shows in the accumulator;
  // the run's own observer sees every event.
  const GraphEventSink* tokens = call.tokens ? input.stream : nullptr;
  const std::int32_t step = ctx.step;
  std::shared_ptr<UsageAccumulator> usage = ctx.usage;
  osk::EventSink observer = ctx.on_provider_event;
  if (tokens || usage || observer) {
    request.on_event = [tokens, step, node, usage, observer](const osk::Event& event) {
      if (const auto* delta = std::get_if<osk::PartDelta>(&event)) {
        if (tokens && delta->kind == osk::PartKind::Text && delta->channel == osk::DeltaChannel::Content &&
            !delta->bytes.empty()) {
          GraphEvent e;
          e.type = GraphEvent::Type::LLM_TOKEN;
          e.node_name = node;
          e.data = json::object();
          e.data["text"] = std::string(delta->bytes);
          e.data["step"] = step;
          (*tokens)(e);
        }
      } else if (const auto* update = std::get_if<osk::UsageUpdate>(&event)) {
        if (usage && update->snapshot.stage == osk::UsageStage::Partial) usage->observe(update->snapshot);
      }
      if (observer) observer(event);
    };
  }

  osk::SharedOutcome outcome;
  if (controller) {
    auto op = dispatch_interposed(node, *controller, std::move(request), input);
    outcome = co_await std::move(op);
  } else {
    auto op = dispatch_direct(node, provider, std::move(request), ctx);
    outcome = co_await std::move(op);
  }

  ctx.add_outcome(outcome);
  const osk::Usage& reported = osk::outcome_usage(*outcome);
  if (reported.stage != osk::UsageStage::Missing) ctx.add_usage(reported);
  if (ctx.provider_loop_history) {
    const auto& reply = osk::outcome_messages(*outcome);
    const bool ready = outcome->index() == 0 && has_client_calls(reply);
    sent.insert(sent.end(), reply.begin(), reply.end());
    ctx.provider_loop_history->record_turn(ctx.thread_id + "/" + node, std::move(sent), ready);
  }

  if (const auto* failure = std::get_if<osk::Failure>(&*outcome)) {
    if (failure->error.kind == osk::ErrorKind::DeadlineExceeded && deadline_passed(ctx))
      throw SafePointReached("run deadline reached while node '" + node + "' called its model");
    if (failure->error.kind == osk::ErrorKind::Cancelled && ctx.cancel_token && ctx.cancel_token->is_cancelled())
      throw RunCancelled();
    throw ProviderOutcomeError(std::string("provider call failed (") + osk::to_string(failure->error.kind) +
                                   "): " + failure->error.safe_message,
                               outcome);
  }
  co_return outcome;
}

class LlmCallNode final : public GraphNode {
 public:
  LlmCallNode(std::string name, const json& config, NodeContext ctx)
      : name_(std::move(name)),
        ctx_(std::move(ctx)),
        model_(config_string(name_, config, "model", ctx_.model)),
        instructions_(config_string(name_, config, "instructions", ctx_.instructions)),
        channel_(config_string(name_, config, "messages_channel", "messages")),
        use_tools_(config_bool(name_, config, "use_tools", true)),
        controls_(controls_from_json(name_, config.is_object() ? config.value("controls", json()) : json())) {
    if (controls_.system.empty()) controls_.system = instructions_;
  }

  asio::awaitable<NodeResult> run(NodeInput input) override {
    ModelCall call;
    call.model = model_;
    call.messages = conversation(input.state, channel_);
    if (use_tools_)
      for (const auto& tool : ctx_.tools.tools()) call.tools.push_back(tool->get_definition());
    call.controls = controls_;
    // Streams for token events, and for a run observer, which then sees the
    // deltas as they arrive.
    call.tokens = input.stream && (input.ctx.stream_mode & static_cast<std::uint8_t>(StreamMode::TOKENS));
    call.stream = call.tokens || static_cast<bool>(input.ctx.on_provider_event);
    call.interposable = true;
    auto op = call_model(name_, ctx_, std::move(call), input);
    osk::SharedOutcome outcome = co_await std::move(op);
    NodeResult result;
    ChannelWrite write = provider_messages_write(outcome);
    write.channel = channel_;
    result.writes.push_back(std::move(write));
    co_return result;
  }

  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  NodeContext ctx_;
  std::string model_;
  std::string instructions_;
  std::string channel_;
  bool use_tools_;
  ProviderControls controls_;
};

std::string trimmed(std::string_view s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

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
    const json intents = config.is_object() ? config.value("intents", json()) : json();
    if (!intents.is_array() || intents.empty())
      throw std::invalid_argument("node '" + name_ + "': intent_classifier needs a non-empty 'intents' list");
    for (const auto& i : intents) {
      if (!i.is_string() || trimmed(i.get<std::string>()).empty())
        throw std::invalid_argument("node '" + name_ + "': every intent must be a non-empty string");
      intents_.push_back(i.get<std::string>());
    }
    fallback_ = config_string(name_, config, "fallback", intents_.front());
  }

  asio::awaitable<NodeResult> run(NodeInput input) override {
    ModelCall call;
    call.model = ctx_.model;
    call.messages = conversation(input.state, messages_channel_);
    std::string labels;
    for (const auto& i : intents_) labels += (labels.empty() ? "" : ", ") + i;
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

 private:
  // The intent the answer names (as the definition spells it), else the
  // fallback.
  std::string label_of(const std::string& answer) const {
    std::string text = trimmed(answer);
    if (!text.empty() && text.front() == '{') {
      try {
        json parsed = support::parse_json(text);
        if (parsed.is_object() && parsed.contains("intent") && parsed["intent"].is_string())
          text = trimmed(parsed["intent"].get<std::string>());
      } catch (const std::exception&) {
      }
    }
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
  return std::make_unique<LlmCallNode>(name, config, ctx);
}

std::unique_ptr<GraphNode> make_intent_classifier_node(const std::string& name, const json& config,
                                                       const NodeContext& ctx) {
  return std::make_unique<IntentClassifierNode>(name, config, ctx);
}

}  // namespace tarnel::graph
