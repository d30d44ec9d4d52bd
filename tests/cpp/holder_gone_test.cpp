// When a writer takes a thread's holder for gone at once: only when it sees
// for sure that the very process that took the hold has ended. The holders
// here are child processes, named as this process names itself with the
// child's pid and, case by case, one part changed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarnel/checkpoint/thread_hold.hpp"

namespace tg = tarnel::graph;

namespace {

struct Name {
  std::string machine, pid, start, clock;
  std::string text() const { return machine + "|" + pid + "|" + start + "|" + clock; }
};

Name my_name() {
  const tg::ThreadHold hold = tg::begin_hold("");
  tg::end_hold(hold);
  std::vector<std::string> parts(1);
  for (char c : hold.holder) {
    if (c == '|')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  EXPECT_EQ(parts.size(), 4u) << hold.holder;
  parts.resize(4);
  return {parts[0], parts[1], parts[2], parts[3]};
}

// `pid`'s start time as this process reads it.
std::string start_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

bool gone(const std::string& holder) { return tg::holder_gone(tg::HeldBy{"token", holder, "run", 1000}); }

class HolderGone : public ::testing::Test {
 protected:
  void SetUp() override {
    me_ = my_name();
    if (me_.machine.empty() || me_.clock.empty()) GTEST_SKIP() << "the system names no pid or time namespace";
    child_ = ::fork();
    if (child_ == 0) {
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(child_, 0);
  }
  void TearDown() override {
    if (child_ > 0 && !reaped_) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  // The child as a hold names it.
  Name child() const { return {me_.machine, std::to_string(child_), start_of(child_), me_.clock}; }

  void kill_child(bool reap) {
    ::kill(child_, SIGKILL);
    if (reap) {
      ::waitpid(child_, nullptr, 0);
      reaped_ = true;
      return;
    }
    siginfo_t info{};  // exited, left unreaped: a zombie
    ::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOWAIT);
  }

  Name me_;
  pid_t child_ = -1;
  bool reaped_ = false;
};

TEST_F(HolderGone, ALiveHolderIsLiveUnlessAProcessStartedAfterItHasItsPid) {
  Name named = child();
  ASSERT_FALSE(named.start.empty());
  EXPECT_FALSE(gone(named.text()));
  const std::string started = named.start;
  named.start = "0";  // the child started after the process the hold names
  EXPECT_TRUE(gone(named.text()));
  named.clock = me_.clock + "0";  // ... read in another clock: cannot tell
  EXPECT_FALSE(gone(named.text()));
  named.clock = me_.clock;
  named.start = std::to_string(std::stoull(started) + 1000000);  // named as started after the child
  EXPECT_FALSE(gone(named.text()));
  named = child();
  named.machine = std::string(16, '0');  // another machine or pid namespace
  EXPECT_FALSE(gone(named.text()));
}

TEST_F(HolderGone, AZombieIsGoneInAnyClock) {
  Name named = child();
  kill_child(false);
  EXPECT_TRUE(gone(named.text()));
  named.clock = me_.clock + "0";
  EXPECT_TRUE(gone(named.text()));
  named.machine = std::string(16, '0');
  EXPECT_FALSE(gone(named.text()));
}

TEST_F(HolderGone, AHolderWhosePidNoProcessHasIsGone) {
  Name named = child();
  kill_child(true);
  EXPECT_TRUE(gone(named.text()));
  named.clock = "";
  named.start = "";
  EXPECT_TRUE(gone(named.text()));
  named.machine = std::string(16, '0');
  EXPECT_FALSE(gone(named.text()));
}

// Names this build does not make are never taken for gone.
TEST_F(HolderGone, NamesOfAnotherFormAreLive) {
  kill_child(true);
  const Name c = child();
  for (const std::string& holder :
       {me_.machine + "|" + c.pid + "|" + c.start, c.text() + "|x", me_.machine + "|0|1|" + me_.clock,
        me_.machine + "|-1|1|" + me_.clock, me_.machine + "|" + c.pid + "x|1|" + me_.clock, std::string()})
    EXPECT_FALSE(gone(holder)) << holder;
}

}  // namespace
