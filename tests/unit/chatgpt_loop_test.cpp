// Passes of the supervision loop: what each situation leads to, over several passes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "supervision_fixture.hpp"

namespace nw::chatgpt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::FakeProbes;

class Loop : public test::SupervisionFixture {};

TEST_F(Loop, AnAttachedChatgptIsLeftAlone) {
  chatgpt_attached();
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_THAT(platform_->actions(), IsEmpty());
  EXPECT_THAT(notices(), IsEmpty());
  EXPECT_TRUE(launcher().page_age().has_value());
  EXPECT_TRUE(status().cdpReady);
}

TEST_F(Loop, APageReloadUnderFiveSecondsIsLeftAlone) {
  chatgpt_attached();
  pass();
  // The page vanishes from the list; the port still answers.
  probes_->cdp_ready = FakeProbes::always(false);
  probes_->connected = FakeProbes::always(false);
  advance(4s);
  pass();
  EXPECT_THAT(platform_->actions(), IsEmpty());
  EXPECT_TRUE(logged(spdlog::level::debug, "ChatGPT is reloading its page - leaving the process alone"));
  advance(2s);  // gone too long, and the port no longer answers: an outage
  probes_->listening_9222 = FakeProbes::always(false);
  pass();
  EXPECT_THAT(platform_->actions(), ElementsAre("relaunch 9222"));
}

TEST_F(Loop, ChatgptWithoutThePortIsRestartedOnceWithinTheSettleWindow) {
  platform_->running = true;
  relaunch_brings_page(/*attach=*/false);
  pass();
  EXPECT_TRUE(logged(spdlog::level::info, "ChatGPT is running without NimbusWard attached \u2014 forcing relaunch"));
  EXPECT_THAT(notices(), ElementsAre(Notice::Restarting));
  // The sidecar never attaches; the grace then runs out but the restart is settling.
  advance(16s);
  pass();
  advance(16s);
  pass();
  EXPECT_EQ(platform_->count("relaunch 9222"), 1);
  EXPECT_TRUE(logged(spdlog::level::debug, "ChatGPT restart is settling \u2014 leaving it alone this tick"));
  advance(14s);  // 46 s after the relaunch, past the back-off of the unattached attempt
  pass();
  EXPECT_EQ(platform_->count("relaunch 9222"), 2);
}

TEST_F(Loop, AChatgptReplacedWhileARestartSettlesIsANewOutage) {
  platform_->running = true;
  relaunch_brings_page(/*attach=*/false);
  pass();  // restarted; the port came up, the sidecar never attached
  ASSERT_EQ(platform_->count("relaunch 9222"), 1);
  // Someone started ChatGPT again without the port, well inside the settle window.
  probes_->cdp_ready = FakeProbes::always(false);
  probes_->listening_9222 = FakeProbes::always(false);
  advance(16s);
  pass();
  EXPECT_TRUE(logged(spdlog::level::info,
                     "ChatGPT was replaced while our restart was settling - treating it as a new outage"));
  EXPECT_EQ(platform_->count("relaunch 9222"), 2);
}

TEST_F(Loop, WithTheSidecarDownAChatgptWithItsPageIsNeverRestarted) {
  platform_->running = true;
  probes_->cdp_ready = FakeProbes::always(true);
  for (int i = 0; i < 3; ++i) {
    pass();
    advance(60s);
  }
  EXPECT_THAT(platform_->actions(), IsEmpty());
}

TEST_F(Loop, AFreshInstallationOpensChatgptOnce) {
  platform_->installed = false;
  launcher();
  pass();
  EXPECT_THAT(platform_->actions(), IsEmpty());
  platform_->installed = true;
  relaunch_brings_page(/*attach=*/true);
  pass();
  pass();
  EXPECT_THAT(platform_->actions(), ElementsAre("relaunch 9222"));
  EXPECT_TRUE(logged(spdlog::level::info, "ChatGPT desktop app was just installed \u2014 arming CDP port"));
  EXPECT_THAT(notices(), ElementsAre(Notice::Opening));
}

TEST_F(Loop, APortHeldByAnotherProgramClosesChatgptUntilItIsFree) {
  platform_->running = true;
  probes_->held_by_other = FakeProbes::always(true);
  probes_->port_open = FakeProbes::always(true);
  pass();
  pass();
  pass();
  EXPECT_THAT(platform_->actions(), ElementsAre("force quit"));
  EXPECT_THAT(notices(), ElementsAre(Notice::ClosedForPort));
  EXPECT_TRUE(status().portBlocked);

  // The other program goes away: ChatGPT is reopened with the port.
  probes_->held_by_other = FakeProbes::always(false);
  probes_->port_open = FakeProbes::always(false);
  relaunch_brings_page(/*attach=*/true);
  pass();
  EXPECT_TRUE(logged(spdlog::level::info, "port 9222 is free again - starting ChatGPT with it"));
  EXPECT_THAT(platform_->actions(), ElementsAre("force quit", "relaunch 9222"));
  EXPECT_THAT(notices(), ElementsAre(Notice::ClosedForPort, Notice::Reopening, Notice::Connected));
  EXPECT_FALSE(status().portBlocked);
}

// Our window signs in on another site: the port stays ours while no ChatGPT page is
// listed. Over a minute away it is neither closed nor restarted nor announced, and it
// is protected again once it is back.
TEST_F(Loop, OurWindowSigningInElsewhereIsLeftAloneUntilItIsBack) {
  chatgpt_attached();
  pass();
  probes_->cdp_ready = FakeProbes::always(false);
  probes_->connected = FakeProbes::always(false);
  probes_->held_by_other = FakeProbes::always(false);
  probes_->ours = FakeProbes::always(true);
  for (int i = 0; i < 25; ++i) {
    advance(3s);
    pass();
  }
  EXPECT_THAT(platform_->actions(), IsEmpty());
  EXPECT_THAT(notices(), IsEmpty());
  EXPECT_FALSE(status().portBlocked);
  EXPECT_FALSE(status().cdpReady);
  EXPECT_TRUE(logged(spdlog::level::debug, "ChatGPT's window is on another page (signing in?) - leaving it alone"));

  chatgpt_attached();
  pass();
  EXPECT_TRUE(status().cdpReady);
  EXPECT_THAT(platform_->actions(), IsEmpty());
}

TEST_F(Loop, AnotherBrowserListingAChatgptTabIsNotOurs) {
  // ChatGPT's window is up without the port; the user's own browser holds it and lists
  // a chatgpt.com tab. The holder, not the tab, decides.
  platform_->running = true;
  probes_->listening_9222 = FakeProbes::always(true);
  probes_->sidecar = FakeProbes::always(true);
  probes_->held_by_other = FakeProbes::always(true);
  probes_->port_open = FakeProbes::always(true);
  pass();
  EXPECT_THAT(platform_->actions(), ElementsAre("force quit"));
  EXPECT_TRUE(status().portBlocked);
}

TEST_F(Loop, AChatgptTheUserClosedStaysClosed) {
  pass();
  advance(60s);
  pass();
  EXPECT_THAT(platform_->actions(), IsEmpty());
}

TEST_F(Loop, TheInstallerAndQuittingStopEveryChange) {
  platform_->running = true;
  platform_->installer = true;
  pass();
  EXPECT_THAT(platform_->actions(), IsEmpty());
  platform_->installer = false;
  launcher().quit_with_nimbusward();
  platform_->running = true;  // something started it again
  pass();
  EXPECT_THAT(platform_->actions(), ElementsAre("quit"));
  EXPECT_TRUE(status().running);  // status reports go on
}

TEST_F(Loop, TheTaskReportsStatusEveryPass) {
  chatgpt_attached();
  launcher();
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> reports;
  boost::asio::co_spawn(runtime_.executor(),
                        supervise_chatgpt(launcher_,
                                          [&](std::string_view event, const nlohmann::ordered_json& payload) {
                                            std::lock_guard lock(mutex);
                                            if (event == "chatgpt-status") reports.push_back(payload);
                                          }),
                        boost::asio::detached);
  const bool reported = test::eventually([&] {
    std::lock_guard lock(mutex);
    return reports.size() >= 3;
  });
  runtime_.stop();  // the task must not outlive what it reports into
  ASSERT_TRUE(reported);
  EXPECT_EQ(reports.front().dump(), R"({"installed":true,"running":true,"cdpReady":true,"portBlocked":false})");
  EXPECT_THAT(platform_->actions(), IsEmpty());
}

}  // namespace
}  // namespace nw::chatgpt
