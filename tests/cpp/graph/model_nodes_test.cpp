// The model nodes (llm_call, intent_classifier) over a scripted provider.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "osk/accumulator.hpp"
#include "tarnel/graph/cancel.hpp"
#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/graph/engine.hpp"
#include "tarnel/graph/registry.hpp"
#include "tarnel/graph/run_context.hpp"
#include "tarnel/provider/message_conversion.hpp"
#include "tarnel/provider/provider.hpp"
#include "tarnel/provider/provider_errors.hpp"

namespace tg = tarnel::graph;
using tarnel::json;

namespace {

// One scripted model answer: text streamed in pieces, tool calls, usage; or
// a failure.
struct Reply {
  // Each piece becomes its own PartDelta, so streamed token events arrive in these pieces; for
  // example, "Let me " then "check.".
  std::vector<std::string> text;
  // Each pair becomes one ToolCall part, whose wire id is "call_" plus its part index.
  std::vector<std::pair<std::string, std::string>> calls;  // name, arguments
  // Reported as input_total in a Partial usage update; output_tokens is added only in the Final
  // one.
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // When set, execute emits Fail after the parts and returns at once, with no MessageSeal, usage,
  // Stop or Commit.
  std::optional<osk::ErrorKind> failure;
  // Only acts if the request carries a deadline; execute then sleeps until it and lets the failure
  // report the expiry.
  bool wait_for_deadline = false;  // fail DeadlineExceeded once the request's deadline passes
};

// What the provider was asked.
struct Seen {
  std::vector<osk::Message> messages;
  std::vector<std::string> tools;
  std::vector<tarnel::ChatTool> known;  // definitions beside the request, not offered
  std::string system;
  tarnel::ProviderMode mode = tarnel::ProviderMode::Collect;
};

// Shared by the test, ScriptedProvider and ScriptedExecutor; mu guards replies and seen while a
// run is in progress. dispatched counts every execute call, including one that finds no reply
// left.
struct Script {
  std::mutex mu;
  std::deque<Reply> replies;
  std::vector<Seen> seen;
  int dispatched = 0;
};

// PartBegin for message 0; kind and order come from the caller, and tool calls pass their wire id
// and tool name.
osk::PartBegin part_begin(std::uint32_t part, osk::PartKind kind, std::uint64_t order, std::string id = {},
                          std::string name = {}) {
  osk::PartBegin b;
  b.message = {0};
  b.part = {part};
  b.kind = kind;
  b.order = order;
  b.header.wire_id = std::move(id);
  b.header.name = std::move(name);
  return b;
}

class ScriptedExecutor : public tarnel::ProviderExecutor {
 public:
  explicit ScriptedExecutor(std::shared_ptr<Script> s) : script_(std::move(s)) {}

  // Pops the next scripted reply under the lock, throwing logic_error when none is left, then
  // replays it as an osk event stream. The outcome is whatever the local Accumulator built from
  // that stream.
  osk::SharedOutcome execute(const tarnel::PreparedProviderRequest& request) override {
    Reply reply;
    {
      std::lock_guard lock(script_->mu);
      ++script_->dispatched;
      if (script_->replies.empty()) throw std::logic_error("the model has no more scripted replies");
      reply = script_->replies.front();
      script_->replies.pop_front();
    }
    if (reply.wait_for_deadline && request.deadline()) std::this_thread::sleep_until(*request.deadline());
    osk::Accumulator acc;
    // Each event goes to the accumulator first and then to the request's observer, so observers
    // see exactly the sequence that the returned outcome was built from.
    auto emit = [&](const osk::Event& e) {
      acc.consume(e);
      if (request.on_event()) request.on_event()(e);
    };
    emit(osk::Begin{"gen"});
    emit(osk::MessageBegin{{0}, std::string("msg"), osk::Role::Assistant, nullptr});
    std::uint32_t part = 0;
    // Text, if any, takes part 0 and the calls follow. For tool_call_reply this gives text at part
    // 0 and the lookup call at part 1, with wire id "call_1".
    if (!reply.text.empty()) {
      emit(part_begin(part, osk::PartKind::Text, part));
      for (const auto& piece : reply.text) emit(osk::PartDelta{{part}, osk::PartKind::Text, piece, osk::DeltaChannel::Content});
      emit(osk::PartSeal{{part}, std::nullopt, nullptr});
      ++part;
    }
    for (const auto& [name, args] : reply.calls) {
      emit(part_begin(part, osk::PartKind::ToolCall, part, "call_" + std::to_string(part), name));
      emit(osk::PartDelta{{part}, osk::PartKind::ToolCall, args, osk::DeltaChannel::Content});
      emit(osk::PartSeal{{part}, std::nullopt, nullptr});
      ++part;
    }
    if (reply.failure) {
      osk::Error error;
      error.kind = *reply.failure;
      error.safe_message = "scripted failure";
      // Marks the failure as rejected before any output was produced.
      error.retry_safety = osk::RetrySafety::RejectedBeforeOutput;
      emit(osk::Fail{error});
      return acc.outcome({});
    }
    emit(osk::MessageSeal{{0}, nullptr});
    osk::Usage usage;
    // Two updates: Partial with the input count only, then Final with the output count added and
    // reconciled. The run test's totals (40 in, 12 out, 52 total) depend on these reported
    // numbers.
    usage.stage = osk::UsageStage::Partial;
    usage.input_total = osk::Count{reply.input_tokens, osk::Evidence::Reported};
    emit(osk::UsageUpdate{usage});
    usage.stage = osk::UsageStage::Final;
    usage.output_total = osk::Count{reply.output_tokens, osk::Evidence::Reported};
    osk::reconcile_usage(usage);
    emit(osk::UsageUpdate{usage});
    // ToolUse when the reply has calls, otherwise EndTurn.
    emit(osk::Stop{osk::StopReason{reply.calls.empty() ? osk::StopKind::EndTurn : osk::StopKind::ToolUse, "", {}, nullptr}});
    // Commit is the last event of a successful reply; the budget-cancel test uses it to cancel
    // right after the first call completes.
    emit(osk::Commit{"{}"});
    return acc.outcome({});
  }

 private:
  std::shared_ptr<Script> script_;
};

// Records each request in script->seen during prepare and admits it with a fixed 100-byte body,
// the request's max_output_tokens and the shared ScriptedExecutor. The budget tests measure
// against that 100-byte body.
class ScriptedProvider : public tarnel::Provider {
 public:
  explicit ScriptedProvider(std::shared_ptr<Script> s)
      : script_(s), executor_(std::make_shared<ScriptedExecutor>(std::move(s))) {}
  std::string get_name() const override { return "scripted"; }
  std::string_view family() const override { return "openai.chat"; }
  tarnel::PreparedProviderRequest prepare(tarnel::ProviderRequest request) override {
    Seen seen;
    // Typed messages of the request, so tests can check the roles and the length of the history
    // that each call received.
    seen.messages = tarnel::provider_request_messages(request);
    for (const auto& t : request.tools) seen.tools.push_back(t.name);
    // Tool definitions sent beside the request but not offered; the closing-graph test checks
    // which ones appear here.
    seen.known = request.known_tools;
    seen.system = request.controls.system;
    seen.mode = request.mode;
    {
      std::lock_guard lock(script_->mu);
      script_->seen.push_back(seen);
    }
    tarnel::PreparedProviderRequest::Admission a;
    a.family = "openai.chat";
    a.model = request.model;
    a.wire.body = std::string(100, 'x');  // 100 bytes for the budget's bound
    a.max_output_tokens = request.controls.max_output_tokens;
    a.executor = executor_;
    return tarnel::PreparedProviderRequest::admitted(std::move(a), request);
  }

 private:
  std::shared_ptr<Script> script_;
  std::shared_ptr<tarnel::ProviderExecutor> executor_;
};

class LookupTool : public tarnel::Tool {
 public:
  tarnel::ChatTool get_definition() const override { return {"lookup", "Looks a city up", json::object()}; }
  // The result depends on the "city" argument, or "?" when it is missing; tests compare it, for
  // example "sunny in Oslo".
  std::string execute(const json& arguments) override { return "sunny in " + arguments.value("city", std::string("?")); }
  std::string get_name() const override { return "lookup"; }
};

// Present only when Agent is built with with_forecast; no scripted reply ever calls it.
class ForecastTool : public tarnel::Tool {
 public:
  tarnel::ChatTool get_definition() const override { return {"forecast", "Forecasts", json::object()}; }
  std::string execute(const json&) override { return "rain"; }
  std::string get_name() const override { return "forecast"; }
};

// Answers the last assistant message's calls with the context's tools.
class ToolsNode : public tg::GraphNode {
 public:
  ToolsNode(std::string name, const tg::NodeContext& ctx) : name_(std::move(name)), ctx_(ctx) {}
  // Reads the messages channel and answers each tool call in the newest message. Each answer is
  // one tool-role JSON message whose arguments are parsed from the call's JSON string.
  asio::awaitable<tg::NodeResult> run(tg::NodeInput input) override {
    json out = json::array();
    const json messages = input.state.get("messages");
    for (const auto& call : messages.back()["tool_calls"]) {
      json m = json::object();
      m["role"] = "tool";
      m["tool_call_id"] = call["id"];
      m["tool_name"] = call["name"];
      // Always runs the first tool in the context, whatever the call's name; in Agent that is
      // LookupTool, which is pushed first.
      m["content"] = ctx_.tools.tools().front()->execute(json::parse(call["arguments"].get<std::string>()));
      out.push_back(std::move(m));
    }
    // Tool messages carry their portable form, so the typed history goes on.
    auto typed = std::make_shared<std::vector<osk::Message>>();
    // Each JSON tool message is converted to its portable typed form so that provider_messages
    // matches value one for one.
    for (const auto& m : out) typed->push_back(tarnel::portable_message(tarnel::chat_message_from_json(m)));
    tg::NodeResult r;
    tg::ChannelWrite w;
    w.channel = "messages";
    w.value = std::move(out);
    w.provider_messages = std::move(typed);
    r.writes.push_back(std::move(w));
    co_return r;
  }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  tg::NodeContext ctx_;
};

// Graph: start goes to agent; agent goes to tools while has_tool_calls holds, otherwise to the
// end; tools goes back to agent. The JSON patch installs llm_config at /nodes/agent/config, so
// Agent(json) configures the llm_call node.
json agent_graph(json llm_config = json::object()) {
  return json::parse(R"({"schema_version": 1, "name": "agent",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "test.tools"}},
    "edges": [{"from": "__start__", "to": "agent"}, {"from": "tools", "to": "agent"}],
    "conditional_edges": [{"from": "agent", "condition": "has_tool_calls",
                           "routes": {"true": "tools", "false": "__end__"}}]})")
      .patch(json::array({{{"op", "add"}, {"path", "/nodes/agent/config"}, {"value", llm_config}}}));
}

// Bundles a Script, an in-memory checkpoint store and an engine whose context uses
// ScriptedProvider, model "model-a", instructions "Be brief." and the lookup tool, plus forecast
// when asked.
struct Agent {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<tg::InMemoryCheckpointStore> store = std::make_shared<tg::InMemoryCheckpointStore>();
  std::unique_ptr<tg::GraphEngine> engine;

  explicit Agent(json llm_config = json::object(), json definition = nullptr, bool with_forecast = false) {
    tg::EngineConfig config;
    config.context.provider = std::make_shared<ScriptedProvider>(script);
    config.context.model = "model-a";
    config.context.instructions = "Be brief.";
    tg::ToolSet::Tools tools;
    tools.push_back(std::make_unique<LookupTool>());
    if (with_forecast) tools.push_back(std::make_unique<ForecastTool>());
    config.context.tools = tg::ToolSet(std::move(tools));
    config.checkpoint_store = store;
    tg::EngineResources resources;
    resources.registry = std::make_shared<tg::GraphRegistry>();
    resources.registry->register_type("test.tools", [](const std::string& name, const json&, const tg::NodeContext& ctx) {
      return std::make_unique<ToolsNode>(name, ctx);
    });
    // A non-null definition is used as given and llm_config is ignored; the classifier tests pass
    // nullptr for llm_config.
    engine = tg::GraphEngine::build(definition.is_null() ? agent_graph(std::move(llm_config)) : definition,
                                    std::move(config), std::move(resources));
  }
  void script_replies(std::initializer_list<Reply> replies) {
    for (const auto& r : replies) script->replies.push_back(r);
  }
};

// JSON input with one user message on thread "t" by default.
tg::RunConfig ask(const std::string& text, const std::string& thread = "t") {
  tg::RunConfig c;
  c.thread_id = thread;
  json m = json::object();
  m["role"] = "user";
  m["content"] = text;
  c.input = json::object();
  c.input["messages"] = json::array({m});
  return c;
}

// 10 input and 5 output tokens, the text "Let me check." in two pieces, and one lookup call for
// Oslo.
Reply tool_call_reply() {
  Reply r;
  r.text = {"Let me ", "check."};
  r.calls = {{"lookup", R"({"city":"Oslo"})"}};
  r.input_tokens = 10;
  r.output_tokens = 5;
  return r;
}

// 30 input and 7 output tokens, with the text "It is sunny in Oslo." in three pieces.
Reply answer_reply() {
  Reply r;
  r.text = {"It is ", "sunny ", "in Oslo."};
  r.input_tokens = 30;
  r.output_tokens = 7;
  return r;
}

TEST(LlmCall, ModelToolsLoopRunsUntilTheModelStops) {
  Agent a;
  a.script_replies({tool_call_reply(), answer_reply()});
  // Keyed by thread and node, as the "t/agent" lookup at the end shows.
  auto history = std::make_shared<tg::ProviderLoopHistory>();
  // A typed history from the start: the capture follows every write.
  tg::RunConfig config;
  config.thread_id = "t";
  osk::Message question;
  question.id = "q1";
  question.role = osk::Role::User;
  question.parts.push_back(osk::Text{"Weather in Oslo?"});
  // Typed input instead of JSON input; the question's id "q1" must survive into native_messages.
  config.provider_messages = std::vector<osk::Message>{question};
  config.provider_loop_history = history;
  std::vector<tg::GraphEvent> events;
  tg::RunResult r = a.engine->run_stream(config, [&](const tg::GraphEvent& e) { events.push_back(e); });

  EXPECT_FALSE(r.interrupted);
  EXPECT_EQ(r.execution_trace, (std::vector<std::string>{"agent", "tools", "agent"}));
  const json messages = r.output["channels"]["messages"]["value"];
  // User question, assistant call, tool answer, and the final assistant answer.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["tool_calls"][0]["name"], "lookup");
  EXPECT_EQ(messages[1]["tool_calls"][0]["arguments"], R"({"city":"Oslo"})");
  EXPECT_EQ(messages[2]["role"], "tool");
  EXPECT_EQ(messages[2]["content"], "sunny in Oslo");
  EXPECT_EQ(messages[3]["content"], "It is sunny in Oslo.");

  // The second call saw the whole conversation, with instructions and tools.
  ASSERT_EQ(a.script->seen.size(), 2u);
  const auto& second = a.script->seen[1];
  // Question, assistant call and tool answer; the final answer did not exist yet.
  ASSERT_EQ(second.messages.size(), 3u);
  EXPECT_EQ(second.messages[2].role, osk::Role::Tool);
  EXPECT_EQ(second.system, "Be brief.");
  EXPECT_EQ(second.tools, std::vector<std::string>{"lookup"});
  // Stream because the run used run_stream; the collect test uses run and sees Collect.
  EXPECT_EQ(second.mode, tarnel::ProviderMode::Stream);

  // Usage of both calls, charged; nothing left reserved.
  ASSERT_TRUE(r.usage.input_total && r.usage.output_total);
  // 40 = 10 + 30 and 12 = 5 + 7, so the totals sum both calls and 52 = 40 + 12.
  EXPECT_EQ(r.usage.input_total->value, 40u);
  EXPECT_EQ(r.usage.output_total->value, 12u);
  EXPECT_EQ(r.usage.total->value, 52u);
  ASSERT_EQ(r.provider_outcomes.size(), 2u);
  EXPECT_EQ(osk::outcome_text(*r.provider_outcomes[1]), "It is sunny in Oslo.");
  // The final reply is the run's typed history.
  ASSERT_EQ(r.native_messages.size(), 4u);
  EXPECT_EQ(r.native_messages[0].id, "q1");
  EXPECT_EQ(r.native_messages.back().role, osk::Role::Assistant);

  // Tokens, in order, tagged with their step.
  std::string step0, step2;
  // The tools node ran at step 1, so tokens arrive only at step 0 and step 2, each concatenating
  // back to that reply's full text.
  for (const auto& e : events) {
    if (e.type != tg::GraphEvent::Type::LLM_TOKEN) continue;
    EXPECT_EQ(e.node_name, "agent");
    (e.data["step"] == 0 ? step0 : step2) += e.data["text"].get<std::string>();
    EXPECT_TRUE(e.data["step"] == 0 || e.data["step"] == 2);
  }
  EXPECT_EQ(step0, "Let me check.");
  EXPECT_EQ(step2, "It is sunny in Oslo.");

  auto loops = history->snapshot();
  ASSERT_EQ(loops.count("t/agent"), 1u);
  // Two turns means two model calls recorded for this loop.
  EXPECT_EQ(loops["t/agent"].turns, 2u);
  EXPECT_FALSE(loops["t/agent"].client_calls_ready);
  EXPECT_EQ(loops["t/agent"].messages.size(), 4u);
}

// Each step's typed history is the previous step's with the step's messages
// after it: the checkpoints share the conversation instead of copying it.
TEST(LlmCall, TypedHistoryOfEachStepSharesThePreviousStepsMessages) {
  Agent a;
  a.script_replies({tool_call_reply(), answer_reply()});
  tg::RunConfig config;
  config.thread_id = "t";
  osk::Message question;
  question.role = osk::Role::User;
  question.parts.push_back(osk::Text{"Weather in Oslo?"});
  config.provider_messages = std::vector<osk::Message>{question};
  a.engine->run(config);

  std::vector<tg::MessageCapture> chains;  // oldest first: input, agent, tools, agent
  // Each capture is inserted at the front, reversing the listing; the sizes 1, 2, 3, 4 below
  // require list to yield newest first.
  for (const auto& cp : a.store->list("t", 10)) {
    ASSERT_TRUE(cp.typed_capture) << cp.step;
    chains.insert(chains.begin(), cp.typed_capture->channels.at("messages"));
  }
  ASSERT_EQ(chains.size(), 4u);
  const std::vector<std::size_t> sizes = {1, 2, 3, 4};
  for (std::size_t i = 0; i < chains.size(); ++i) {
    EXPECT_EQ(chains[i]->size, sizes[i]);
    // prev is the previous checkpoint's capture object itself, so a step's history is one new link
    // over the shared chain.
    if (i > 0) EXPECT_EQ(chains[i]->prev.get(), chains[i - 1].get()) << "step " << i;
  }
  // Walking the newest chain back yields the user question first.
  EXPECT_EQ(tarnel::graph::chain_items(chains.back().get()).front().role, osk::Role::User);
}

// A long loop through the built-in tool node: the typed history and the JSON
// messages, both grown a chunk per write, stay the same conversation in
// order, and every tool round answers the newest model turn's call.
TEST(LlmCall, LongToolLoopKeepsTypedAndJsonHistoriesInStep) {
  json definition = agent_graph();
  // The built-in tool_dispatch node replaces the test.tools node.
  definition["nodes"]["tools"]["type"] = "tool_dispatch";
  Agent a(json::object(), definition);
  // 40 rounds, each calling lookup for a different city, then one plain answer.
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    Reply call = tool_call_reply();
    call.calls = {{"lookup", json::object({{"city", "city" + std::to_string(i)}}).dump()}};
    a.script_replies({call});
  }
  a.script_replies({answer_reply()});
  tg::RunConfig config = ask("Weather in Oslo?");
  config.provider_messages = std::vector<osk::Message>{tarnel::portable_message(tarnel::chat_message_from_json(
      config.input["messages"][0]))};
  config.input = nullptr;
  // The loop needs 81 steps (41 agent, 40 tools), so 85 leaves slack without cutting it short.
  config.max_steps = 2 * kRounds + 5;
  tg::RunResult r = a.engine->run(config);

  const json messages = r.output["channels"]["messages"]["value"];
  // 82 = the question + 40 × (call + tool answer) + the final answer.
  ASSERT_EQ(messages.size(), 2u + 2 * kRounds);
  ASSERT_EQ(r.native_messages.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Index 0 is the user, odd indexes are assistants, and even ones are tool answers. For
    // example, i = 2 answers round 0 with "sunny in city0", since 2 / 2 - 1 = 0, and i = 80 gives
    // city39.
    const auto role = i == 0 ? osk::Role::User : i % 2 ? osk::Role::Assistant : osk::Role::Tool;
    EXPECT_EQ(r.native_messages[i].role, role) << i;
    if (role != osk::Role::Tool) continue;
    EXPECT_EQ(messages[i]["tool_call_id"], messages[i - 1]["tool_calls"][0]["id"]) << i;
    EXPECT_EQ(messages[i]["content"], "sunny in city" + std::to_string(i / 2 - 1)) << i;
  }
  // The last request carried the whole conversation so far.
  EXPECT_EQ(a.script->seen.back().messages.size(), messages.size() - 1);
}

TEST(LlmCall, CollectsWithoutTokensWhenNotStreamed) {
  // Node config overrides the context's model and instructions and turns tools off.
  Agent a(json::parse(R"({"model": "model-b", "instructions": "Answer in French.", "use_tools": false,
                          "controls": {"max_output_tokens": 64, "temperature": 0.5}})"));
  a.script_replies({answer_reply()});
  auto usage = std::make_shared<tarnel::UsageAccumulator>();
  tg::RunConfig config = ask("Hi");
  config.usage = usage;
  tg::RunResult r = a.engine->run(config);
  ASSERT_EQ(a.script->seen.size(), 1u);
  EXPECT_EQ(a.script->seen[0].mode, tarnel::ProviderMode::Collect);
  EXPECT_EQ(a.script->seen[0].system, "Answer in French.");
  EXPECT_TRUE(a.script->seen[0].tools.empty());
  // 37 = 30 + 7 from the single answer; nothing remains reserved after settlement.
  EXPECT_EQ(usage->authority_snapshot().charged, 37u);
  EXPECT_EQ(usage->authority_snapshot().reserved, 0u);
  EXPECT_EQ(r.output["channels"]["messages"]["value"].size(), 2u);
}

TEST(LlmCall, StopsAtASafePointBeforeExceedingTheTokenBudget) {
  // The first call (10 + 5 tokens) fits; the second would need its bound
  // (100 body bytes + 64 output tokens) on top of the 15 charged.
  Agent a(json::parse(R"({"controls": {"max_output_tokens": 64}})"));
  a.script_replies({tool_call_reply(), answer_reply()});
  tg::RunConfig config = ask("Weather?");
  // The first call needs 100 + 64 = 164 ≤ 170; the second would need 15 + 164 = 179 > 170, so it
  // is refused.
  config.model_token_budget = 170;
  tg::RunResult r = a.engine->run(config);
  EXPECT_EQ(a.script->dispatched, 1);
  EXPECT_TRUE(r.output["_tarnel"]["safe_point"].get<bool>());
  EXPECT_FALSE(r.output["_tarnel"]["max_steps_exhausted"].get<bool>());
  EXPECT_EQ(r.execution_trace, (std::vector<std::string>{"agent", "tools"}));
  // The abandoned step is the checkpoint's next work: resuming finishes it.
  auto latest = a.store->load_latest("t");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->next_nodes, std::vector<std::string>{"agent"});
  // Resuming with no input runs the pending agent step, which dispatches the second reply.
  tg::RunResult resumed = a.engine->resume("t", nullptr, nullptr);
  EXPECT_EQ(a.script->dispatched, 2);
  EXPECT_FALSE(resumed.output["_tarnel"]["safe_point"].get<bool>());
  EXPECT_EQ(resumed.output["channels"]["messages"]["value"].back()["content"], "It is sunny in Oslo.");
}

TEST(LlmCall, MaxStepsStopsTheLoopWithWorkLeft) {
  Agent a;
  a.script_replies({tool_call_reply(), answer_reply()});
  tg::RunConfig config = ask("Weather?");
  // One step runs the agent's tool call; the tools node is left undone and the exhausted flag is
  // set.
  config.max_steps = 1;
  tg::RunResult r = a.engine->run(config);
  EXPECT_TRUE(r.output["_tarnel"]["max_steps_exhausted"].get<bool>());
  EXPECT_EQ(a.script->dispatched, 1);
}

TEST(LlmCall, RunDeadlineDuringTheCallIsASafePoint) {
  Agent a;
  Reply slow;
  slow.wait_for_deadline = true;
  slow.failure = osk::ErrorKind::DeadlineExceeded;
  a.script_replies({slow});
  tg::RunMetadata meta;
  // 50,000,000 ns = 50 ms from now; the scripted reply sleeps until then and fails with
  // DeadlineExceeded.
  meta.deadline = tg::steady_now_ns() + 50'000'000;
  tg::RunResult r = a.engine->run(ask("Hi"), meta);
  EXPECT_TRUE(r.output["_tarnel"]["safe_point"].get<bool>());
  EXPECT_EQ(r.provider_outcomes.size(), 1u);
  // The outcome is kept, but the agent step did not complete, so the trace is empty.
  EXPECT_TRUE(r.execution_trace.empty());
}

TEST(LlmCall, CancelledBudgetTokenStopsBeforeTheNextCall) {
  auto budget = std::make_shared<tg::CancelToken>();
  Agent a;
  a.script_replies({tool_call_reply(), answer_reply()});
  tg::RunMetadata meta;
  meta.budget_cancel_token = budget;
  tg::RunConfig config = ask("Weather?");
  // The budget is cancelled at the first call's Commit, so the second call is refused at a safe
  // point.
  config.on_provider_event = [budget](const osk::Event& e) {
    if (std::holds_alternative<osk::Commit>(e)) budget->cancel();
  };
  tg::RunResult r = a.engine->run(config, meta);
  EXPECT_EQ(a.script->dispatched, 1);
  EXPECT_TRUE(r.output["_tarnel"]["safe_point"].get<bool>());
}

TEST(LlmCall, ProviderFailureFailsTheNode) {
  Agent a;
  Reply bad;
  bad.failure = osk::ErrorKind::RateLimited;
  a.script_replies({bad});
  try {
    a.engine->run(ask("Hi"));
    FAIL() << "expected a node failure";
  } catch (const tg::NodeExecutionError& e) {
    EXPECT_EQ(e.node_name(), "agent");
    try {
      std::rethrow_exception(e.inner());
    } catch (const tarnel::ProviderOutcomeError& inner) {
      EXPECT_STREQ(inner.what(), "provider call failed (RateLimited): scripted failure");
      ASSERT_TRUE(inner.outcome());
      // Index 1 is the outcome alternative produced by the failed scripted stream.
      EXPECT_EQ(inner.outcome()->index(), 1u);
    }
  }
}

TEST(LlmCall, CancelledRunRaisesRunCancelled) {
  Agent a;
  auto token = std::make_shared<tg::CancelToken>();
  tg::RunConfig config = ask("Hi");
  config.cancel_token = token;
  // Cancelled before the run starts, so no request is dispatched.
  token->cancel();
  EXPECT_THROW(a.engine->run(config), tg::RunCancelled);
  EXPECT_EQ(a.script->dispatched, 0);
}

TEST(LlmCall, ConfigurationErrorsAreReportedAtCompile) {
  // Bad node config is rejected while the engine is built: an unknown control key, a negative
  // token bound and a non-boolean use_tools.
  EXPECT_THROW(Agent(json::parse(R"({"controls": {"bogus": 1}})")), std::invalid_argument);
  EXPECT_THROW(Agent(json::parse(R"({"controls": {"max_output_tokens": -1}})")), std::invalid_argument);
  EXPECT_THROW(Agent(json::parse(R"({"use_tools": "yes"})")), std::invalid_argument);
}

TEST(LlmCall, MissingProviderFailsTheRun) {
  tg::EngineConfig config;
  // The context has no provider, yet the build succeeds; only running the node fails.
  auto engine = tg::GraphEngine::build(json::parse(R"({"schema_version": 1, "name": "g",
      "channels": {"messages": {"reducer": "append"}}, "nodes": {"agent": {"type": "llm_call"}},
      "edges": [{"from": "__start__", "to": "agent"}]})"),
                                       std::move(config), tg::EngineResources{});
  EXPECT_THROW(engine->run(ask("Hi")), tg::NodeExecutionError);
}

// extra is spliced into the classifier config right after intents, for example to add a fallback.
json classifier_graph(const std::string& extra) {
  return json::parse(R"({"schema_version": 1, "name": "router",
    "channels": {"messages": {"reducer": "append"}, "route": {}},
    "nodes": {"classify": {"type": "intent_classifier",
                           "config": {"intents": ["refund", "question"])" + extra + R"(}}},
    "edges": [{"from": "__start__", "to": "classify"}]})");
}

TEST(IntentClassifier, WritesTheNamedIntentOrTheFallback) {
  struct Case {
    const char* answer;
    const char* extra;
    const char* label;
  } cases[] = {
      {"  Refund \n", "", "refund"},
      {R"({"intent": "QUESTION"})", "", "question"},
      {"I would say refund", "", "refund"},  // not a label: the fallback (first intent)
      {"weather", R"(, "fallback": "question")", "question"},
  };
  for (const auto& c : cases) {
    Agent a(nullptr, classifier_graph(c.extra));
    Reply reply;
    reply.text = {c.answer};
    a.script_replies({reply});
    tg::RunResult r = a.engine->run(ask("My kettle leaks"));
    EXPECT_EQ(r.output["channels"]["route"]["value"], c.label) << c.answer;
    ASSERT_EQ(a.script->seen.size(), 1u);
    // The system prompt lists the intents joined by ", ", and no tools are offered.
    EXPECT_NE(a.script->seen[0].system.find("refund, question"), std::string::npos);
    EXPECT_TRUE(a.script->seen[0].tools.empty());
  }
  // An empty intent list is rejected while the engine is built.
  EXPECT_THROW(Agent(nullptr, json::parse(R"({"schema_version": 1, "name": "r", "channels": {"route": {}},
      "nodes": {"c": {"type": "intent_classifier", "config": {"intents": []}}},
      "edges": [{"from": "__start__", "to": "c"}]})")),
               std::invalid_argument);
}

// A model node that offers no tools, after a tool round, hands the provider
// the definitions of the context's tools the conversation called (a vendor
// may want them declared); a node that offers tools, or whose conversation
// called none, hands none.
TEST(LlmCall, ACallWithoutToolsAfterARoundCarriesTheCalledToolsDefinitions) {
  Agent a(nullptr, json::parse(R"({"schema_version": 1, "name": "closing",
    "channels": {"messages": {"reducer": "append", "default": []}, "route": {}},
    "nodes": {"greet": {"type": "llm_call", "config": {"use_tools": false}}, "agent": {"type": "llm_call"},
              "tools": {"type": "test.tools"}, "finish": {"type": "llm_call", "config": {"use_tools": false}},
              "classify": {"type": "intent_classifier", "config": {"intents": ["done"]}}},
    "edges": [{"from": "__start__", "to": "greet"}, {"from": "greet", "to": "agent"}, {"from": "agent", "to": "tools"},
              {"from": "tools", "to": "finish"}, {"from": "finish", "to": "classify"}]})"),
          true);
  // The replies are used in order by greet, agent (a tool call), finish and classify.
  a.script_replies({answer_reply(), tool_call_reply(), answer_reply(), answer_reply()});
  tg::RunResult r = a.engine->run(ask("Weather?"));
  EXPECT_EQ(r.execution_trace, (std::vector<std::string>{"greet", "agent", "tools", "finish", "classify"}));
  ASSERT_EQ(a.script->seen.size(), 4u);
  // greet runs before any tool call, so no definitions go with it.
  EXPECT_TRUE(a.script->seen[0].known.empty());  // no call yet
  EXPECT_EQ(a.script->seen[1].tools, (std::vector<std::string>{"lookup", "forecast"}));
  EXPECT_TRUE(a.script->seen[1].known.empty());  // offered
  // finish and classify offer no tools, and both get only lookup, the one tool that was called.
  for (int node : {2, 3}) {
    const auto& seen = a.script->seen[node];
    EXPECT_TRUE(seen.tools.empty()) << node;
    ASSERT_EQ(seen.known.size(), 1u) << node;  // forecast was never called
    EXPECT_EQ(seen.known[0].name, "lookup");
    EXPECT_EQ(seen.known[0].description, "Looks a city up");
  }
}

}  // namespace

namespace {

TEST(LlmCall, SafePointInsideASubgraphStopsTheParent) {
  Agent a(nullptr, json::parse(R"({"schema_version": 1, "name": "outer",
      "channels": {"messages": {"reducer": "append", "default": []}},
      "nodes": {"sub": {"type": "subgraph", "config": {"graph": {"schema_version": 1, "name": "inner",
          "channels": {"messages": {"reducer": "append", "default": []}},
          "nodes": {"agent": {"type": "llm_call", "config": {"controls": {"max_output_tokens": 64}}}},
          "edges": [{"from": "__start__", "to": "agent"}]}}}},
      "edges": [{"from": "__start__", "to": "sub"}]})"));
  tg::RunConfig config = ask("Hi");
  // 10 is below the 100-byte body bound alone, so the inner agent is refused before dispatch and
  // the safe point ends the outer run too.
  config.model_token_budget = 10;
  tg::RunResult r = a.engine->run(config);
  EXPECT_TRUE(r.output["_tarnel"]["safe_point"].get<bool>());
  EXPECT_TRUE(r.execution_trace.empty());
  EXPECT_EQ(a.script->dispatched, 0);
}

}  // namespace
