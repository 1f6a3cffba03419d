// The health loop's pause: a dying or dead child ends it early, and says so.
#include <csignal>
#include <future>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/runtime.hpp"
#include "sidecar/child_exit_watch.hpp"

namespace nw::sidecar {
namespace {

using namespace std::chrono_literals;

// A child of this test process that waits to be killed.
pid_t fork_sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

void reap(pid_t pid) { ::waitpid(pid, nullptr, 0); }

// Starts the pause on the runner; the future is ready once it has ended.
std::future<bool> start_pause(net::Runtime& runtime, std::chrono::milliseconds period, std::optional<pid_t> child) {
  return boost::asio::co_spawn(runtime.io(), pause_or_child_exit(period, child), boost::asio::use_future);
}

TEST(ChildExitWatch, AChildDyingDuringThePauseEndsIt) {
  const pid_t child = fork_sleeper();
  ASSERT_GT(child, 0);
  net::Runtime runtime(1, 1);
  auto paused = start_pause(runtime, 1h, child);
  EXPECT_EQ(paused.wait_for(200ms), std::future_status::timeout);  // still waiting on a live child
  ::kill(child, SIGKILL);
  // Without the watch this would wait the whole hour.
  ASSERT_EQ(paused.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(paused.get());
  reap(child);
}

TEST(ChildExitWatch, AChildThatDiedBeforeThePauseEndsItAtOnce) {
  const pid_t child = fork_sleeper();
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);  // a zombie, not reaped yet
  net::Runtime runtime(1, 1);
  auto paused = start_pause(runtime, 1h, child);
  ASSERT_EQ(paused.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(paused.get());
  reap(child);
}

TEST(ChildExitWatch, WithoutAChildThePauseLastsItsPeriod) {
  net::Runtime runtime(1, 1);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(start_pause(runtime, 300ms, std::nullopt).get());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
}

}  // namespace
}  // namespace nw::sidecar
