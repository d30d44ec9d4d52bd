// The built-in tool_dispatch node: runs the tool calls of the last assistant
// message and writes one tool message per call, in call order.
//
// Every call is put to the tool gate before any tool runs, so an interrupt
// has nothing to undo. Allowed calls then take their execution-policy
// permits and run concurrently on the node's executor: synchronous tools run
// inline one after another, asynchronous ones overlap. A failing tool becomes
// a failed tool message; only a failing gate fails the node, and the host's
// interrupt raised in a tool or the gate (Ctrl-C) cancels the run.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "builtin_nodes.hpp"
#include "graph_hooks.hpp"
#include "join.hpp"
#include "node_config.hpp"
#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/graph/node_context.hpp"
#include "tarnel/graph/run_context.hpp"
#include "tarnel/provider/message_conversion.hpp"
#include "tarnel/support/interruptible_wait.hpp"
#include "tarnel/support/json_text.hpp"
#include "tarnel/support/utf8.hpp"
#include "tarnel/tools/tool_policy.hpp"

namespace tarnel::graph {

namespace {

using asio::awaitable;
using asio::use_awaitable;

constexpr std::size_t kMaxErrorBytes = 4096;

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string clip_utf8(const std::string& text, std::size_t limit) {
  return std::string(support::utf8_prefix(text, limit));
}

struct Call {
  ToolCall call;
  Tool* tool = nullptr;
  json arguments;  // what the tool runs with (the gate may rewrite it)
  json model_arguments;  // what the model asked for, which hooks see
  bool run = false;
  ChatMessage message;
  std::exception_ptr host_interrupt;  // raised by the tool: ends the run, no message

  void settle(const char* status, std::string content) {
    message.tool_status = status;
    message.content = std::move(content);
  }
};

// Runs the tool; the context is built only for tools that take one.
awaitable<std::string> execute(Call& c, const RunContext& ctx) {
  if (ctx.cancel_token) ctx.cancel_token->throw_if_cancelled("before tool call");
  if (auto* contextual = dynamic_cast<ContextualAsyncTool*>(c.tool)) {
    ToolExecutionContext tc;
    tc.cancel_token = ctx.cancel_token;
    tc.thread_id = ctx.thread_id;
    tc.step = ctx.step;
    tc.tool_call_id = c.call.id;
    tc.deadline = ctx.deadline;
    co_return co_await contextual->execute_contextual(c.arguments, std::move(tc));
  }
  co_return co_await c.tool->execute_async(c.arguments);
}

awaitable<void> run_call(Call& c, const RunContext& ctx, std::shared_ptr<ToolExecutionController> controller) {
  bool started = false;
  try {
    const ToolExecutionPolicy policy = controller->policy_for(c.call.name);
    std::string out = co_await controller->run(policy, c.call.name, ctx.thread_id, c.arguments, ctx.cancel_token,
                                               [&]() -> awaitable<std::string> {
                                                 started = true;
                                                 co_return co_await execute(c, ctx);
                                               });
    if (out.size() > policy.max_result_bytes) {
      c.settle("failed", "tool '" + c.call.name + "' returned " + std::to_string(out.size()) +
                             " bytes, more than its limit of " + std::to_string(policy.max_result_bytes));
      co_return;
    }
    c.settle("succeeded", std::move(out));
  } catch (const ToolPermitError& e) {
    c.settle("failed", clip_utf8(e.what(), kMaxErrorBytes));
    c.message.tool_retryable = true;
  } catch (const RunCancelled& e) {
    c.settle("failed", e.what());
    c.message.tool_effect_uncertain = started;
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (cancel_on_host_interrupt(error, ctx.cancel_token))
      c.host_interrupt = error;
    else
      c.settle("failed", clip_utf8(describe_tool_error(error), kMaxErrorBytes));
  }
}

class ToolDispatchNode final : public GraphNode {
 public:
  ToolDispatchNode(std::string name, std::string channel, ToolSet tools)
      : name_(std::move(name)), channel_(std::move(channel)), tools_(std::move(tools)) {}

  std::string get_name() const override { return name_; }
  bool routed_by_edges() const override { return true; }

  awaitable<NodeResult> run(NodeInput input) override {
    const RunContext& ctx = input.ctx;
    std::vector<Call> calls = pending_calls(input.state, channel_);
    NodeResult result;
    if (calls.empty()) co_return result;
    if (ctx.cancel_token) ctx.cancel_token->throw_if_cancelled("before tool calls");

    const auto& by_name = tools_by_name();
    for (auto& c : calls) {
      c.message.role = "tool";
      c.message.tool_call_id = c.call.id;
      c.message.tool_name = c.call.name;
      auto it = by_name.find(c.call.name);
      if (it == by_name.end()) {
        c.settle("failed", clip_utf8("unknown tool '" + c.call.name + "'", kMaxErrorBytes));
        continue;
      }
      c.tool = it->second;
      if (!parse_arguments(c)) continue;
      c.run = true;
    }

    if (ctx.tool_gate && *ctx.tool_gate) co_await consult_gate(*ctx.tool_gate, calls, ctx);
    // Every Before hook of the batch fires before any call runs.
    for (const auto& c : calls)
      if (c.run) co_await hook_before_tool(ctx, name_, c.call.name, c.call.id, c.model_arguments);

    auto controller = ctx.tool_controller ? ctx.tool_controller : ToolExecutionController::process_default();
    std::size_t n = 0;
    for (const auto& c : calls) n += c.run ? 1 : 0;
    if (n > 0) {
      auto ex = co_await asio::this_coro::executor;
      auto join = std::make_shared<Join>(n);
      for (auto& c : calls) {
        if (!c.run) continue;
        asio::co_spawn(ex, run_call(c, ctx, controller), [join](std::exception_ptr) { join->done(); });
      }
      co_await join->wait();
      for (const auto& c : calls)
        if (c.host_interrupt) std::rethrow_exception(c.host_interrupt);
    }
    for (const auto& c : calls)
      if (c.run)
        co_await hook_after_tool(ctx, name_, c.call.name, c.call.id, c.model_arguments, c.message.tool_status,
                                 c.message.content);

    json messages = json::array();
    // The portable forms keep the channel's typed capture going, so native
    // replay data of the model's turn survives the tool round.
    auto portable = std::make_shared<std::vector<osk::Message>>();
    for (const auto& c : calls) {
      messages.push_back(to_json(c.message));
      portable->push_back(portable_message(c.message));
    }
    ChannelWrite w;
    w.channel = channel_;
    w.value = std::move(messages);
    w.provider_messages = std::move(portable);
    result.writes.push_back(std::move(w));
    co_return result;
  }

 private:
  // The calls of the last assistant message. The executor's state finds it
  // from the end of the list, so a long conversation is neither joined nor
  // copied for it.
  static std::vector<Call> pending_calls(const GraphState& state, const std::string& channel) {
    auto assistant = [](const json& m) { return m.is_object() && m.value("role", json()) == "assistant"; };
    json copied;  // only for a state that is not the executor's
    const json* last = nullptr;
    if (const auto* cs = dynamic_cast<const ChannelState*>(&state)) {
      last = cs->find_last(channel, assistant);
    } else {
      last = find_last_item(state.read(channel, copied), assistant);
    }
    std::vector<Call> calls;
    if (!last) return calls;
    auto tc = last->find("tool_calls");
    if (tc != last->end() && tc->is_array())
      for (const auto& v : *tc) {
        calls.emplace_back();
        calls.back().call = tool_call_from_json(v);
      }
    return calls;
  }

  static bool parse_arguments(Call& c) {
    const std::string& text = c.call.arguments;
    try {
      // No arguments at all is how some models call parameterless tools.
      c.arguments = text.empty() ? json::object() : support::parse_json(text);
    } catch (const std::exception& e) {
      c.settle("failed", clip_utf8("tool '" + c.call.name + "': arguments are not valid JSON: " + e.what(), kMaxErrorBytes));
      return false;
    }
    if (!c.arguments.is_object()) {
      c.settle("failed", "tool '" + c.call.name + "': arguments must be a JSON object");
      return false;
    }
    c.model_arguments = c.arguments;
    return true;
  }

  // Asks the gate about every runnable call, in order, before any runs. The
  // first Interrupt stops the node; a failing gate fails it for good.
  //
  // A resume's answer reaches one call only: the one whose question the run
  // reported, or, when the checkpoint did not name it, the first call that
  // asks again (asked once without the answer, then with it). Calls answered
  // on earlier resumes of the batch see their own answers, as long as they
  // are still the calls their questions showed; every other call is asked
  // without one, so a call nobody was shown (or that an edit changed since)
  // asks its own question, and the run reports that one next with the
  // answers given so far.
  static awaitable<void> consult_gate(const ToolGate& gate, std::vector<Call>& calls, const RunContext& ctx) {
    json answers = ctx.tool_answers.is_object() ? ctx.tool_answers : json::object();
    std::optional<json> unnamed;
    if (ctx.tool_answers.is_null()) unnamed = ctx.resume_value;
    for (auto& c : calls) {
      if (!c.run) continue;
      std::optional<json> given = answer_for(answers, c.call);
      ToolDecision d = co_await ask(gate, c, given, ctx);
      if (d.kind == ToolDecision::Kind::Interrupt && !given && unnamed) {
        answers[c.call.id] = gate_answer(*unnamed, to_json(c.call));
        d = co_await ask(gate, c, std::exchange(unnamed, std::nullopt), ctx);
      }
      switch (d.kind) {
        case ToolDecision::Kind::Allow:
          if (d.args) {
            if (!d.args->is_object()) {
              c.run = false;
              c.settle("failed", "tool '" + c.call.name + "': the tool gate's arguments are not a JSON object");
              break;
            }
            // Used only to execute: messages, checkpoints and events keep
            // the model's arguments.
            c.arguments = std::move(*d.args);
          }
          break;
        case ToolDecision::Kind::Deny:
          c.run = false;
          c.settle("denied", std::move(d.reason));
          break;
        case ToolDecision::Kind::Interrupt: {
          NodeInterrupt stop(d.reason, d.payload ? std::move(*d.payload) : json());
          stop.set_tool_call(to_json(c.call));
          stop.set_tool_answers(std::move(answers));
          throw stop;
        }
        default:
          throw NonRetryableNodeError(std::make_exception_ptr(
              std::runtime_error("tool gate returned an unknown decision for tool '" + c.call.name + "'")));
      }
    }
  }

  // The answer kept for `call`, unless an edit changed the call since its
  // question showed it: that answer is dropped, so the call is asked again.
  static std::optional<json> answer_for(json& answers, const ToolCall& call) {
    auto a = answers.find(call.id);
    if (a == answers.end()) return std::nullopt;
    if (const json shown = a->value("call", json()); !shown.is_null() && !same_call(tool_call_from_json(shown), call)) {
      answers.erase(a);
      return std::nullopt;
    }
    return a->value("answer", json());
  }

  // Same name and arguments; arguments that both parse compare as JSON, so
  // an edit that only re-serialises them changes nothing.
  static bool same_call(const ToolCall& was, const ToolCall& now) {
    if (was.name != now.name) return false;
    if (was.arguments == now.arguments) return true;
    try {
      return support::parse_json(was.arguments) == support::parse_json(now.arguments);
    } catch (const std::exception&) {
      return false;
    }
  }

  static awaitable<ToolDecision> ask(const ToolGate& gate, const Call& c, std::optional<json> answer,
                                     const RunContext& ctx) {
    ToolGateContext gctx;
    gctx.resume_value = std::move(answer);
    gctx.thread_id = ctx.thread_id;
    gctx.step = ctx.step;
    gctx.cancel_token = ctx.cancel_token;
    try {
      co_return co_await gate(c.call, std::move(gctx));
    } catch (const support::HostInterrupt&) {
      throw;
    } catch (...) {
      throw NonRetryableNodeError(std::current_exception());
    }
  }

  // Names are read once, outside the lock: get_name may enter Python.
  const std::map<std::string, Tool*>& tools_by_name() {
    {
      std::lock_guard lock(mu_);
      if (by_name_) return *by_name_;
    }
    std::map<std::string, Tool*> m;
    for (const auto& t : tools_.tools()) m.emplace(t->get_name(), t.get());  // names are unique (compile time)
    std::lock_guard lock(mu_);
    if (!by_name_) by_name_ = std::move(m);
    return *by_name_;
  }

  std::string name_;
  std::string channel_;
  ToolSet tools_;
  std::mutex mu_;
  std::optional<std::map<std::string, Tool*>> by_name_;
};

}  // namespace

std::unique_ptr<GraphNode> make_tool_dispatch_node(const std::string& name, const json& config, const NodeContext& ctx) {
  std::string channel = MESSAGES_CHANNEL;
  if (const json* given = config_entry(config, "messages_channel")) {
    if (!given->is_string() || given->get<std::string>().empty())
      throw std::invalid_argument("node '" + name + "': tool_dispatch messages_channel must be a non-empty string");
    channel = given->get<std::string>();
  }
  check_unique_tool_names(name, ctx.tools);
  return std::make_unique<ToolDispatchNode>(name, std::move(channel), ctx.tools);
}

}  // namespace tarnel::graph
