// Objects made in their thread's spare block: one object at a time reuses
// the block, a second one alive at once (a nested run) gets its own, a
// failed construction hands the block back, and objects destroyed on other
// threads or after their thread's spare is gone free their blocks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "tarnel/support/thread_spare.hpp"

namespace tarnel {
namespace {

struct Big {
  explicit Big(std::string v, bool fail = false) : value(std::move(v)) {
    if (fail) throw std::runtime_error("construction failed");
  }
  std::string value;
  char payload[4096] = {};
};

using spare = support::thread_spare<Big>;

TEST(ThreadSpare, OneObjectAtATimeReusesTheBlockAndANestedOneGetsItsOwn) {
  const void* first = nullptr;
  {
    auto a = spare::make("a");
    first = a.get();
  }
  auto again = spare::make("again");
  EXPECT_EQ(again.get(), first);
  auto nested = spare::make("nested");  // the spare is out: a block of its own
  EXPECT_NE(nested.get(), again.get());
  EXPECT_EQ(again->value, "again");
  EXPECT_EQ(nested->value, "nested");
  nested.reset();  // becomes the spare
  again.reset();   // the spare is kept: back to the heap
  EXPECT_EQ(spare::make("b")->value, "b");
}

TEST(ThreadSpare, AFailedConstructionHandsTheBlockBack) {
  const void* block = spare::make("x").get();
  EXPECT_THROW(spare::make("y", true), std::runtime_error);
  EXPECT_EQ(spare::make("z").get(), block);
}

TEST(ThreadSpare, ObjectsOutliveOrLeaveTheirThreads) {
  // Made here, destroyed on a thread that then ends with it as its spare.
  auto moved = spare::make("moved");
  std::thread([o = std::move(moved)]() mutable { o.reset(); }).join();
  // Made on a thread, destroyed here after that thread ended.
  spare::pointer outlived;
  std::thread([&outlived] {
    auto keep = spare::make("kept");  // the thread's own spare block
    outlived = spare::make("outlived");
  }).join();
  ASSERT_TRUE(outlived);
  EXPECT_EQ(outlived->value, "outlived");
  outlived.reset();
  // Destroyed after its thread released its spare: `late` was made first,
  // so it is destroyed last.
  std::thread([] {
    static thread_local spare::pointer late;
    late.reset();
    late = spare::make("late");
    (void)spare::make("spare");
  }).join();
  EXPECT_EQ(spare::make("still").get()->value, "still");
}

}  // namespace
}  // namespace tarnel
