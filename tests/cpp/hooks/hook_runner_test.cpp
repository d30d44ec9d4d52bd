/*
 * Tests the hook runtime end to end against a scripted backend. Each Fixture admits the given
 * definitions into a registry that resolves only target "t", records every backend call in a
 * shared Script, and wires a MandatoryHookRunner with an in-memory journal into a HookRuntime with
 * a time limit. fire() runs one firing to completion on its own io_context and returns the
 * exception it ended with, so tests read both the outcome and the order of calls. The last two
 * tests check definition validation and JSON pointer resolution directly, without a Fixture.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tarnel/hooks/runtime.hpp"
#include "tests/cpp/frame_end.hpp"

using tarnel::json;
using namespace tarnel;

namespace {

// Gives the target contract a tool to point at; in these tests the scripted backend answers each
// attempt, and only the name "t" has to match the definitions' target.
class NoTool final : public Tool {
 public:
  ChatTool get_definition() const override { return {"t", "", nullptr}; }
  std::string execute(const json&) override { return {}; }
  std::string get_name() const override { return "t"; }
};

// Builds a definition aimed at target "t". `shape` lets a test set any other field before
// create(), which validates the record and throws std::invalid_argument on a malformed one, as
// RefusesMalformedRecords shows.
HookDefinition definition(std::string id, HookPhase phase, std::uint32_t priority = 0,
                          void (*shape)(HookDefinitionData&) = nullptr) {
  HookDefinitionData d;
  d.definition_id = std::move(id);
  d.target_id = "t";
  d.phase = phase;
  d.priority = priority;
  if (shape) shape(d);
  return HookDefinition::create(std::move(d));
}

// What the backend saw, and how it answers: a target id in `fail` fails,
// one in `hang` sleeps past any time limit the tests use, one in `gated`
// waits until the gate opens.
struct Script {
  std::mutex mu;
  // One entry per attempt, in call order, so a retried hook appears once per try.
  std::vector<std::pair<std::string, json>> seen;  // definition id, input
  std::set<std::string> fail, hang, gated;
  std::condition_variable gate_cv;
  bool gate_open = false;
  // Lets a test see that a gated hook thread got past its wait and is returning.
  int returned = 0;  // gated calls past the gate

  // The flag is set under `mu` before notifying, so a waiter checking the predicate cannot miss
  // it.
  void open_gate() {
    std::lock_guard lock(mu);
    gate_open = true;
    gate_cv.notify_all();
  }
};

struct Fixture {
  NoTool tool;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<InMemoryHookJournal> journal = std::make_shared<InMemoryHookJournal>();
  std::shared_ptr<HookRuntime> runtime;

  // The limit, 5 s unless a test passes one, bounds each hook attempt in the runtime; timed-out
  // messages quote it, as in "timed out after 50 ms".
  explicit Fixture(const std::vector<HookDefinition>& defs, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    HookTargetContract contract{&tool, {}, ToolEffectClass::ExternalWrite};
    auto registry = std::make_shared<HookRegistry>(
        [contract](std::string_view id) -> std::optional<HookTargetContract> {
          if (id == "t") return contract;
          return std::nullopt;
        },
        std::set<std::string>{});
    for (const auto& d : defs) registry->admit(d);
    // The backend holds its own shared_ptr copy, so Script lives as long as the backend does, not
    // just as long as this local.
    auto script_ = script;
    HookExecutionBackend backend = [script_](const HookInvocation& inv, const RuntimeEvent&, std::uint32_t attempt,
                                             ToolExecutionContext) -> asio::awaitable<HookExecutionAttempt> {
      bool fail, hang;
      {
        std::unique_lock lock(script_->mu);
        script_->seen.emplace_back(inv.definition_id, inv.input);
        fail = script_->fail.count(inv.definition_id) > 0;
        hang = script_->hang.count(inv.definition_id) > 0;
        // The wait releases `mu` while blocked, so open_gate() and order() can still take the lock
        // while a hook sits at the gate.
        if (script_->gated.count(inv.definition_id) > 0) {
          script_->gate_cv.wait(lock, [&] { return script_->gate_open; });
          ++script_->returned;
        }
      }
      // Sleeps outside the lock for 2000 ms, past the 50 and 100 ms limits used, so only the
      // runtime's limit can end such an attempt within the 1500 ms the tests allow.
      if (hang) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
      auto state = fail ? HookExecutionState::Failed : HookExecutionState::Succeeded;
      std::string text = fail ? "boom" : "ok";
      // A failed attempt carries the text "boom", which becomes the tail of the blocked message,
      // for example "hook 'a' failed closed at MessageAdmitted: boom".
      co_return HookExecutionAttempt{
          HookExecutionReceipt::create({inv.invocation_id, attempt, state, inv.invocation_id, true, !fail, text, text}),
          {}};
    };
    auto runner = std::make_shared<MandatoryHookRunner>(journal, registry, backend, nullptr, "test-runner");
    runtime = std::make_shared<HookRuntime>(runner, limit);
  }

  // Fires on a run-local io_context, as a synchronous graph run does.
  std::exception_ptr fire(HookPhase phase, json data = json::object()) {
    // A fresh context per call: io.run() returns only once the firing completes, so fire() is
    // synchronous, and `error` stays null unless the firing threw.
    asio::io_context io;
    std::exception_ptr error;
    asio::co_spawn(io, runtime->fire(make_runtime_event(phase, "owner", "run-1", std::move(data))),
                   [&](std::exception_ptr e) { error = e; });
    io.run();
    return error;
  }

  std::vector<std::string> order() {
    std::lock_guard lock(script->mu);
    std::vector<std::string> ids;
    for (const auto& [id, input] : script->seen) ids.push_back(id);
    return ids;
  }
};

// Null becomes "<not blocked>" and any other exception "<other>", so a wrong outcome shows as a
// readable string mismatch rather than an escaped exception.
std::string blocked_text(std::exception_ptr e) {
  if (!e) return "<not blocked>";
  try {
    std::rethrow_exception(e);
  } catch (const HookBoundaryBlocked& b) {
    return b.what();
  } catch (...) {
    return "<other>";
  }
}

}  // namespace

// "z" has priority 0 and runs first; "a" and "b" share priority 1 and go by id; "other" belongs to
// RunCancelled and must not run.
TEST(HookRunner, FiresOnlyThePhaseInPriorityThenIdOrder) {
  Fixture f({definition("b", HookPhase::RunFailed, 1), definition("a", HookPhase::RunFailed, 1),
             definition("z", HookPhase::RunFailed, 0), definition("other", HookPhase::RunCancelled)});
  EXPECT_FALSE(f.fire(HookPhase::RunFailed));
  EXPECT_EQ(f.order(), (std::vector<std::string>{"z", "a", "b"}));
}

// "a" (priority 0) fails, the firing throws at once, and "b" never reaches the backend.
TEST(HookRunner, FailClosedBlocksAndSkipsLaterHooks) {
  Fixture f({definition("a", HookPhase::MessageAdmitted, 0), definition("b", HookPhase::MessageAdmitted, 1)});
  f.script->fail.insert("a");
  EXPECT_EQ(blocked_text(f.fire(HookPhase::MessageAdmitted)), "hook 'a' failed closed at MessageAdmitted: boom");
  EXPECT_EQ(f.order(), (std::vector<std::string>{"a"}));
}

TEST(HookRunner, ContinueAndObservationalHooksNeverBlock) {
  Fixture f({definition("cont", HookPhase::RunFailed, 0,
                        [](HookDefinitionData& d) { d.failure_mode = HookFailureMode::Continue; }),
             definition("obs", HookPhase::RunFailed, 1,
                        [](HookDefinitionData& d) { d.delivery = HookDelivery::DurableObservational; }),
             definition("once", HookPhase::RunFailed, 2,
                        [](HookDefinitionData& d) {
                          d.delivery = HookDelivery::DurableObservational;
                          d.idempotency = HookIdempotency::NonIdempotent;
                        }),
             definition("last", HookPhase::RunFailed, 3)});
  // "cont" fails once and the firing goes on; "obs" is tried three times; "once", being
  // non-idempotent, only once; "last" succeeds. That gives six journal entries, with entries[3]
  // being the third attempt of "obs".
  f.script->fail = {"cont", "obs", "once"};
  EXPECT_FALSE(f.fire(HookPhase::RunFailed));
  // Idempotent observational hooks get three attempts, others one.
  EXPECT_EQ(f.order(), (std::vector<std::string>{"cont", "obs", "obs", "obs", "once", "last"}));
  auto entries = f.journal->entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[3].receipt.attempt, 3u);
  EXPECT_EQ(entries[5].receipt.state, HookExecutionState::Succeeded);
}

TEST(HookRunner, ATimedOutAttemptBlocksWithinTheLimit) {
  Fixture f({definition("slow", HookPhase::CheckpointPublished)}, std::chrono::milliseconds(50));
  f.script->hang.insert("slow");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(blocked_text(f.fire(HookPhase::CheckpointPublished)),
            "hook 'slow' failed closed at CheckpointPublished: timed out after 50 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(f.journal->entries().at(0).receipt.state, HookExecutionState::TimedOut);
}

// The limits run apart from the hook threads: with all four stuck, every
// firing still ends at its limit, also those still waiting for a thread.
TEST(HookRunner, LimitsHoldWhileEveryHookThreadIsStuck) {
  // Six firings, each on its own thread and io_context, against the four hook threads the comment
  // above speaks of, so two must wait for a thread and still end at the 100 ms limit.
  Fixture f({definition("slow", HookPhase::CheckpointPublished)}, std::chrono::milliseconds(100));
  f.script->hang.insert("slow");
  std::vector<std::thread> firings;
  std::vector<std::string> texts(6);
  std::vector<std::chrono::steady_clock::duration> waited(6);
  for (std::size_t i = 0; i < texts.size(); ++i)
    firings.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      texts[i] = blocked_text(f.fire(HookPhase::CheckpointPublished, json{{"i", i}}));
      waited[i] = std::chrono::steady_clock::now() - start;
    });
  for (auto& t : firings) t.join();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], "hook 'slow' failed closed at CheckpointPublished: timed out after 100 ms");
    EXPECT_LT(waited[i], std::chrono::milliseconds(1500));
  }
}

// The firing run's io_context goes away while a hook runs; the attempt ends
// afterwards, on the hook thread when the hook returns or on the deadline
// thread at the limit. The firing goes with its context, on the thread
// destroying it, and nothing resumes it later.
TEST(HookRunner, AFiringGoesWithItsContext) {
  // With a 50 ms limit the deadline ends the attempt; with 60000 ms only opening the gate can end
  // it.
  for (const bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "ended by the limit" : "ended by the hook");
    Fixture f({definition("gated", HookPhase::RunFailed)},
              by_deadline ? std::chrono::milliseconds(50) : std::chrono::milliseconds(60000));
    f.script->gated.insert("gated");
    auto io = std::make_unique<asio::io_context>();
    // `where` is expected to hold this thread's id once io.reset() destroys the context, showing
    // the firing's frame ended there; `ended` stays false because the coroutine never resumes past
    // fire().
    auto where = std::make_shared<std::atomic<std::thread::id>>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        *io,
        [runtime = f.runtime, where, ended]() -> asio::awaitable<void> {
          tarnel::testing::FrameEnd end{where};
          try {
            co_await runtime->fire(make_runtime_event(HookPhase::RunFailed, "owner", "run-1", json::object()));
          } catch (const HookBoundaryBlocked&) {
          }
          ended->store(true);
        },
        asio::detached);
    // Runs the context in 5 ms slices, at most 1000 of them, until the backend has seen the hook,
    // which then sits blocked at the gate.
    for (int i = 0; i < 1000 && f.order().empty(); ++i) io->run_for(std::chrono::milliseconds(5));
    ASSERT_EQ(f.order(), (std::vector<std::string>{"gated"}));
    ASSERT_FALSE(*ended) << "the attempt ended before the context went";
    // Destroys the context while the firing is suspended on the running attempt.
    io.reset();
    EXPECT_EQ(where->load(), std::this_thread::get_id());
    if (!by_deadline) {
      // Lets the hook return, then polls `returned` in 2 ms steps until the hook thread is past
      // the gate.
      f.script->open_gate();
      for (int i = 0; i < 1000; ++i) {
        {
          std::lock_guard lock(f.script->mu);
          if (f.script->returned > 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    // Past the limit, or past the hook's return: the attempt has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // Also releases the gate in the deadline case so the hook thread can finish; the firing must
    // not run again either way.
    f.script->open_gate();
    EXPECT_FALSE(*ended) << "the firing resumed in a context that is gone";
  }
}

// "match" needs both the data pointer /tool/name to equal "lookup" and the owner scope to equal
// "owner". Its template fills only values that are a whole placeholder: "{{/nope}}" resolves to
// nothing and becomes null, and "a {{/tool/name}}" stays verbatim. "missing" tests /absent, which
// is not in the data, so it never runs; "pointer" gets element 1 of [1, 2], that is 2.
TEST(HookRunner, PredicatesSelectAndMappersShapeTheInput) {
  Fixture f({definition("match", HookPhase::AfterToolExecution, 0,
                        [](HookDefinitionData& d) {
                          d.predicate.kind = HookPredicateKind::All;
                          HookPredicate eq;
                          eq.kind = HookPredicateKind::Equals;
                          eq.field = RuntimeEventField::DataPointer;
                          eq.pointer = "/tool/name";
                          eq.value = "lookup";
                          HookPredicate owner;
                          owner.kind = HookPredicateKind::Equals;
                          owner.field = RuntimeEventField::OwnerScope;
                          owner.value = "owner";
                          d.predicate.children = {eq, owner};
                          d.input_mapper.kind = HookInputMapperKind::Template;
                          d.input_mapper.value_template =
                              json{{"n", "{{/tool/name}}"}, {"t", "{{$type}}"}, {"r", "{{$run_id}}"},
                                   {"missing", "{{/nope}}"}, {"plain", "a {{/tool/name}}"}};
                        }),
             definition("missing", HookPhase::AfterToolExecution, 1,
                        [](HookDefinitionData& d) {
                          d.predicate.kind = HookPredicateKind::Exists;
                          d.predicate.field = RuntimeEventField::DataPointer;
                          d.predicate.pointer = "/absent";
                        }),
             definition("pointer", HookPhase::AfterToolExecution, 2,
                        [](HookDefinitionData& d) { d.input_mapper.json_pointer = "/list/1"; })});
  EXPECT_FALSE(f.fire(HookPhase::AfterToolExecution, json{{"tool", {{"name", "lookup"}}}, {"list", {1, 2}}}));
  std::lock_guard lock(f.script->mu);
  ASSERT_EQ(f.script->seen.size(), 2u);
  EXPECT_EQ(f.script->seen[0].second, (json{{"n", "lookup"}, {"t", "AfterToolExecution"}, {"r", "run-1"},
                                           {"missing", nullptr}, {"plain", "a {{/tool/name}}"}}));
  EXPECT_EQ(f.script->seen[1], (std::pair<std::string, json>{"pointer", 2}));
}

// Each record breaks one rule: a pointer without a leading slash, the escape "~2", a Not with no
// child, a child under the default predicate, a NaN value, a control character, the byte 0xff
// (invalid UTF-8), a 257-character id, phase value 9, a HostMapper mapper, and Not nested 40
// levels deep.
TEST(HookDefinitionModel, RefusesMalformedRecords) {
  auto refused = [](void (*shape)(HookDefinitionData&)) {
    HookDefinitionData d;
    shape(d);
    EXPECT_THROW(HookDefinition::create(d), std::invalid_argument);
  };
  refused([](HookDefinitionData& d) { d.predicate.pointer = "no-slash"; });
  refused([](HookDefinitionData& d) { d.input_mapper.json_pointer = "/bad~2"; });
  refused([](HookDefinitionData& d) { d.predicate.kind = HookPredicateKind::Not; });
  refused([](HookDefinitionData& d) { d.predicate.children.emplace_back(); });
  refused([](HookDefinitionData& d) { d.predicate.value = std::nan(""); });
  refused([](HookDefinitionData& d) { d.definition_id = std::string("a\x01"); });
  refused([](HookDefinitionData& d) { d.target_id = "\xff"; });
  refused([](HookDefinitionData& d) { d.definition_id = std::string(257, 'a'); });
  refused([](HookDefinitionData& d) { d.phase = static_cast<HookPhase>(9); });
  refused([](HookDefinitionData& d) { d.input_mapper.kind = HookInputMapperKind::HostMapper; });
  refused([](HookDefinitionData& d) {
    HookPredicate* p = &d.predicate;
    for (int i = 0; i < 40; ++i) {
      p->kind = HookPredicateKind::Not;
      p->children.emplace_back();
      p = &p->children.back();
    }
  });
}

// "~1" decodes to '/' and "~0" to '~', so "/a~1b/~0" reaches key "a/b" and then "~", giving 1. The
// empty pointer returns the document itself, by address. A leading-zero index, an index past the
// end, "-", a missing key and a step into a number each give nullptr.
TEST(HookDefinitionModel, PointersFollowRfc6901) {
  json doc = json{{"a/b", {{"~", 1}}}, {"arr", {10, 20}}};
  EXPECT_EQ(*resolve_json_pointer(doc, "/a~1b/~0"), 1);
  EXPECT_EQ(*resolve_json_pointer(doc, "/arr/1"), 20);
  EXPECT_EQ(resolve_json_pointer(doc, ""), &doc);
  for (const char* unresolved : {"/arr/01", "/arr/2", "/arr/-", "/x", "/arr/1/x"})
    EXPECT_EQ(resolve_json_pointer(doc, unresolved), nullptr) << unresolved;
}
