// ensure: each way out of its three stages, the notice it raises, and what it leaves
// in the relaunch bookkeeping.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "supervision_fixture.hpp"

namespace nw::chatgpt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::FakeProbes;

// Each test drives ensure through test::SupervisionFixture, which holds the fake platform and
// probes, the launcher, timing_ with the clock that advance moves, and the recorded notices and
// log lines.
class Ensure : public test::SupervisionFixture {};

TEST_F(Ensure, OpensAClosedChatgptAndDoesNotAnnounceTheAttach) {
  // The relaunch is set up to bring ChatGPT's page and let the sidecar attach, so one relaunch on
  // port 9222 is enough.
  relaunch_brings_page(/*attach=*/true);
  EXPECT_TRUE(ensure(true));
  EXPECT_THAT(platform_->actions(), ElementsAre("relaunch 9222"));
  // A forced open of a closed ChatGPT raises only Opening; the attach that follows is not
  // announced as Connected.
  EXPECT_THAT(notices(), ElementsAre(Notice::Opening));
  EXPECT_TRUE(logged(spdlog::level::info, "forcing ChatGPT restart with --remote-debugging-port=9222"));
}

// Where the window's DevTools are on our pipe, the log never names a debug port.
TEST_F(Ensure, OpeningOnThePipeSaysSo) {
  // With on_pipe set, the restart log names the DevTools pipe and never port 9222.
  probes_->on_pipe = true;
  relaunch_brings_page(/*attach=*/true);
  EXPECT_TRUE(ensure(true));
  EXPECT_TRUE(logged(spdlog::level::info, "forcing ChatGPT restart with its DevTools on our pipe (--remote-debugging-pipe)"));
  EXPECT_FALSE(logged(spdlog::level::info, "forcing ChatGPT restart with --remote-debugging-port=9222"));
}

TEST_F(Ensure, RestartsARunningChatgptAndAnnouncesTheAttachOnce) {
  platform_->running = true;
  relaunch_brings_page(/*attach=*/true);
  EXPECT_TRUE(ensure(false));
  // The second call finds the sidecar attached, so it neither relaunches nor raises Connected
  // again.
  EXPECT_TRUE(ensure(false));  // attached now: nothing more to do
  EXPECT_THAT(platform_->actions(), ElementsAre("relaunch 9222"));
  EXPECT_THAT(notices(), ElementsAre(Notice::Restarting, Notice::Connected));
}

TEST_F(Ensure, ReopensAfterThePortWasFreedAndClearsPortBlocked) {
  // closing_for_port sets portBlocked even with nothing to close.
  launcher().closing_for_port();  // ChatGPT was not running: no notice
  EXPECT_TRUE(status().portBlocked);
  relaunch_brings_page(/*attach=*/true);
  EXPECT_TRUE(ensure(true));
  // A successful reopen clears portBlocked, and the notice is Reopening rather than Opening.
  EXPECT_FALSE(status().portBlocked);
  EXPECT_THAT(notices(), ElementsAre(Notice::Reopening, Notice::Connected));
}

// Each case arranges a situation and calls ensure with force. It then expects answer and no
// relaunch among the platform actions.
struct EarlyExit {
  const char* name;
  std::function<void(test::SupervisionFixture&)> situation;
  bool force;
  bool answer;
  // When set, this must equal one logged message exactly.
  const char* log;  // at any level; empty: none expected
};
void PrintTo(const EarlyExit& c, std::ostream* os) { *os << c.name; }

class EnsureLeavesChatgptAlone : public Ensure, public ::testing::WithParamInterface<EarlyExit> {};

TEST_P(EnsureLeavesChatgptAlone, WithoutRelaunching) {
  GetParam().situation(*this);
  EXPECT_EQ(ensure(GetParam().force), GetParam().answer);
  for (const auto& action : platform_->actions()) EXPECT_FALSE(action.starts_with("relaunch")) << action;
  // An empty log string skips the log check.
  if (*GetParam().log != '\0') {
    bool found = false;
    for (const auto& line : logs_.lines()) found = found || line.message == GetParam().log;
    EXPECT_TRUE(found) << GetParam().log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Situations, EnsureLeavesChatgptAlone,
    ::testing::Values(
        EarlyExit{"PageReloading",
                  [](auto& t) {
                    // ChatGPT runs, our page is marked and the port listens, so ensure treats it
                    // as a reload and declines even when forced.
                    t.platform_->running = true;
                    t.launcher().mark_our_page();
                    t.probes_->listening_9222 = FakeProbes::always(true);
                  },
                  true, false, "ChatGPT is reloading its page - not restarting it"},
        EarlyExit{"Attached", [](auto& t) { t.chatgpt_attached(); }, false, true, ""},
        EarlyExit{"PortReadySidecarDown",
                  [](auto& t) {
                    // The port is ready but the sidecar is down: ensure answers true without
                    // relaunching.
                    t.platform_->running = true;
                    t.probes_->cdp_ready = FakeProbes::always(true);
                  },
                  true, true, ""},
        EarlyExit{"SidecarAttaching",
                  [](auto& t) {
                    // The port is ready and the sidecar is up but not connected, so an attach is
                    // taken to be under way and ensure answers false.
                    t.platform_->running = true;
                    t.probes_->cdp_ready = FakeProbes::always(true);
                    t.probes_->sidecar = FakeProbes::always(true);
                  },
                  false, false, "sidecar is attaching to ChatGPT's debug port - not restarting it"},
        EarlyExit{"InstallerRunning", [](auto& t) { t.platform_->installer = true; }, true, false,
                  "ChatGPT installer is running \u2014 deferring CDP relaunch"},
        EarlyExit{"NotRunningNotForced", [](auto&) {}, false, false,
                  "ChatGPT exited before the restart - leaving it closed"},
        EarlyExit{"NotInstalled", [](auto& t) { t.platform_->installed = false; }, true, false,
                  "ChatGPT desktop app is not installed \u2014 nothing to launch"},
        EarlyExit{"BackoffRunning",
                  [](auto& t) {
                    t.platform_->running = true;
                    // try_relaunch exposes the relaunch bookkeeping; moving not_before ten seconds
                    // ahead makes the back-off refuse this unforced call silently.
                    auto relaunch = t.launcher().try_relaunch();
                    relaunch.value()->not_before = t.timing_.now() + 10s;
                  },
                  false, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ensure, APortHeldByAnotherProgramClosesChatgpt) {
  platform_->running = true;
  // Another program on the port makes ensure force-quit ChatGPT rather than relaunch it, raise
  // ClosedForPort and set portBlocked.
  probes_->held_by_other = FakeProbes::always(true);
  EXPECT_FALSE(ensure(false));
  EXPECT_THAT(platform_->actions(), ElementsAre("force quit"));
  EXPECT_THAT(notices(), ElementsAre(Notice::ClosedForPort));
  EXPECT_TRUE(status().portBlocked);
}

TEST_F(Ensure, AnInstallCacheMissWhileRunningIsInvalidatedAndTheRestartGoesOn) {
  platform_->running = true;
  // Running yet reported not installed: the cache is invalidated first, and the restart still goes
  // ahead.
  platform_->installed = false;
  relaunch_brings_page(/*attach=*/true);
  EXPECT_TRUE(ensure(false));
  EXPECT_THAT(platform_->actions(), ElementsAre("invalidate cache", "relaunch 9222"));
  EXPECT_TRUE(logged(spdlog::level::info, "ChatGPT is running but install cache missed it \u2014 invalidating"));
}

TEST_F(Ensure, APortThatNeverShowsThePageCountsAsAFailedAttempt) {
  int tries = 0;
  // cdp_ready never turns true; each probe is counted.
  probes_->cdp_ready = [&] {
    ++tries;
    return false;
  };
  EXPECT_FALSE(ensure(true));
  EXPECT_EQ(tries, 3 + 30);  // three checks before the relaunch, then the thirty tries of the wait
  // The first failed attempt arms a 30 s back-off and logs its attempt number.
  EXPECT_TRUE(logged(spdlog::level::warn, "ChatGPT did not expose the debug port (attempt 1); next try in 30s"));
  EXPECT_FALSE(ensure(true));  // the back-off now holds the next attempt
  // Across both calls only one relaunch happened.
  EXPECT_EQ(platform_->count("relaunch 9222"), 1);
}

TEST_F(Ensure, ARestartedWindowThatLandsOnASignInPageIsNoFailure) {
  platform_->running = true;
  // After the relaunch the port listens and answers as ours, but cdp_ready stays false, as when
  // the window opens on a sign-in page.
  platform_->on_relaunch = [this] {
    probes_->listening_9222 = FakeProbes::always(true);
    probes_->ours = FakeProbes::always(true);  // the port is up; the page is elsewhere
    return ok_status();
  };
  // This counts as success: no failed-attempt warning is logged.
  EXPECT_TRUE(ensure(false));
  EXPECT_FALSE(logged(spdlog::level::warn, "ChatGPT did not expose the debug port (attempt 1); next try in 30s"));
  // Asked again, say from the dashboard, it is left as it is.
  EXPECT_TRUE(ensure(true));
  // Neither the forced second call nor the first relaunch led to another relaunch or a force quit.
  EXPECT_EQ(platform_->count("relaunch 9222"), 1);
  EXPECT_EQ(platform_->count("force quit"), 0);
}

TEST_F(Ensure, ARelaunchJobThatThrowsCountsAsAFailedAttempt) {
  // A throwing relaunch job is caught and its message is logged. The call then goes the same way
  // as a failed attempt.
  platform_->on_relaunch = []() -> Status { throw std::runtime_error("pool gone"); };
  EXPECT_FALSE(ensure(true));
  EXPECT_TRUE(logged(spdlog::level::warn, "relaunch ChatGPT task failed: pool gone"));
  EXPECT_TRUE(logged(spdlog::level::warn, "ChatGPT did not expose the debug port (attempt 1); next try in 30s"));
}

TEST_F(Ensure, ARelaunchErrorIsLoggedAndBacksOff) {
  // A relaunch error status is logged with its text and arms the same 30 s back-off.
  platform_->on_relaunch = [] { return Status(Err{"failed to relaunch /Applications/ChatGPT.app"}); };
  EXPECT_FALSE(ensure(true));
  EXPECT_TRUE(logged(spdlog::level::warn, "relaunch ChatGPT failed: failed to relaunch /Applications/ChatGPT.app"));
  EXPECT_TRUE(logged(spdlog::level::warn, "ChatGPT did not expose the debug port (attempt 1); next try in 30s"));
}

TEST_F(Ensure, ASidecarThatNeverAttachesArmsTheBackoff) {
  platform_->running = true;
  relaunch_brings_page(/*attach=*/false);
  int checks = 0;
  // This replaces the relaunch behaviour set above: ChatGPT and the sidecar come up, but connected
  // never turns true.
  platform_->on_relaunch = [this, &checks] {
    platform_->running = true;
    probes_->cdp_ready = FakeProbes::always(true);
    probes_->sidecar = FakeProbes::always(true);
    probes_->connected = [&checks] {
      ++checks;
      return false;
    };
    return ok_status();
  };
  EXPECT_TRUE(ensure(false));
  // connected is polled six times before the wait ends. ensure still answers true, since ChatGPT
  // is up with the debug port.
  EXPECT_EQ(checks, 6);
  EXPECT_TRUE(logged(spdlog::level::info,
                     "ChatGPT is up with the debug port; waiting for NimbusWard to attach (attempt 1, no restart for 45s)"));
  auto relaunch = launcher().try_relaunch();
  // The attach wait arms a back-off of 45 s, so an attempt at 44 s is refused.
  EXPECT_TRUE(relaunch.value()->armed);
  EXPECT_FALSE(relaunch.value()->may_attempt(timing_.now() + 44s, timing_));
}

TEST_F(Ensure, ASecondProgramOnThePortIsCaughtFromTheTenthSecond) {
  std::optional<std::chrono::steady_clock::time_point> relaunched_at;
  std::vector<std::chrono::steady_clock::duration> asked_at;
  platform_->on_relaunch = [this, &relaunched_at, &asked_at] {
    platform_->running = true;
    // Each port try takes a second on the clock; another program answers on the port.
    relaunched_at = timing_.now();
    // Each port probe moves the clock one second, so the probes' count sets the time elapsed since
    // the relaunch.
    probes_->cdp_ready = [this] {
      advance(1s);
      return false;
    };
    // Records, for each check for another program on the port, how long after the relaunch it was
    // made.
    probes_->held_by_other = [this, &relaunched_at, &asked_at] {
      asked_at.push_back(timing_.now() - *relaunched_at);
      return true;
    };
    return ok_status();
  };
  EXPECT_FALSE(ensure(true));
  // The holder check comes only from the tenth second on. Its first positive answer force-quits
  // ChatGPT and sets portBlocked.
  ASSERT_EQ(asked_at.size(), 1u);  // not asked during the first ten seconds
  EXPECT_GE(asked_at.front(), 10s);
  EXPECT_TRUE(logged(spdlog::level::info, "debug port is not ChatGPT's page; closing ChatGPT"));
  EXPECT_THAT(platform_->actions(), ElementsAre("relaunch 9222", "force quit"));
  EXPECT_TRUE(status().portBlocked);
}

TEST_F(Ensure, QuittingDuringTheRelaunchClosesChatgptAgain) {
  platform_->on_relaunch = [this] {
    platform_->running = true;
    // The quit lands while the relaunch is still in progress; running is set again because ChatGPT
    // is still starting.
    launcher().quit_with_nimbusward();  // the user quits while ChatGPT starts
    platform_->running = true;
    return ok_status();
  };
  EXPECT_FALSE(ensure(true));
  EXPECT_EQ(platform_->actions().front(), "relaunch 9222");
  // ensure notices the quit after the relaunch returns and closes ChatGPT once more, leaving it
  // not running.
  EXPECT_EQ(platform_->actions().back(), "quit");
  EXPECT_FALSE(platform_->running);
}

TEST_F(Ensure, TwoCallsAtOnceRelaunchOnce) {
  std::promise<void> relaunching;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The first call signals once it is inside the relaunch, then blocks until released.
  platform_->on_relaunch = [&] {
    relaunching.set_value();
    released.wait();
    platform_->running = true;
    return ok_status();
  };
  auto first = std::async(std::launch::async, [this] { return ensure(true); });
  relaunching.get_future().wait();
  // The second call arrives while the first is mid-relaunch and returns false at once, logging the
  // skip at debug level.
  EXPECT_FALSE(ensure(true));
  release.set_value();
  first.get();
  // Only the first call's relaunch ran.
  EXPECT_EQ(platform_->count("relaunch 9222"), 1);
  EXPECT_TRUE(logged(spdlog::level::debug, "ChatGPT relaunch already in progress - skipping duplicate request"));
}

}  // namespace
}  // namespace nw::chatgpt
