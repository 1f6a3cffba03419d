// The launcher's own bookkeeping: notices and their de-duplication, the attach grace,
// the back-off ladder, status and quitting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "supervision_fixture.hpp"

namespace nw::chatgpt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Launcher : public test::SupervisionFixture {};

TEST_F(Launcher, OneNoticeOfAKindPerMinuteAndNoneBeforeTheHookIsSet) {
  // Before the hook: nothing shown, and the minute does not start.
  ChatGptLauncher bare(platform_, probes_, runtime_.blocking_pool(), timing_);
  bare.notify(Notice::ClosedForPort);
  std::vector<Notice> shown;
  bare.set_notifier(std::make_shared<const Notifier>([&](Notice kind) { shown.push_back(kind); }));
  bare.set_notifier(std::make_shared<const Notifier>([](Notice) { FAIL() << "only the first hook counts"; }));
  bare.notify(Notice::ClosedForPort);
  advance(10s);
  bare.notify(Notice::ClosedForPort);
  bare.notify(Notice::Opening);  // another kind has its own minute
  advance(49s);
  bare.notify(Notice::ClosedForPort);  // 59 s after the first
  advance(2s);
  bare.notify(Notice::ClosedForPort);  // 61 s
  EXPECT_THAT(shown, ElementsAre(Notice::ClosedForPort, Notice::Opening, Notice::ClosedForPort));
  EXPECT_EQ(logs_.count(log::kChatgptTarget, spdlog::level::info, "notice: ChatGPT was closed to protect your prompts"),
            2);
}

TEST_F(Launcher, AttachGraceLastsFifteenSecondsFromTheFirstSighting) {
  EXPECT_TRUE(launcher().attach_pending(true));
  advance(14999ms);
  EXPECT_TRUE(launcher().attach_pending(true));
  advance(1ms);
  EXPECT_FALSE(launcher().attach_pending(true));
  EXPECT_FALSE(launcher().attach_pending(false));  // restarts the window
  EXPECT_TRUE(launcher().attach_pending(true));
  advance(20s);
  launcher().attached();
  EXPECT_TRUE(launcher().attach_pending(true));
}

TEST_F(Launcher, ConnectedIsAnnouncedOnceAndOnlyAfterARestart) {
  launcher().attached();
  EXPECT_THAT(notices(), IsEmpty());
  platform_->running = true;
  relaunch_brings_page(/*attach=*/true);
  EXPECT_TRUE(ensure(false));  // a running ChatGPT without the sidecar: Restarting
  launcher().attached();
  EXPECT_THAT(notices(), ElementsAre(Notice::Restarting, Notice::Connected));
}

TEST_F(Launcher, ClosingForThePortLogsAndNotifiesOnceUntilARelaunch) {
  platform_->running = true;
  launcher().mark_our_page();
  launcher().closing_for_port();
  launcher().mark_our_page();
  launcher().closing_for_port();
  EXPECT_FALSE(launcher().page_age().has_value());
  EXPECT_THAT(notices(), ElementsAre(Notice::ClosedForPort));
  EXPECT_EQ(logs_.count(log::kChatgptTarget, spdlog::level::warn,
                        "port 9222 is held by another program - keeping ChatGPT closed until it is free"),
            1);
  EXPECT_TRUE(status().portBlocked);
}

TEST(Backoff, DoublesFromThirtySecondsUpToFiveMinutes) {
  SupervisionTiming timing;
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> ladder{
      {1, 30s}, {2, 60s}, {3, 120s}, {4, 240s}, {5, 300s}, {6, 300s}, {0xFFFFFFFF, 300s}};
  for (auto [attempts, delay] : ladder) EXPECT_EQ(backoff_delay(attempts, timing), delay) << attempts;
}

TEST_F(Launcher, ArmedPendingWaitsForTheLongerOfBackoffAndSettle) {
  Relaunch relaunch;
  const auto now = timing_.now();
  relaunch.started = now;
  relaunch.armed_pending(now, timing_);
  EXPECT_TRUE(logged(spdlog::level::info,
                     "ChatGPT is up with the debug port; waiting for NimbusWard to attach (attempt 1, no restart for 45s)"));
  EXPECT_FALSE(relaunch.may_attempt(now + 44s, timing_));  // settling, though the back-off (30 s) is over
  EXPECT_TRUE(relaunch.may_attempt(now + 45s, timing_));
  relaunch.failed(now, timing_);
  EXPECT_TRUE(logged(spdlog::level::warn, "ChatGPT did not expose the debug port (attempt 2); next try in 60s"));
  relaunch.started.reset();
  EXPECT_FALSE(relaunch.may_attempt(now + 59s, timing_));
  EXPECT_TRUE(relaunch.may_attempt(now + 60s, timing_));
}

TEST_F(Launcher, StatusCountsARunningChatgptAsInstalledWhenTheLookupMisses) {
  platform_->installed = false;
  platform_->running = true;
  probes_->cdp_ready = test::FakeProbes::always(true);
  auto reported = status();
  EXPECT_TRUE(reported.installed);
  EXPECT_TRUE(reported.running);
  EXPECT_TRUE(reported.cdpReady);
  EXPECT_FALSE(reported.portBlocked);
  EXPECT_EQ(nlohmann::ordered_json(reported).dump(),
            R"({"installed":true,"running":true,"cdpReady":true,"portBlocked":false})");
}

TEST_F(Launcher, QuittingClosesChatgptUnlessItsInstallerRuns) {
  platform_->running = true;
  platform_->installer = true;
  launcher().quit_with_nimbusward();
  EXPECT_THAT(platform_->actions(), IsEmpty());
  EXPECT_TRUE(logged(spdlog::level::info, "ChatGPT installer is running - not closing ChatGPT"));
  platform_->installer = false;
  launcher().quit_with_nimbusward();
  EXPECT_THAT(platform_->actions(), ElementsAre("quit"));
  EXPECT_TRUE(launcher().quitting());
  EXPECT_FALSE(ensure(true));
  EXPECT_THAT(platform_->actions(), ElementsAre("quit"));
}

}  // namespace
}  // namespace nw::chatgpt
