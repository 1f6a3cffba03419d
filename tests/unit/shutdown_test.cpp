// The ways out that do not go through the launcher: the sweep of ChatGPT, our children
// and every sidecar; the quit reasons; the gate that keeps launches from slipping past
// the sweep; and the listener's wait for either quit signal.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_runner.hpp"
#include "fake_shell.hpp"
#include "lib/quit_signals.hpp"
#include "log_capture.hpp"
#include "platform/linux/chat_window.hpp"
#include "platform/macos/companion_kill.hpp"
#include "platform/macos/quit_reason.hpp"
#include "platform/macos/session_exit.hpp"
#include "platform/spawn_gate.hpp"
#include "temp_dir.hpp"

namespace nw {
namespace {

using namespace std::chrono_literals;
using platform::CompanionSweep;
using test::exits;
using test::ToolCall;
using ::testing::ElementsAre;

// Builds the sweep with bare tool names, a fake runner and a fake clock whose sleep only advances
// now_. own_pid is 4242, so the children kill reads -P 4242.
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
    // The lambda is mutable, so each pgrep poll counts polls down. The sidecar search is told
    // apart by its last argument and always gets the same pid list.
    runner_->answer_with([polls](const ToolCall& call) mutable -> Result<platform::ToolRun> {
      const bool pgrep = call.program.ends_with("pgrep");
      // The answer holds three numeric pids and one token that is not a number, spread over two
      // lines.
      if (pgrep && call.args.back() == platform::kSidecarCommandPattern) return exits(0, "101 102\n\xff 103\n");
      // Answers exit 0 while polls is positive, then exit 1, which pgrep returns when nothing
      // matched.
      if (pgrep) return polls-- > 0 ? exits(0, "7\n") : exits(1);
      return exits(0);
    });
  }

  std::shared_ptr<test::FakeRunner> runner_ = std::make_shared<test::FakeRunner>();
  platform::ProcessTiming::Clock::time_point now_{};
};

TEST_F(CompanionSweepTest, ChatgptFirstThenOurChildrenThenEverySidecarByPid) {
  chatgpt_lingers_for(0);
  // In a session quit the call list holds no pgrep -x poll. The process named by -x is killed
  // first, then our children by parent pid. Then each token of the sidecar search goes to kill -9
  // in order, the non-numeric one included.
  platform::close_companions(sweep(), /*session=*/true);
  EXPECT_THAT(runner_->calls(),
              ElementsAre("pkill -KILL -x ChatGPT", "pkill -KILL -P 4242", R"(pgrep -f (^|/)node /.*/sidecar/server\.mjs$)",
                          "kill -9 101", "kill -9 102", "kill -9 \xEF\xBF\xBD", "kill -9 103"));
}

TEST_F(CompanionSweepTest, AnOrdinaryQuitWaitsForChatgptToGoAtMostThreeSeconds) {
  chatgpt_lingers_for(3);
  platform::close_companions(sweep(), /*session=*/false);
  // Three running answers and one gone answer make four polls. The fake clock moves only in the
  // sleeps between them, which add up to 450 ms.
  EXPECT_EQ(runner_->count("pgrep"), 1 + 4);  // the sidecar search, then polls until gone
  EXPECT_EQ(now_.time_since_epoch(), 450ms);

  runner_ = std::make_shared<test::FakeRunner>();
  // A process that never goes is polled until 3000 ms have passed and then given up on, so the
  // quit does not hang on it.
  chatgpt_lingers_for(1000);
  now_ = {};
  platform::close_companions(sweep(), /*session=*/false);
  EXPECT_EQ(now_.time_since_epoch(), 3000ms);
}

TEST_F(CompanionSweepTest, WithoutPgrepTheSidecarSearchIsSkipped) {
  runner_->answer_with([](const ToolCall& call) -> Result<platform::ToolRun> {
    // A pgrep that cannot run yields an error rather than an exit code. The search is tried once
    // and, with no pid list, no kill follows.
    if (call.program == "pgrep") return Err{"pgrep: No such file or directory"};
    return exits(0);
  });
  platform::close_companions(sweep(), /*session=*/true);
  EXPECT_THAT(runner_->calls(), ElementsAre("pkill -KILL -x ChatGPT", "pkill -KILL -P 4242", R"(pgrep -f (^|/)node /.*/sidecar/server\.mjs$)"));
}

TEST_F(CompanionSweepTest, TheToolTablesFilterKeepsEverySearchAndKillToOurUser) {
  chatgpt_lingers_for(0);
  auto ours = sweep();
  // Both filters are inserted as given: pkill's after -KILL and pgrep's before -f, so every search
  // and kill is limited to that user.
  ours.control.tools.pgrep_filter = {"-U", "1000"};
  ours.pkill_filter = {"-U", "1000"};
  platform::close_companions(ours, /*session=*/true);
  EXPECT_THAT(runner_->calls(),
              ElementsAre("pkill -KILL -U 1000 -x ChatGPT", "pkill -KILL -U 1000 -P 4242",
                          R"(pgrep -U 1000 -f (^|/)node /.*/sidecar/server\.mjs$)", "kill -9 101", "kill -9 102",
                          "kill -9 \xEF\xBF\xBD", "kill -9 103"));
}

TEST_F(CompanionSweepTest, TheExitSweepRunsTheSystemsOwnToolsByAbsolutePath) {
  chatgpt_lingers_for(0);
  // exit_sweep() fills in the real process id and absolute tool paths. Only the runner is swapped
  // for the fake, so the recorded calls show those paths.
  auto exiting = platform::exit_sweep();
  EXPECT_EQ(exiting.own_pid, ::getpid());
  exiting.control.runner = runner_;
  platform::close_companions(exiting, /*session=*/true);
  const auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 7u);
  const std::string own_pid = std::to_string(::getpid());
  EXPECT_THAT(calls[0], ::testing::StartsWith("/usr/bin/pkill -KILL "));
  EXPECT_THAT(calls[1], ::testing::StartsWith("/usr/bin/pkill -KILL "));
  EXPECT_THAT(calls[1], ::testing::EndsWith(" -P " + own_pid));
  EXPECT_THAT(calls[2], ::testing::StartsWith("/usr/bin/pgrep "));
  EXPECT_EQ(calls[3], "/bin/kill -9 101");
#ifndef __APPLE__
  const std::string uid = std::to_string(::getuid());
  const auto profile = platform::profile_process_pattern(platform::chat_window_config().profile_dir);
  EXPECT_EQ(calls[0], "/usr/bin/pkill -KILL -U " + uid + " -f " + profile);
  EXPECT_EQ(calls[1], "/usr/bin/pkill -KILL -U " + uid + " -P " + own_pid);
  EXPECT_EQ(calls[2], "/usr/bin/pgrep -r R,S,D,T,t,I -U " + uid + " -f " + platform::kSidecarCommandPattern);
#else
  EXPECT_EQ(calls[0], "/usr/bin/pkill -KILL -x ChatGPT");
#endif
}

// Runs `work` with this process's standard output and error going to `file`.
template <class Work>
void with_output_to(const std::filesystem::path& file, Work work) {
  // Buffered output is flushed first, so text written before the call does not end up in file.
  std::cout.flush();
  std::fflush(nullptr);
  // Duplicates of the real descriptors let both streams be restored afterwards, while dup2 points
  // both at the sink.
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  FILE* sink = std::fopen(file.c_str(), "w");
  // ASSERT in a void function returns early, before any descriptor is redirected.
  ASSERT_NE(sink, nullptr);
  ::dup2(::fileno(sink), STDOUT_FILENO);
  ::dup2(::fileno(sink), STDERR_FILENO);
  work();
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  std::fclose(sink);
}

class ExitSweepOutput : public ::testing::TestWithParam<bool> {};

TEST_P(ExitSweepOutput, NothingTheToolsPrintReachesOurOutput) {
  // With capture on, the runner hands back what the child wrote to stdout; with it off, output
  // stays empty. In both cases the redirected file stays empty, so neither stream of the child
  // reaches the inherited descriptors.
  const bool capture = GetParam();
  test::TempDir dir;
  Result<platform::ToolRun> run = Err{"not run"};
  with_output_to(dir / "inherited", [&] {
    run = platform::exit_sweep().control.runner->run("/bin/sh", {"-c", "echo printed; echo complained >&2"}, capture);
  });
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(run.value().succeeded());
  EXPECT_EQ(run.value().output, capture ? "printed\n" : "");  // pgrep's answer is still read
  std::ifstream inherited(dir / "inherited");
  std::stringstream text;
  text << inherited.rdbuf();
  EXPECT_EQ(text.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Capture, ExitSweepOutput, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Captured" : "NotCaptured"; });

struct Reason {
  std::uint32_t code;
  const char* line;
};

class QuitReasonLine : public ::testing::TestWithParam<Reason> {};

TEST_P(QuitReasonLine, NamesTheReasonAndWhetherTheSessionEnds) {
  // The code is printed as eight lowercase hex digits, zero padded, followed by whether the
  // session ends. Five of the listed codes mark a session end, and 0 and one other do not.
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
    // enter() returns an optional pass, and holding it keeps close_and_drain waiting.
    auto pass = gate.enter();
    entered.set_value();
    std::this_thread::sleep_for(20ms);
    released = true;
  });
  entered.get_future().wait();
  // The launch sets released just before its pass goes out of scope, so released being true
  // afterwards means the drain waited for that pass.
  gate.close_and_drain(5000);
  // The drain ended because the pass was given back, not because it gave up.
  EXPECT_TRUE(released.load());
  launch.join();
  // Once closed, the gate stays closed: a later enter() returns an empty optional.
  EXPECT_FALSE(gate.enter().has_value());
}

TEST(SpawnGate, ThePassBlocksTheQuitSignalsOnItsThreadOnly) {
  platform::SpawnGate gate;
  auto blocked = [] {
    // SIG_SETMASK with a null new set only reads the calling thread's mask.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGHUP) == 1;
  };
  ASSERT_FALSE(blocked());
  {
    auto pass = gate.enter();
    EXPECT_TRUE(blocked());
  }
  EXPECT_FALSE(blocked());
  // A zero limit closes the gate without waiting, as no pass is held.
  gate.close_and_drain(0);
  EXPECT_FALSE(gate.enter().has_value());
  EXPECT_FALSE(blocked());  // a refused pass leaves the mask as it was
}

// What the exit handler does first, on whichever thread the signal reaches: close the
// gate and wait for the launches under way (here without waiting at all).
platform::SpawnGate* g_gate_of_handler = nullptr;
// -1 means the handler has not run; 1 or 0 is what close_and_drain returned when it did.
std::atomic<int> g_drained_in_handler{-1};
// A handler receives only the signal number, so the gate is reached through a global.
void drain_like_the_exit_handler(int) { g_drained_in_handler = g_gate_of_handler->close_and_drain(0) ? 1 : 0; }

class LaunchingThreadSignal : public ::testing::TestWithParam<int> {};

// Taken while the pass is held, the handler would wait its whole limit for a launch that
// can only end once the handler returns.
TEST_P(LaunchingThreadSignal, IsTakenOnlyOnceTheLaunchHasGivenBackItsPass) {
  platform::SpawnGate gate;
  g_gate_of_handler = &gate;
  g_drained_in_handler = -1;
  struct sigaction handler = {};
  struct sigaction saved = {};
  handler.sa_handler = drain_like_the_exit_handler;
  sigemptyset(&handler.sa_mask);
  // The previous action is saved and put back after the thread ends, so this handler does not stay
  // installed for later signals.
  ASSERT_EQ(::sigaction(GetParam(), &handler, &saved), 0);

  int seen_during_launch = 0;
  std::thread launch([&] {
    auto pass = gate.enter();
    ::pthread_kill(::pthread_self(), GetParam());
    // Read while the pass is still held; the pending signal is delivered only when the pass is
    // released at the end of the lambda.
    seen_during_launch = g_drained_in_handler.load();
  });
  launch.join();
  ::sigaction(GetParam(), &saved, nullptr);

  EXPECT_EQ(seen_during_launch, -1);  // not taken while the launch held its pass
  EXPECT_EQ(g_drained_in_handler.load(), 1);  // taken after, with nothing left to wait for
}

INSTANTIATE_TEST_SUITE_P(QuitSignals, LaunchingThreadSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

#ifndef __APPLE__
// Collects a null-terminated argument vector into strings so gmock matchers can compare it.
std::vector<std::string> words(char* const* argv) {
  std::vector<std::string> out;
  for (; *argv != nullptr; ++argv) out.emplace_back(*argv);
  return out;
}

TEST(KillVectors, HoldOurProfilesPatternOurUserAndOurProcessId) {
  const auto pattern = platform::profile_process_pattern("/home/someone/.local/share/nimbusward-desktop/chatgpt-profile");
  platform::prepare_kill_vectors(pattern);
  const auto commands = platform::kill_commands();
  EXPECT_THAT(words(commands.chatgpt),
              ElementsAre("/usr/bin/pkill", "-KILL", "-U", std::to_string(::getuid()), "-f", pattern));
  EXPECT_THAT(words(commands.children), ElementsAre("/usr/bin/pkill", "-KILL", "-P", std::to_string(::getpid())));
  EXPECT_THAT(words(commands.sidecars), ElementsAre("/usr/bin/pkill", "-KILL", "-U", std::to_string(::getuid()), "-f",
                                                     platform::kSidecarCommandPattern));
}

struct PatternCase {
  const char* name;
  std::string pattern;
  bool kept;

  friend void PrintTo(const PatternCase& pattern_case, std::ostream* out) { *out << pattern_case.name; }
};

class ChatgptPatternLength : public ::testing::TestWithParam<PatternCase> {};

TEST_P(ChatgptPatternLength, TooLongLeavesChatgptOutRatherThanKillByAShorterPattern) {
  test::LogCapture logs;
  // A valid pattern is prepared first, so a pattern that does not fit must clear the vector rather
  // than leave the earlier one in place.
  platform::prepare_kill_vectors("[-]-user-data-dir=/an/earlier/profile( |$)");
  platform::prepare_kill_vectors(GetParam().pattern);
  char* const* chatgpt = platform::kill_commands().chatgpt;
  int warnings = 0;
  for (const auto& line : logs.lines()) {
    // Counts warnings mentioning "too long"; a kept pattern logs none and a dropped one exactly
    // one.
    warnings += line.level == spdlog::level::warn && line.message.find("too long") != std::string::npos;
  }
  if (GetParam().kept) {
    ASSERT_NE(chatgpt[0], nullptr);
    // Index 5 holds the pattern: /usr/bin/pkill, -KILL, -U, uid, -f, pattern.
    EXPECT_EQ(chatgpt[5], GetParam().pattern);
    EXPECT_EQ(warnings, 0);
  } else {
    EXPECT_EQ(chatgpt[0], nullptr);  // the handler skips a vector without a program
    EXPECT_EQ(warnings, 1);
  }
  // Our children and the sidecars are killed either way.
  EXPECT_NE(platform::kill_commands().children[0], nullptr);
  EXPECT_NE(platform::kill_commands().sidecars[0], nullptr);
}

// Capacity minus one characters fits and the full capacity does not, which leaves one byte for a
// terminator. The all-escaped PATH_MAX path must still fit.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ChatgptPatternLength,
    ::testing::Values(
        PatternCase{"LongestThatFits", std::string(platform::kChatgptPatternCapacity - 1, 'a'), true},
        PatternCase{"OneByteMore", std::string(platform::kChatgptPatternCapacity, 'a'), false},
        // A profile path as long as the system allows, every character of it escaped.
        PatternCase{"LongestPathAllEscaped", platform::profile_process_pattern(std::string(PATH_MAX - 1, '.')), true}),
    [](const auto& info) { return std::string(info.param.name); });

// Checked after every static object of the process has been destroyed: the executable's
// destructor functions run after them. The handler is put back for that last stretch.
constexpr char kPatternAtExit[] = "[-]-user-data-dir=/tmp/a profile path longer than a short string( |$)";
// Set only inside the death test's child, so the destructor function is silent in every other run.
bool g_check_kill_vectors_at_exit = false;

// Runs after static objects are destroyed and reads the pattern then. The verdict goes straight to
// descriptor 2 with write, using no stream object, and the (void)! form discards write's result
// without a warning.
__attribute__((destructor)) void report_kill_vectors_after_static_destruction() {
  if (!g_check_kill_vectors_at_exit) return;
  const char* kept = platform::kill_commands().chatgpt[5];
  const char* verdict = kept != nullptr && std::strcmp(kept, kPatternAtExit) == 0 ? "pattern kept\n" : "pattern lost\n";
  (void)!::write(STDERR_FILENO, verdict, std::strlen(verdict));
}

TEST(KillVectorsDeathTest, ThePatternOutlivesStaticDestruction) {
  // The threadsafe style re-runs the test binary for the child, so the statement runs in a fresh
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit destroys static objects and then runs destructor functions, so the child reports
  // whether the pattern outlived the former.
  EXPECT_EXIT(
      {
        platform::prepare_kill_vectors(kPatternAtExit);
        g_check_kill_vectors_at_exit = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "pattern kept");
}
#endif

TEST(QuitSignals, TheListenerIsInPlaceWhenTheCallReturnsAndLeavesOnASignal) {
  test::FakeShell shell;
  std::promise<void> left;
  // The callback fires when the listener leaves, which a quit signal causes.
  app::spawn_quit_signals(shell, [&] { left.set_value(); });
  // Registered already: the raw handler installed next is reliably the latest.
  struct sigaction current = {};
  ::sigaction(SIGINT, nullptr, &current);
  // A non-default SIGINT action right after the call shows the listener was installed before
  // spawn_quit_signals returned.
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
  // poll runs ready work without blocking, letting the coroutine reach its wait before the signal
  // is raised.
  context.poll();
  ASSERT_EQ(waited.wait_for(0s), std::future_status::timeout);
  std::raise(GetParam());
  // run_for bounds how long the test can hang if the signal is never seen.
  context.run_for(5s);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalWait, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

}  // namespace
}  // namespace nw
