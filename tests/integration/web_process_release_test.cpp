// The real GTK/WebKit shell with the application's pages, its dashboard never shown:
// notices bring up WebKit's web and network processes, and none outlives the last one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "child_process.hpp"
#include "notice.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace nw::shell::gtk {
namespace {

using namespace std::chrono_literals;

// This process's children running `program`, from the process table. The bracket keeps
// the shell that runs pgrep, a child too, from matching its own command line.
int children_running(const std::string& program) {
  auto count = test::capture_output("pgrep -c -P " + std::to_string(::getpid()) + " -f '[" + program.substr(0, 1) +
                                    "]" + program.substr(1) + "' || true");
  return std::atoi(count.c_str());
}
int web_processes() { return children_running("WebKitWebProcess"); }
int network_processes() { return children_running("WebKitNetworkProcess"); }

class DestroyedWindows {
 public:
  void add(const std::string& label) {
    std::lock_guard lock(mutex_);
    labels_.insert(label);
    changed_.notify_all();
  }
  bool wait_for(const std::string& label) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 90s, [&] { return labels_.contains(label); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> labels_;
};

// What the driver saw, checked on the test's thread once the loop has ended.
struct Seen {
  int before_any_notice = -1;
  bool up_with_notice[2] = {false, false};
  bool closed[2] = {false, false};
  bool none_after[2] = {false, false};
};

TEST(WebProcesses, NoneIsLeftOnceTheLastNoticeHasClosedWhileTheDashboardIsHidden) {
  ShellOptions options;
  options.application_id = "com.brightfen.nimbusward.test.webprocesses";
  options.single_instance = false;
  options.pages_dir = PAGES_DIR;
  options.main_window.label = "main";
  options.main_window.page = "index.html";
  options.main_window.title = "main";
  options.main_window.visible = false;

  DestroyedWindows destroyed;
  Seen seen;
  std::thread driver;
  ShellHandlers handlers;
  handlers.on_window_event = [&](Shell&, const std::string& label, WindowEvent event) {
    if (event == WindowEvent::Destroyed) destroyed.add(label);
    return false;
  };
  handlers.setup = [&](Shell& shell, const std::vector<std::string>&) -> Status {
    driver = std::thread([&shell, &destroyed, &seen] {
      seen.before_any_notice = web_processes() + network_processes();
      // Two notices one after the other: the second gets a fresh context after the first
      // one's went, and leaves nothing behind either.
      for (int round = 0; round < 2; ++round) {
        const auto before = shell.window_labels();
        notice::show(shell, chatgpt::Notice::Opening, [](chatgpt::Notice) { return 3s; });
        std::string label;
        for (const auto& now : shell.window_labels()) {
          if (now.starts_with("notice-") && std::find(before.begin(), before.end(), now) == before.end()) label = now;
        }
        if (label.empty()) break;
        seen.up_with_notice[round] =
            test::eventually([] { return web_processes() > 0 && network_processes() > 0; }, 60s);
        seen.closed[round] = destroyed.wait_for(label);
        seen.none_after[round] = test::eventually([] { return web_processes() + network_processes() == 0; }, 30s);
      }
      shell.request_exit(0);
    });
    return ok_status();
  };

  auto shell = GtkShell::build(std::move(options), std::move(handlers));
  ASSERT_TRUE(shell.ok()) << shell.error();
  char program[] = "web_process_release_test";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(shell.value()->run(1, argv), 0);
  driver.join();

  EXPECT_EQ(seen.before_any_notice, 0) << "a hidden dashboard started WebKit processes";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("notice " + std::to_string(round + 1));
    EXPECT_TRUE(seen.up_with_notice[round]);
    EXPECT_TRUE(seen.closed[round]);
    EXPECT_TRUE(seen.none_after[round]) << web_processes() << " web and " << network_processes()
                                        << " network processes left";
  }
}

}  // namespace
}  // namespace nw::shell::gtk
