#include "tarnel/checkpoint/native_checkpoint_memo.hpp"

#include <gtest/gtest.h>

#include "tarnel/graph/run_context.hpp"

using namespace tarnel::graph;

namespace {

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
  std::vector<Checkpoint> back{loaded(b), loaded(a)};
  memo.restore(back);
  EXPECT_EQ(back[0].typed_capture, b.typed_capture);
  EXPECT_EQ(back[1].typed_capture, a.typed_capture);

  Checkpoint plain = loaded(a);  // saved again without engine-side data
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
  memo.keep_write("t", "q", write_of("task-1"));
  std::vector<PendingWrite> read{write_of("task-1"), write_of("task-2")};
  read[0].native_result = nullptr;
  read[1].native_result = nullptr;
  memo.restore_writes("t", "p", read);
  EXPECT_EQ(read[0].native_result, kept.native_result);
  EXPECT_EQ(read[1].native_result, nullptr);

  memo.forget_writes("t", "p");
  read[0].native_result = nullptr;
  memo.restore_writes("t", "p", read);
  EXPECT_EQ(read[0].native_result, nullptr);
  std::vector<PendingWrite> sibling{PendingWrite{}};
  sibling[0].task_id = "task-1";
  memo.restore_writes("t", "q", sibling);
  EXPECT_NE(sibling[0].native_result, nullptr);
}

TEST(NativeCheckpointMemo, DeletingAThreadDropsItsChildrenButNotItsNamesakes) {
  NativeCheckpointMemo memo;
  Checkpoint parent = carrying("t"), child = carrying("t::sub"), namesake = carrying("t2");
  for (const auto* cp : {&parent, &child, &namesake}) memo.keep(*cp);
  memo.forget_thread("t");
  EXPECT_EQ(memo.thread_count(), 1u);
  Checkpoint back = loaded(namesake);
  memo.restore(back);
  EXPECT_EQ(back.typed_capture, namesake.typed_capture);
}

TEST(NativeCheckpointMemo, KeepsTheThreadsUsedLast) {
  NativeCheckpointMemo memo(2);
  Checkpoint a = carrying("a"), b = carrying("b"), c = carrying("c");
  memo.keep(a);
  memo.keep(b);
  Checkpoint touched = loaded(a);
  memo.restore(touched);  // a is now newer than b
  memo.keep(c);
  EXPECT_EQ(memo.thread_count(), 2u);
  Checkpoint back_a = loaded(a), back_b = loaded(b);
  memo.restore(back_a);
  memo.restore(back_b);
  EXPECT_EQ(back_a.typed_capture, a.typed_capture);
  EXPECT_EQ(back_b.typed_capture, nullptr);
}
