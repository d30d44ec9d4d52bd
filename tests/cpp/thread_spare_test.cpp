// Objects made in their thread's spare block: one object at a time reuses
// the block, a second one alive at once (a nested run) gets its own, a
// failed construction hands the block back, and objects destroyed on other
// threads or after their thread's spare is gone free their blocks. A live
// spare keeps the whole object, members and all, for its thread's next user.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

struct Scratch {
  Scratch() { ++made; }
  ~Scratch() { ++gone; }
  std::vector<int> items;
  static inline int made = 0;
  static inline int gone = 0;
};

using live = support::thread_spare<Scratch, true>;

TEST(ThreadSpare, ALiveSpareKeepsItsCapacityAndANestedUserGetsItsOwn) {
  const Scratch* first = nullptr;
  {
    auto a = live::make();
    a->items.assign(100, 1);
    a->items.clear();  // emptied before it goes back
    first = a.get();
  }
  const int made = Scratch::made, gone = Scratch::gone;
  auto again = live::make();  // the same object, not made anew
  EXPECT_EQ(again.get(), first);
  EXPECT_GE(again->items.capacity(), 100u);
  EXPECT_EQ(Scratch::made, made);
  auto nested = live::make();  // the spare is out: one of its own
  EXPECT_NE(nested.get(), again.get());
  EXPECT_EQ(Scratch::made, made + 1);
  nested.reset();  // becomes the spare
  again.reset();   // the spare is kept: destroyed
  EXPECT_EQ(Scratch::gone, gone + 1);
}

TEST(ThreadSpare, ALiveSpareLeavingItsThreadEndsWithTheOtherOne) {
  const int gone = Scratch::gone;
  auto moved = live::make();
  // Given back to a thread without one: destroyed as that thread ends.
  std::thread([o = std::move(moved)]() mutable { o.reset(); }).join();
  EXPECT_EQ(Scratch::gone, gone + 1);
  live::pointer outlived;
  std::thread([&outlived] { outlived = live::make(); }).join();
  outlived.reset();  // this thread's spare now, or destroyed when it has one
  EXPECT_TRUE(live::make());
}

}  // namespace
}  // namespace tarnel
