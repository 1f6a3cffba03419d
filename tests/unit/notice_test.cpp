// Notice windows on a recording shell: labels, payload, placement, one at a time,
// and the timed close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "fake_shell.hpp"
#include "log_capture.hpp"
#include "notice.hpp"

namespace nw::notice {
namespace {

using namespace std::chrono_literals;
using chatgpt::Notice;
using ::testing::ElementsAre;

// The expected string lists members in key order (body, edge, title, tone), so renaming a member
// or changing the JSON type's ordering breaks it; only ClosedForPort has tone "warn", and the loop
// checks that every other kind in kAllNotices reads "info".
TEST(NoticePayload, MembersInAlphabeticalOrderWithTheToneOfTheKind) {
  EXPECT_EQ(payload_for(Notice::ClosedForPort).dump(),
            R"({"body":"Another program is using the connection NimbusWard needs. ChatGPT will reopen once it is free.",)"
            R"("edge":"top","title":"ChatGPT was closed to protect your prompts","tone":"warn"})");
  for (auto kind : chatgpt::kAllNotices) {
    if (kind != Notice::ClosedForPort) EXPECT_EQ(payload_for(kind)["tone"], "info");
  }
  EXPECT_EQ(default_lifetime(Notice::Reopening), 45s);
  EXPECT_EQ(default_lifetime(Notice::Connected), 7s);
  EXPECT_EQ(default_lifetime(Notice::StillRunning), 7s);
}

TEST(NoticeWindow, BorderlessCardAtTheTopRightOfThePrimaryMonitor) {
  // The monitor starts at x 1920, is 1440 wide and has scale 2.0, and the position stays in these
  // units without scaling: x = 1920 + 1440 - 384 - 8 = 2968 and y = 8, an 8-unit margin from the
  // top-right corner.
  auto config = window_for(Notice::Opening, "notice-4", shell::MonitorGeometry{1920, 0, 1440, 900, 2.0});
  EXPECT_EQ(config.label, "notice-4");
  EXPECT_EQ(config.page, "notice.html");
  EXPECT_EQ(config.title, "NimbusWard");
  EXPECT_EQ(config.width, 384);
  EXPECT_EQ(config.height, 232);
  EXPECT_EQ(config.init_script, "window.__notice = " + payload_for(Notice::Opening).dump() + ";");
  ASSERT_TRUE(config.position.has_value());
  EXPECT_EQ(*config.position, (std::pair{1920 + 1440 - 384 - 8, 8}));
  EXPECT_FALSE(config.decorations);
  EXPECT_TRUE(config.transparent);
  EXPECT_FALSE(config.takes_focus);
  // With no monitor geometry, no position is set at all rather than a made-up one.
  EXPECT_FALSE(window_for(Notice::Opening, "notice-5", std::nullopt).position.has_value());
}

TEST(NoticeShow, ANewNoticeClosesTheOpenOneAndEachClosesAfterItsLifetime) {
  test::FakeShell shell;
  shell.add_window("main", true);
  // Opening lives an hour, so it can only vanish by being replaced; Connected's 20 ms lets the
  // timed close be seen within eventually().
  std::map<Notice, std::chrono::milliseconds> lifetimes{{Notice::Opening, 1h}, {Notice::Connected, 20ms}};
  auto lifetime = [&](Notice kind) { return lifetimes.at(kind); };
  show(shell, Notice::Opening, lifetime);
  show(shell, Notice::Connected, lifetime);
  auto labels = shell.window_labels();
  ASSERT_EQ(labels.size(), 2u);  // main and the newest notice
  // Labels carry a counter, so the first label is derived from the newest: "notice-7" gives
  // "notice-6", and substr(7) skips the seven characters of "notice-"; this relies on the two
  // shows taking consecutive numbers.
  const std::string newest = labels[0] == "main" ? labels[1] : labels[0];
  ASSERT_TRUE(newest.starts_with("notice-"));
  const auto n = std::stoull(newest.substr(7));
  const std::string first = "notice-" + std::to_string(n - 1);
  // The recorded order shows that the old notice is closed before the new one is created, so two
  // notices are never open together.
  EXPECT_THAT(shell.calls(), ElementsAre("create " + first, "close " + first, "create " + newest));
  EXPECT_EQ(shell.created(newest)->init_script, "window.__notice = " + payload_for(Notice::Connected).dump() + ";");
  // eventually polls until the timed close removes the notice, and the main window must survive
  // that close.
  EXPECT_TRUE(test::eventually([&] { return !shell.has_window(newest); }));
  EXPECT_TRUE(shell.has_window("main"));
}

TEST(NoticeShow, AWindowThatCannotBeCreatedIsLogged) {
  test::FakeShell shell;
  test::LogCapture logs;
  // A failed creation does not escape show: the error text ends up in a warn-level line under
  // kNoticeTarget, prefixed "could not show notice: ".
  shell.fail_window_creation("the event loop has ended");
  show(shell, Notice::StillRunning);
  EXPECT_TRUE(logs.contains(log::kNoticeTarget, spdlog::level::warn, "could not show notice: the event loop has ended"));
}

TEST(NoticeNotifier, ShowsWithoutWaitingForTheCaller) {
  test::FakeShell shell;
  auto notifier = make_notifier(shell, [](Notice) { return 1h; });
  (*notifier)(Notice::Restarting);
  // The notifier shows the notice asynchronously, so the test polls for the single window instead
  // of checking right after the call.
  EXPECT_TRUE(test::eventually([&] { return shell.window_labels().size() == 1; }));
  auto label = shell.window_labels().front();
  EXPECT_EQ(shell.created(label)->init_script,
            "window.__notice = " + payload_for(Notice::Restarting).dump() + ";");
}

}  // namespace
}  // namespace nw::notice
