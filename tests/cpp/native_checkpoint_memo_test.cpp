/*
 * Tests NativeCheckpointMemo, an in-memory side store for the engine-side data a durable store
 * drops: each checkpoint's typed_capture and each pending write's native_result, keyed by thread
 * and checkpoint id. `carrying` builds a checkpoint as saved and `loaded` builds it as read back,
 * with records only. Each test keeps some checkpoints, reloads them, calls restore and compares
 * shared pointers. Later tests give the memo a byte budget and check four things: shared message
 * history is counted once, older checkpoints go before whole threads, the least recently used
 * thread goes first, and nothing is kept that cannot fit.
 */
#include "tarnel/checkpoint/native_checkpoint_memo.hpp"

#include <gtest/gtest.h>

#include "osk/model.hpp"
#include "tarnel/graph/run_context.hpp"

using namespace tarnel::graph;

namespace {

// Each call gets a fresh id and its own newly allocated capture, so pointer equality later shows
// which save a restored capture came from.
Checkpoint carrying(const std::string& thread) {
  Checkpoint cp;
  cp.id = Checkpoint::generate_id();
  cp.thread_id = thread;
  cp.typed_capture = std::make_shared<const CheckpointTypedCapture>();
  return cp;
}

// The checkpoint as a durable store reads it back: the records alone.
Checkpoint loaded(const Checkpoint& saved) {
  Checkpoint cp;
  cp.id = saved.id;
  cp.thread_id = saved.thread_id;
  return cp;
}

// The result is freshly allocated so that a restored write can be matched to this exact object.
PendingWrite write_of(const std::string& task) {
  PendingWrite w;
  w.task_id = task;
  w.native_result = std::make_shared<const tarnel::graph::NodeResult>();
  return w;
}

}  // namespace

TEST(NativeCheckpointMemo, GivesALoadWhatItsSaveCarried) {
  NativeCheckpointMemo memo;
  Checkpoint a = carrying("t"), b = carrying("t");
  memo.keep(a);
  memo.keep(b);
  // The loaded records are handed over in reverse order, showing that restore matches by id and
  // not by position.
  std::vector<Checkpoint> back{loaded(b), loaded(a)};
  memo.restore(back);
  EXPECT_EQ(back[0].typed_capture, b.typed_capture);
  EXPECT_EQ(back[1].typed_capture, a.typed_capture);

  Checkpoint plain = loaded(a);  // saved again without engine-side data
  // Keeping a checkpoint with a null capture replaces the earlier entry for that id, so the next
  // restore yields null rather than the stale capture.
  memo.keep(plain);
  Checkpoint again = loaded(a);
  memo.restore(again);
  EXPECT_EQ(again.typed_capture, nullptr);

  Checkpoint other = loaded(b);
  other.thread_id = "u";  // the same id read under another thread finds nothing
  memo.restore(other);
  EXPECT_EQ(other.typed_capture, nullptr);
}

TEST(NativeCheckpointMemo, PendingWritesComeBackUntilTheirParentIsCleared) {
  NativeCheckpointMemo memo;
  PendingWrite kept = write_of("task-1");
  memo.keep_write("t", "p", kept);
  // The same task id under a different parent, q, is kept apart from the write under p.
  memo.keep_write("t", "q", write_of("task-1"));
  std::vector<PendingWrite> read{write_of("task-1"), write_of("task-2")};
  read[0].native_result = nullptr;
  read[1].native_result = nullptr;
  // Writes are matched by task id within the (thread, parent) pair; task-2 was never kept, so its
  // result stays null.
  memo.restore_writes("t", "p", read);
  EXPECT_EQ(read[0].native_result, kept.native_result);
  EXPECT_EQ(read[1].native_result, nullptr);

  // Clearing parent p drops only p's writes; the write under sibling q still restores below.
  memo.forget_writes("t", "p");
  read[0].native_result = nullptr;
  memo.restore_writes("t", "p", read);
  EXPECT_EQ(read[0].native_result, nullptr);
  std::vector<PendingWrite> sibling{PendingWrite{}};
  sibling[0].task_id = "task-1";
  memo.restore_writes("t", "q", sibling);
  EXPECT_NE(sibling[0].native_result, nullptr);
}

// A delete names each thread it drops (the store decides which are the
// thread's subgraph children): the memo forgets that thread alone.
TEST(NativeCheckpointMemo, ForgettingAThreadDropsThatThreadAlone) {
  NativeCheckpointMemo memo;
  Checkpoint parent = carrying("t"), child = carrying("t::sub"), namesake = carrying("t2");
  for (const auto* cp : {&parent, &child, &namesake}) memo.keep(*cp);
  // Only the exact id "t" goes; "t::sub" and "t2" share its prefix but survive, so the count falls
  // from 3 to 2.
  memo.forget_thread("t");
  EXPECT_EQ(memo.thread_count(), 2u);
  for (const auto* cp : {&child, &namesake}) {
    Checkpoint back = loaded(*cp);
    memo.restore(back);
    EXPECT_EQ(back.typed_capture, cp->typed_capture);
  }
  Checkpoint gone = loaded(parent);
  memo.restore(gone);
  EXPECT_EQ(gone.typed_capture, nullptr);
}

namespace {

// A capture holding `turns` replies of `signature_bytes` each, grown turn by
// turn from `base` as a run grows it.
MessageCapture grown(MessageCapture base, int turns, std::size_t signature_bytes) {
  // Each round appends one message with one thinking part whose signature is signature_bytes long;
  // chain_append extends base, so each result holds every earlier reply too.
  for (int i = 0; i < turns; ++i) {
    osk::Message reply;
    reply.parts.emplace_back(osk::Thinking{"mull", std::string(signature_bytes, 's')});
    base = chain_append(std::move(base), std::vector<osk::Message>{std::move(reply)});
  }
  return base;
}

Checkpoint with_history(const std::string& thread, MessageCapture history) {
  Checkpoint cp = carrying(thread);
  auto capture = std::make_shared<CheckpointTypedCapture>();
  capture->channels["messages"] = std::move(history);
  cp.typed_capture = std::move(capture);
  return cp;
}

// True only when restore reattached the very capture that was kept; this compares pointers, not
// contents.
bool holds(NativeCheckpointMemo& memo, const Checkpoint& saved) {
  Checkpoint back = loaded(saved);
  memo.restore(back);
  return back.typed_capture == saved.typed_capture;
}

// Bytes of signature per reply, large enough that replies dominate the memo's byte count.
constexpr std::size_t kReply = 10000;

}  // namespace

TEST(NativeCheckpointMemo, CountsWhatCheckpointsShareOnce) {
  NativeCheckpointMemo memo;
  Checkpoint first = with_history("t", grown(nullptr, 1, kReply));
  memo.keep(first);
  // One reply plus bookkeeping: more than kReply but less than two replies.
  const std::size_t one = memo.held_bytes();
  EXPECT_GT(one, kReply);
  EXPECT_LT(one, 2 * kReply);
  // Each later checkpoint adds its own reply, not the history again.
  MessageCapture history = first.typed_capture->channels.at("messages");
  for (int turn = 2; turn <= 20; ++turn) {
    history = grown(history, 1, kReply);
    memo.keep(with_history("t", history));
  }
  // Twenty checkpoints hold 1 to 20 replies each, so counting history per checkpoint would reach
  // 210 replies, while the bound allows about 20 replies plus 512 bytes per checkpoint.
  EXPECT_LT(memo.held_bytes(), 20 * one + 20 * 512);
  memo.forget_thread("t");
  // Dropping the only thread brings the count back to zero, so removal subtracts exactly what
  // keeping added.
  EXPECT_EQ(memo.held_bytes(), 0u);
}

TEST(NativeCheckpointMemo, LetsOlderCheckpointsGoBeforeWholeThreads) {
  // Room for both threads' newest checkpoints, not for everything.
  NativeCheckpointMemo memo(3 * kReply);
  Checkpoint a1 = with_history("a", grown(nullptr, 1, kReply));
  Checkpoint b1 = with_history("b", grown(nullptr, 1, kReply));
  memo.keep(a1);
  memo.keep_write("a", a1.id, write_of("task"));
  memo.keep(b1);
  Checkpoint a2 = with_history("a", grown(nullptr, 1, kReply));  // a history of its own
  // a2 does not share a1's history, so a third reply passes the 3*kReply budget; the memo drops
  // a's older checkpoint a1 and keeps thread b.
  memo.keep(a2);
  EXPECT_FALSE(holds(memo, a1));
  EXPECT_TRUE(holds(memo, a2));
  EXPECT_TRUE(holds(memo, b1));
  std::vector<PendingWrite> writes{write_of("task")};
  writes[0].native_result = nullptr;
  memo.restore_writes("a", a1.id, writes);
  EXPECT_EQ(writes[0].native_result, nullptr);  // gone with its checkpoint

  // Then the thread used longest ago goes whole.
  Checkpoint c1 = with_history("c", grown(nullptr, 1, kReply));
  Checkpoint touched = loaded(a2);
  memo.restore(touched);  // a is now newer than b
  // This overflows again, and with every thread down to one checkpoint, the least recently used
  // thread, b, goes whole.
  memo.keep(c1);
  EXPECT_FALSE(holds(memo, b1));
  EXPECT_TRUE(holds(memo, a2));
  EXPECT_TRUE(holds(memo, c1));
  EXPECT_EQ(memo.thread_count(), 2u);
  EXPECT_LE(memo.held_bytes(), 3 * kReply);
}

TEST(NativeCheckpointMemo, KeepsNothingTooLargeOrWithoutABudget) {
  // A zero budget keeps nothing, and a budget smaller than one checkpoint refuses that checkpoint
  // instead of holding it over budget.
  for (std::size_t budget : {std::size_t{0}, kReply / 2}) {
    NativeCheckpointMemo memo(budget);
    Checkpoint cp = with_history("t", grown(nullptr, 1, kReply));
    memo.keep(cp);
    EXPECT_FALSE(holds(memo, cp));
    EXPECT_EQ(memo.held_bytes(), 0u);
  }
  NativeCheckpointMemo off(0);
  // With no budget, even a pending write creates no thread entry.
  off.keep_write("t", "p", write_of("task"));
  EXPECT_EQ(off.thread_count(), 0u);
}

TEST(NativeCheckpointMemo, KeepsTheThreadsUsedLast) {
  // 2.5 replies of room fits two single-reply checkpoints but not three.
  NativeCheckpointMemo memo(2 * kReply + kReply / 2);
  Checkpoint a = with_history("a", grown(nullptr, 1, kReply)), b = with_history("b", grown(nullptr, 1, kReply)),
             c = with_history("c", grown(nullptr, 1, kReply));
  memo.keep(a);
  memo.keep(b);
  Checkpoint touched = loaded(a);
  memo.restore(touched);  // a is now newer than b
  // c forces one eviction; b goes rather than a because restoring a counted as a use.
  memo.keep(c);
  EXPECT_EQ(memo.thread_count(), 2u);
  EXPECT_TRUE(holds(memo, a));
  EXPECT_FALSE(holds(memo, b));
}
