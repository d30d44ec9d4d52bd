// Durable stores across processes: a run interrupted or killed in one
// process resumes in another, and processes sharing a database keep their
// threads apart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/cpp/checkpoint_store_backends.hpp"
#include "tests/cpp/log_graph.hpp"

namespace tg = tarnel::graph;
using tarnel::json;

namespace {

// Runs `body` in a forked child that exits with its result; never returns
// in the child. The child opens its own store: connections are not shared.
template <class F>
pid_t spawn(F body) {
  // The child runs only body and then calls _exit, which skips atexit handlers and static
  // destructors, so the parent's test teardown never runs in the child. The exit code is 0 for
  // true, 1 for false and 2 for an exception.
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body() ? 0 : 1;
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal returns the negated signal number, so it cannot be confused with spawn's
  // exit codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

class AcrossProcesses : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = make_backend(GetParam());
    // A backend that cannot be created here is skipped rather than failed.
    if (!backend_) GTEST_SKIP() << GetParam() << " backend unavailable";
  }
  std::unique_ptr<StoreBackend> backend_;
};

TEST_P(AcrossProcesses, InterruptedRunResumesInAnotherProcess) {
  auto reopen = backend_->reopen;
  // Node b interrupts when no resume value is set, and the child exits 0 only if its run reports
  // the interrupt.
  pid_t child = spawn([&] {
    auto engine = log_graph::make_engine(reopen(), [](const tg::NodeInput& in) {
      if (!in.ctx.resume_value) throw tg::NodeInterrupt("approve", json{{"q", 1}});
    });
    return engine->run(log_graph::config("t")).interrupted;
  });
  ASSERT_EQ(wait_exit(child), 0);
  auto engine = log_graph::make_engine(reopen());
  EXPECT_EQ((*engine->get_state("t"))["interrupt_phase"], "NodeInterrupt");
  // The resume value lets b finish. A log of exactly a then b shows a was not run again, since the
  // append reducer would otherwise hold a twice.
  auto r = engine->resume("t", json("yes"), {});
  EXPECT_FALSE(r.interrupted);
  EXPECT_EQ(r.output["channels"]["log"]["value"], json({"a", "b"}));
}

TEST_P(AcrossProcesses, KilledRunResumesFromItsLastCheckpoint) {
  auto reopen = backend_->reopen;
  pid_t child = spawn([&] {
    auto engine = log_graph::make_engine(reopen(), [](const tg::NodeInput&) {
      for (;;) ::pause();  // b never finishes in this process
    });
    engine->run(log_graph::config("t"));
    return false;
  });
  auto store = reopen();
  // Wait for the checkpoint that schedules b, then kill the child mid-run.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto cp = store->load_latest("t");
    if (cp && cp->next_nodes == std::vector<std::string>{"b"}) break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "child never checkpointed";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  EXPECT_EQ(wait_exit(child), -SIGKILL);
  auto engine = log_graph::make_engine(store);
  // Resuming the last checkpoint with no value runs only b, so a and b each appear once.
  auto r = engine->resume("t", nullptr, {});
  EXPECT_EQ(r.output["channels"]["log"]["value"], json({"a", "b"}));
}

TEST_P(AcrossProcesses, ConcurrentProcessesKeepTheirThreadsApart) {
  auto reopen = backend_->reopen;
  constexpr int kRuns = 8;
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    children.push_back(spawn([&, p] {
      auto engine = log_graph::make_engine(reopen());
      auto cfg = log_graph::config("proc" + std::to_string(p));
      // With resume_if_exists each run continues the thread's existing state, so every run adds a
      // and b to the same log.
      cfg.resume_if_exists = true;
      for (int i = 0; i < kRuns; ++i) engine->run(cfg);
      return true;
    }));
  }
  for (pid_t c : children) EXPECT_EQ(wait_exit(c), 0);
  auto store = reopen();
  for (int p = 0; p < 3; ++p) {
    std::string thread = "proc" + std::to_string(p);
    // The list is newest first and each checkpoint's parent is the next older one. The chain must
    // be unbroken and hold only this process's thread.
    auto history = store->list(thread, 1000);
    ASSERT_FALSE(history.empty());
    for (std::size_t i = 0; i < history.size(); ++i) {
      EXPECT_EQ(history[i].thread_id, thread);
      if (i + 1 < history.size()) EXPECT_EQ(history[i].parent_id, history[i + 1].id) << thread << " at " << i;
    }
    // The newest log must hold 16 entries alternating a and b, one pair for each of the 8 runs, so
    // no run's writes may be lost or mixed in.
    json log = history.front().channel_values["log"];
    ASSERT_EQ(log.size(), 2u * kRuns);
    for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i], i % 2 ? "b" : "a");
  }
}

std::vector<std::string> durable_backends() { return {"sqlite", "postgres"}; }

// Each durable backend becomes its own named test instance.
INSTANTIATE_TEST_SUITE_P(Durable, AcrossProcesses, ::testing::ValuesIn(durable_backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
