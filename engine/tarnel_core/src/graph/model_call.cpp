// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "model_call.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "graph_hooks.hpp"
#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/graph/events.hpp"
#include "tarnel/graph/message_writes.hpp"
#include "tarnel/graph/node_context.hpp"
#include "tarnel/graph/provider_call.hpp"
#include "tarnel/graph/run_context.hpp"
#include "tarnel/provider/observed_call.hpp"
#include "tarnel/provider/provider_errors.hpp"
#include "tarnel/provider/token_budget.hpp"
#include "tarnel/provider/usage.hpp"

namespace tarnel::graph {

std::vector<osk::Message> conversation(const GraphState& state, const std::string& channel) {
  if (const auto* cs = dynamic_cast<const ChannelState*>(&state))
    if (auto captured = cs->captured_provider_messages(channel)) return std::move(*captured);
  json spare;
  const json& value = state.read(channel, spare);
  if (!value.is_null() && !value.is_array())
    throw std::invalid_argument("channel '" + channel + "' does not hold a message list");
  return portable_messages(value);
}

namespace {

std::chrono::steady_clock::time_point to_time_point(SteadyNanos ns) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

bool deadline_passed(const RunContext& ctx) { return ctx.deadline && steady_now_ns() >= *ctx.deadline; }

bool has_client_calls(const std::vector<osk::Message>& messages) {
  if (messages.empty()) return false;
  for (const auto& part : messages.back().parts)
    if (const auto* call = std::get_if<osk::ToolCall>(&part); call && call->kind == osk::ToolCallKind::ClientExecuted)
      return true;
  return false;
}

// The definitions of the context's tools that the conversation's calls name
// (the first tool of a name, as tool_dispatch runs it), for a call that
// offers no tools: a vendor may want every tool its conversation uses
// declared.
std::vector<ChatTool> called_definitions(const ToolSet& tools, const std::vector<osk::Message>& messages) {
  std::vector<std::string> called;
  for (const auto& message : messages)
    for (const auto& part : message.parts)
      if (const auto* call = std::get_if<osk::ToolCall>(&part))
        if (std::find(called.begin(), called.end(), call->name) == called.end()) called.push_back(call->name);
  std::vector<ChatTool> out;
  if (called.empty()) return out;
  for (const auto& tool : tools.tools()) {  // get_name may enter Python: once per tool
    const auto named = std::find(called.begin(), called.end(), tool->get_name());
    if (named == called.end()) continue;
    called.erase(named);
    out.push_back(tool->get_definition());
  }
  return out;
}

// What the model says: its text, and a refusal's, which the stored reply
// keeps as content too.
bool is_said(const osk::PartDelta& delta) {
  return (delta.kind == osk::PartKind::Text || delta.kind == osk::PartKind::Refusal) &&
         delta.channel == osk::DeltaChannel::Content;
}

GraphEvent token_event(const ObservedCall& call, std::string_view text) {
  GraphEvent e;
  e.type = GraphEvent::Type::LLM_TOKEN;
  e.node_name = call.node;
  e.data = json::object();
  e.data["text"] = std::string(text);
  e.data["step"] = call.step;
  e.data["task_id"] = call.task_id;
  e.data["attempt"] = call.attempt;
  return e;
}

// A call that ended, completed or failed: its outcome, its last usage
// report (charged), and one more turn of the node's loop history.
void account(const RunContext& ctx, const std::string& node, std::vector<osk::Message> sent,
             const osk::SharedOutcome& outcome) {
  ctx.add_outcome(outcome);
  const osk::Usage& reported = osk::outcome_usage(*outcome);
  if (reported.stage != osk::UsageStage::Missing) ctx.add_usage(reported);
  if (ctx.provider_loop_history) {
    const auto& reply = osk::outcome_messages(*outcome);
    const bool ready = outcome->index() == 0 && has_client_calls(reply);
    sent.insert(sent.end(), reply.begin(), reply.end());
    ctx.provider_loop_history->record_turn(ctx.thread_id + "/" + node, std::move(sent), ready);
  }
}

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
  const ProviderBudgetClaim claim{ctx.usage, ctx.model_token_budget};
  const std::uint64_t bound = token_budget_bound(prepared);
  if (!fits_token_budget(claim, bound))
    throw SafePointReached("model token budget reached before node '" + node + "' called its model");

  osk::SharedOutcome outcome;
  {
    TokenBudgetHold held(claim, bound);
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

}  // namespace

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
  std::vector<ChatTool> known =
      call.tools.empty() ? called_definitions(node_ctx.tools, call.messages) : std::vector<ChatTool>();
  ProviderRequest request = make_provider_request(provider, std::move(call.model), std::move(call.messages),
                                                  std::move(call.tools), std::move(call.controls),
                                                  call.stream ? ProviderMode::Stream : ProviderMode::Collect);
  request.known_tools = std::move(known);
  request.cancel_token = ctx.cancel_token;
  if (ctx.deadline) request.deadline = to_time_point(*ctx.deadline);

  // Tokens become LLM_TOKEN events; partial usage shows in the accumulator;
  // the run's own observer sees every event, told which call it belongs to.
  // Both name the task and its attempt: a run's calls may stream at once
  // (Send tasks on several workers) and again (a retried attempt).
  const GraphEventSink* tokens = call.tokens ? input.stream : nullptr;
  std::shared_ptr<UsageAccumulator> usage = ctx.usage;
  osk::EventSink observer = ctx.on_provider_event;
  if (tokens || usage || observer) {
    auto origin = std::make_shared<const ObservedCall>(
        ObservedCall{node, std::string(event_task_id(input)), ctx.step, input.attempt});
    request.on_event = [tokens, origin, usage, observer](const osk::Event& event) {
      if (const auto* delta = std::get_if<osk::PartDelta>(&event)) {
        if (tokens && is_said(*delta) && !delta->bytes.empty())
          (*tokens)(token_event(*origin, delta->bytes));
      } else if (const auto* update = std::get_if<osk::UsageUpdate>(&event)) {
        if (usage && update->snapshot.stage == osk::UsageStage::Partial) usage->observe(update->snapshot);
      }
      if (observer) {
        ObservedCallScope named(origin);
        observer(event);
      }
    };
  }

  osk::SharedOutcome outcome;
  try {
    if (controller) {
      auto op = dispatch_interposed(node, *controller, std::move(request), input);
      outcome = co_await std::move(op);
    } else {
      auto op = dispatch_direct(node, provider, std::move(request), ctx);
      outcome = co_await std::move(op);
    }
  } catch (const ProviderOutcomeError& e) {
    // The run's observer gave up on the call: what the call got (and the
    // vendor bills) is accounted all the same.
    if (e.outcome()) account(ctx, node, std::move(sent), e.outcome());
    throw;
  }
  account(ctx, node, std::move(sent), outcome);

  if (const auto* failure = std::get_if<osk::Failure>(&*outcome)) {
    if (failure->error.kind == osk::ErrorKind::DeadlineExceeded && deadline_passed(ctx))
      throw SafePointReached("run deadline reached while node '" + node + "' called its model");
    if (failure->error.kind == osk::ErrorKind::Cancelled && ctx.cancel_token && ctx.cancel_token->is_cancelled())
      throw RunCancelled();
    // A history the provider cannot replay belongs to the thread, not the
    // call: the run says how the thread goes on.
    const bool replay = failure->error.kind == osk::ErrorKind::ReplayIneligible;
    const std::string whose = replay && !ctx.thread_id.empty() ? " for thread '" + ctx.thread_id + "'" : std::string();
    const std::string routes = replay && ctx.lost_history_routes ? ctx.lost_history_routes() : std::string();
    throw ProviderOutcomeError(std::string("provider call failed (") + osk::to_string(failure->error.kind) + ")" +
                                   whose + ": " + failure->error.safe_message + (routes.empty() ? "" : ". " + routes),
                               outcome);
  }
  co_return outcome;
}

}  // namespace tarnel::graph
