// A release of a hold that failed (its store's lock was held elsewhere) is
// tried again by the store's hold keeper, each try's waits bounded, until it
// succeeds or the hold has lapsed anyway.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnel/cancel/cancel_scope.hpp"
#include "tarnel/checkpoint/hold_keeper.hpp"

namespace tg = tarnel::graph;
using namespace std::chrono_literals;

namespace {

// What the keeper's drop saw: each try, and whether its waits were bounded.
struct Drops {
  std::mutex mu;
  std::vector<std::string> tried;
  bool bounded = true;
  int fail_first = 0;  // tries that fail before one succeeds (-1: all)

  // The first try waits as long as a store would (for a lock held
  // elsewhere): its wait is cut within kDropRetry.
  void drop(const std::string& thread_id, const std::string& token) {
    if (count() == 0) {
      const tarnel::WaitCut cut;
      const auto start = std::chrono::steady_clock::now();
      while (!cut.due() && std::chrono::steady_clock::now() - start < tg::HoldKeeper::kDropRetry + 500ms)
        std::this_thread::sleep_for(10ms);
      std::lock_guard lock(mu);
      bounded = cut.due();
    }
    std::lock_guard lock(mu);
    tried.push_back(thread_id + "/" + token);
    if (fail_first < 0 || static_cast<int>(tried.size()) <= fail_first) throw std::runtime_error("database is locked");
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return tried.size();
  }
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return done();
}

}  // namespace

TEST(HoldKeeperTest, AFailedReleaseIsTriedAgainUntilItSucceeds) {
  Drops drops;
  drops.fail_first = 2;
  tg::HoldKeeper keeper(30s, [](const auto&) {}, [&](const auto& t, const auto& k) { drops.drop(t, k); });
  keeper.drop_later("t", "k");
  ASSERT_TRUE(wait_for([&] { return drops.count() == 3; }, 10s));
  std::this_thread::sleep_for(tg::HoldKeeper::kDropRetry + 500ms);
  std::lock_guard lock(drops.mu);
  EXPECT_EQ(drops.tried, (std::vector<std::string>{"t/k", "t/k", "t/k"}));
  EXPECT_TRUE(drops.bounded);
}

TEST(HoldKeeperTest, ARetryStopsOnceTheHoldHasLapsed) {
  Drops drops;
  drops.fail_first = -1;
  const auto period = 2500ms;
  tg::HoldKeeper keeper(period, [](const auto&) {}, [&](const auto& t, const auto& k) { drops.drop(t, k); });
  keeper.drop_later("t", "k");
  std::this_thread::sleep_for(period + tg::HoldKeeper::kDropRetry * 2);
  const std::size_t tried = drops.count();
  EXPECT_GE(tried, 1u);
  EXPECT_LE(tried, 3u);
  std::this_thread::sleep_for(tg::HoldKeeper::kDropRetry * 2);
  EXPECT_EQ(drops.count(), tried);
}

TEST(HoldKeeperTest, RenewalsGoOnWhileAReleaseIsRetried) {
  Drops drops;
  drops.fail_first = -1;
  std::atomic<int> renewed{0};
  tg::HoldKeeper keeper(
      900ms, [&](const auto& held) { renewed += static_cast<int>(held.size()); },
      [&](const auto& t, const auto& k) { drops.drop(t, k); });
  tg::ThreadHold hold{"kept", "holder", "run", false};
  keeper.note("other", hold);
  keeper.drop_later("t", "k");
  EXPECT_TRUE(wait_for([&] { return renewed >= 3; }, 5s));
}
