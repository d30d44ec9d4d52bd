// The engine's one worker-pool type: its threads, a handler that throws, the
// join bounded by a deadline that process exit relies on, and a forked child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tarnel/support/worker_pool.hpp"

namespace tarnel::support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void run_on(WorkerPool& pool, std::function<void()> work) {
  std::promise<void> done;
  asio::post(pool.executor(), [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// Handlers parked in the pool until released: `park` posts one.
struct Parking {
  std::mutex mu;
  std::condition_variable cv;
  int parked = 0;
  bool released = false;

  std::function<void()> body() {
    return [this] {
      std::unique_lock lock(mu);
      ++parked;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    };
  }
  void park(WorkerPool& pool) { asio::post(pool.executor(), body()); }
  // Every one of `n` is in cv.wait: mu was theirs until then.
  bool all_parked(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return parked == n; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(WorkerPool, EveryThreadStartsWithItsHookAndServesWork) {
  std::mutex mu;
  std::set<std::thread::id> started;
  WorkerPool pool(3, [&] {
    std::lock_guard lock(mu);
    started.insert(std::this_thread::get_id());
  });
  std::thread::id ran_on;
  run_on(pool, [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(pool.executor().running_in_this_thread());
  pool.stop();
  ASSERT_TRUE(pool.join(Clock::now() + 10s));  // every thread has started and ended
  std::lock_guard lock(mu);
  EXPECT_EQ(started.size(), 3u);
  EXPECT_EQ(started.count(ran_on), 1u);
}

TEST(WorkerPool, AThrowingHandlerDoesNotEndThePool) {
  WorkerPool pool(1);
  asio::post(pool.executor(), [] { throw std::runtime_error("handler failed"); });
  bool ran = false;
  run_on(pool, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

// Work of one key does not stay queued behind another key's work that
// blocks: the pool grows, and every grown thread stops and joins.
TEST(WorkerPool, WorkOfOtherKeysGetsThreadsWhenEveryThreadWaits) {
  WorkerPool pool(2);
  Parking parking;
  constexpr int kKeys = 6;
  int keys[kKeys];
  for (int& key : keys) pool.hand_over(&key, parking.body());
  EXPECT_TRUE(parking.all_parked(kKeys));
  parking.release();
  pool.stop();
  EXPECT_TRUE(pool.join(Clock::now() + 10s));
}

// The most of `items` short pieces of `key`'s work that ran at once.
int most_at_once(WorkerPool& pool, const void* key, int items) {
  std::mutex mu;
  int inside = 0, most = 0, ended = 0;
  std::promise<void> all;
  for (int i = 0; i < items; ++i)
    pool.hand_over(key, [&] {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++inside);
      }
      std::this_thread::sleep_for(100us);
      std::lock_guard lock(mu);
      --inside;
      if (++ended == items) all.set_value();
    });
  all.get_future().wait();
  return most;
}

// While a key's work moves, no more of it runs at once than the pool was
// made with, however much of it is handed over: the rest is kept back.
TEST(WorkerPool, WorkOfOneKeyRunsNoMoreAtOnceThanThePoolsSize) {
  WorkerPool pool(2);
  int key = 0;
  EXPECT_LE(most_at_once(pool, &key, 200), 2);
  pool.stop();
  EXPECT_TRUE(pool.join(Clock::now() + 10s));
}

// Work kept back behind its key's work goes ahead of it once urgent;
// otherwise it runs as that work ends.
TEST(WorkerPool, KeptBackWorkRunsWhenUrgentOrOnceItsKeysWorkEnds) {
  for (const bool urgent : {true, false}) {
    WorkerPool pool(2);
    Parking parking;
    int key = 0;
    std::promise<void> ran;
    for (int i = 0; i < 2; ++i) pool.hand_over(&key, parking.body());
    pool.hand_over(&key, [&] { ran.set_value(); }, [urgent] { return urgent; });
    ASSERT_TRUE(parking.all_parked(2));
    if (!urgent) parking.release();
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << (urgent ? "urgent" : "not urgent");
    parking.release();
    pool.stop();
    EXPECT_TRUE(pool.join(Clock::now() + 10s));
  }
}

// Work of one key that waits in user code for more of the key's work than
// the pool's size meets it: the waiting work counts out of the key's share
// while it is there, the key's kept-back work goes in, and the pool grows.
// Once back from user code the work counts again: the key's later work is
// capped as before.
TEST(WorkerPool, KeyedWorkInUserCodeLetsTheKeysOtherWorkIn) {
  WorkerPool pool(2);
  constexpr int kItems = 6;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0, ended = 0;
  std::promise<void> all;
  int key = 0;
  for (int i = 0; i < kItems; ++i)
    pool.hand_over(&key, [&] {
      {
        user_code_region user_code;
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        if (!cv.wait_for(lock, 10s, [&] { return arrived == kItems; })) return;
      }
      std::lock_guard lock(mu);
      if (++ended == kItems) all.set_value();
    });
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready) << arrived << " of " << kItems << " met";
  EXPECT_LE(most_at_once(pool, &key, 50), 2);
  pool.stop();
  EXPECT_TRUE(pool.join(Clock::now() + 10s));
}

TEST(WorkerPool, JoinWaitsForIdleThreads) {
  auto pool = std::make_unique<WorkerPool>(4);
  run_on(*pool, [] {});
  pool->stop();
  EXPECT_TRUE(pool->stopped());
  EXPECT_TRUE(pool->join(Clock::now() + 10s));
  pool.reset();  // nothing left to wait for
}

// A thread stuck in its work past the deadline is left behind; the pool is
// then kept for the rest of the process.
TEST(WorkerPool, JoinIsBoundedByItsDeadline) {
  auto* pool = new WorkerPool(2);  // leaked: a detached thread still uses it
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::promise<void> entered;
  asio::post(pool->executor(), [&entered, released] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  pool->stop();
  EXPECT_FALSE(pool->join(Clock::now() + 50ms));
  release->set_value();
}

// Joining from one of the pool's own threads (an exit handler run there)
// never waits for itself.
TEST(WorkerPool, JoinFromItsOwnThreadDetachesThatThread) {
  auto* pool = new WorkerPool(2);  // leaked: the joining thread is left running
  std::promise<bool> joined;
  asio::post(pool->executor(), [pool, &joined] {
    pool->stop();
    joined.set_value(pool->join(Clock::now() + 10s));
  });
  EXPECT_FALSE(joined.get_future().get());
}

TEST(WorkerPool, AForkedChildStartsThreadsOfItsOwn) {
  WorkerPool pool(2);
  // The parent's threads are running, each parked inside a handler when the
  // process forks. A thread still finishing a handler may be inside the
  // allocator, and a sanitizer's allocator (unlike glibc's) does not take
  // its locks across a fork: the child's first allocation would wait on a
  // lock nobody there will release.
  Parking parking;
  for (int i = 0; i < 2; ++i) parking.park(pool);
  ASSERT_TRUE(parking.all_parked(2));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The parent's threads do not exist here: work runs only if the pool
    // started new ones. Only _exit leaves, so no destructor runs.
    std::promise<void> ran;
    auto answer = ran.get_future();
    asio::post(pool.executor(), [&] { ran.set_value(); });
    const bool served = answer.wait_for(10s) == std::future_status::ready;
    pool.stop();
    ::_exit(served && pool.join(Clock::now() + 10s) ? 0 : 1);
  }
  parking.release();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's stop reached only its own threads.
  bool ran = false;
  run_on(pool, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tarnel::support
