// The ways out that do not go through the launcher: the sweep of ChatGPT, our children
// and every sidecar; the quit reasons; the gate that keeps launches from slipping past
// the sweep; and the listener's wait for either quit signal.
#include <csignal>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_runner.hpp"
#include "fake_shell.hpp"
#include "lib/quit_signals.hpp"
#include "platform/macos/quit_reason.hpp"
#include "platform/macos/session_exit.hpp"
#include "platform/spawn_gate.hpp"

namespace nw {
namespace {

using namespace std::chrono_literals;
using platform::CompanionSweep;
using test::exits;
using test::ToolCall;
using ::testing::ElementsAre;

class CompanionSweepTest : public ::testing::Test {
 protected:
  CompanionSweep sweep() {
    CompanionSweep sweep;
    sweep.control.runner = runner_;
    sweep.control.tools.pgrep = "pgrep";
    sweep.control.tools.pkill = "pkill";
    sweep.control.tools.kill = "kill";
    sweep.control.timing.now = [this] { return now_; };
    sweep.control.timing.sleep = [this](std::chrono::milliseconds step) { now_ += step; };
    sweep.own_pid = 4242;
    return sweep;
  }
  // ChatGPT answers "running" to pgrep -x for `polls` more checks.
  void chatgpt_lingers_for(int polls) {
    runner_->answer_with([polls](const ToolCall& call) mutable -> Result<platform::ToolRun> {
      if (call.program == "pgrep" && call.args.front() == "-f") return exits(0, "101 102\n\xff 103\n");
      if (call.program == "pgrep") return polls-- > 0 ? exits(0, "7\n") : exits(1);
      return exits(0);
    });
  }

  std::shared_ptr<test::FakeRunner> runner_ = std::make_shared<test::FakeRunner>();
  platform::ProcessTiming::Clock::time_point now_{};
};

TEST_F(CompanionSweepTest, ChatgptFirstThenOurChildrenThenEverySidecarByPid) {
  chatgpt_lingers_for(0);
  platform::close_companions(sweep(), /*session=*/true);
  EXPECT_THAT(runner_->calls(),
              ElementsAre("pkill -KILL -x ChatGPT", "pkill -KILL -P 4242", R"(pgrep -f (^|/)node /.*/sidecar/server\.mjs$)",
                          "kill -9 101", "kill -9 102", "kill -9 \xEF\xBF\xBD", "kill -9 103"));
}

TEST_F(CompanionSweepTest, AnOrdinaryQuitWaitsForChatgptToGoAtMostThreeSeconds) {
  chatgpt_lingers_for(3);
  platform::close_companions(sweep(), /*session=*/false);
  EXPECT_EQ(runner_->count("pgrep"), 1 + 4);  // the sidecar search, then polls until gone
  EXPECT_EQ(now_.time_since_epoch(), 450ms);

  runner_ = std::make_shared<test::FakeRunner>();
  chatgpt_lingers_for(1000);
  now_ = {};
  platform::close_companions(sweep(), /*session=*/false);
  EXPECT_EQ(now_.time_since_epoch(), 3000ms);
}

TEST_F(CompanionSweepTest, WithoutPgrepTheSidecarSearchIsSkipped) {
  runner_->answer_with([](const ToolCall& call) -> Result<platform::ToolRun> {
    if (call.program == "pgrep") return Err{"pgrep: No such file or directory"};
    return exits(0);
  });
  platform::close_companions(sweep(), /*session=*/true);
  EXPECT_THAT(runner_->calls(), ElementsAre("pkill -KILL -x ChatGPT", "pkill -KILL -P 4242", R"(pgrep -f (^|/)node /.*/sidecar/server\.mjs$)"));
}

struct Reason {
  std::uint32_t code;
  const char* line;
};

class QuitReasonLine : public ::testing::TestWithParam<Reason> {};

TEST_P(QuitReasonLine, NamesTheReasonAndWhetherTheSessionEnds) {
  EXPECT_EQ(platform::quit_reason_line(GetParam().code), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, QuitReasonLine,
    ::testing::Values(Reason{0x6C6F676F, "macOS is quitting NimbusWard (reason 6c6f676f, session true)"},
                      Reason{0x72657374, "macOS is quitting NimbusWard (reason 72657374, session true)"},
                      Reason{0x726C676F, "macOS is quitting NimbusWard (reason 726c676f, session true)"},
                      Reason{0x72727374, "macOS is quitting NimbusWard (reason 72727374, session true)"},
                      Reason{0x73687574, "macOS is quitting NimbusWard (reason 73687574, session true)"},
                      Reason{0, "macOS is quitting NimbusWard (reason 00000000, session false)"},
                      Reason{0x71756974, "macOS is quitting NimbusWard (reason 71756974, session false)"}));

TEST(SpawnGate, AClosedGateRefusesAndWaitsForTheLaunchUnderWay) {
  platform::SpawnGate gate;
  std::promise<void> entered;
  std::atomic<bool> released{false};
  // A pass is given back on the thread that took it: it restores that thread's mask.
  std::thread launch([&] {
    auto pass = gate.enter();
    entered.set_value();
    std::this_thread::sleep_for(20ms);
    released = true;
  });
  entered.get_future().wait();
  gate.close_and_drain(5000);
  // The drain ended because the pass was given back, not because it gave up.
  EXPECT_TRUE(released.load());
  launch.join();
  EXPECT_FALSE(gate.enter().has_value());
}

TEST(SpawnGate, ThePassBlocksTheQuitSignalsOnItsThreadOnly) {
  platform::SpawnGate gate;
  auto blocked = [] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
  };
  ASSERT_FALSE(blocked());
  {
    auto pass = gate.enter();
    EXPECT_TRUE(blocked());
  }
  EXPECT_FALSE(blocked());
  gate.close_and_drain(0);
  EXPECT_FALSE(gate.enter().has_value());
  EXPECT_FALSE(blocked());  // a refused pass leaves the mask as it was
}

TEST(QuitSignals, TheListenerIsInPlaceWhenTheCallReturnsAndLeavesOnASignal) {
  test::FakeShell shell;
  std::promise<void> left;
  app::spawn_quit_signals(shell, [&] { left.set_value(); });
  // Registered already: the raw handler installed next is reliably the latest.
  struct sigaction current = {};
  ::sigaction(SIGINT, nullptr, &current);
  ASSERT_NE(current.sa_handler, SIG_DFL);
  std::raise(SIGINT);
  EXPECT_EQ(left.get_future().wait_for(10s), std::future_status::ready);
}

class QuitSignalWait : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignalWait, EitherSignalEndsTheWait) {
  boost::asio::io_context context;
  boost::asio::signal_set terminate(context, SIGTERM);
  boost::asio::signal_set interrupt(context, SIGINT);
  auto waited = boost::asio::co_spawn(context, app::wait_for_quit_signal(terminate, interrupt),
                                      boost::asio::use_future);
  context.poll();
  ASSERT_EQ(waited.wait_for(0s), std::future_status::timeout);
  std::raise(GetParam());
  context.run_for(5s);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalWait, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

}  // namespace
}  // namespace nw
