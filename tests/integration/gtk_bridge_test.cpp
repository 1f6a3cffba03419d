// The real GTK/WebKit shell under a private display and session bus: pages talk to
// commands through the bridge, events reach every window, the page policy holds.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "log_capture.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace nw::shell::gtk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What the pages reported, keyed by window label and report name.
class Reports {
 public:
  // Overwrites any earlier value for the same window and name, so only the last report per pair is
  // kept; notify_all wakes every waiter, and each one rechecks its own key.
  void add(const std::string& window, const std::string& what, json value) {
    std::lock_guard lock(mutex_);
    values_[{window, what}] = std::move(value);
    changed_.notify_all();
  }
  // Marks are names without values, for events the shell's handlers see rather than what pages
  // report; a repeated mark is kept once by the set.
  void mark(const std::string& event) {
    std::lock_guard lock(mutex_);
    marks_.insert(event);
    changed_.notify_all();
  }
  // Waits at most 30 seconds and returns false on timeout; the predicate is checked before
  // sleeping, so a report added earlier returns true at once.
  bool wait_for(const std::string& window, const std::string& what) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return values_.contains({window, what}); });
  }
  bool wait_mark(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return marks_.contains(event); });
  }
  // Returns a null json when nothing was reported, so a check fails by comparing values instead of
  // throwing.
  json get(const std::string& window, const std::string& what) {
    std::lock_guard lock(mutex_);
    auto found = values_.find({window, what});
    return found == values_.end() ? json() : found->second;
  }
  bool has(const std::string& window, const std::string& what) {
    std::lock_guard lock(mutex_);
    return values_.contains({window, what});
  }

 private:
  // One mutex guards both values_ and marks_, and changed_ is signalled on a change to either, so
  // a waiter for one kind also wakes for the other and just rechecks.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, json> values_;
  std::set<std::string> marks_;
};

// The label is also the title and is the key the report command files results under, as
// call.window_label.
WindowConfig page_window(const std::string& label, const std::string& page) {
  WindowConfig config;
  config.label = label;
  config.page = page;
  config.title = label;
  config.width = 320;
  config.height = 200;
  return config;
}

TEST(GtkShellBridge, PagesInvokeCommandsAndReceiveEventsUnderThePagePolicy) {
  Reports reports;
  // Incremented only inside the handler, so it counts echo calls that got past argument checking.
  std::atomic<int> echo_runs{0};
  test::LogCapture logs;
  log::app().set_level(spdlog::level::debug);

  auto commands = std::make_shared<CommandTable>();
  commands->add_sync("echo", {{"text", ArgType::String}}, [&](CommandCall& call) -> Reply {
    ++echo_runs;
    return nlohmann::ordered_json(call.args["text"].get<std::string>() + " back");
  });
  commands->add_async("fail", {}, [](CommandCall) -> boost::asio::awaitable<Reply> { co_return Err{"it failed"}; });
  commands->add_sync("utf8", {}, [](CommandCall&) -> Reply { return nlohmann::ordered_json("caf\xc3"); });
  // A sync and an async handler that throw a bare int, which a catch of std::exception would not
  // take.
  commands->add_sync("throws", {}, [](CommandCall&) -> Reply { throw 42; });
  commands->add_async("async_throws", {}, [](CommandCall) -> boost::asio::awaitable<Reply> {
    throw 42;
    co_return nlohmann::ordered_json(nullptr);
  });
  // The pages' channel back to the test: each page stores what it saw under a name, keyed by the
  // calling window, and the checks after run() read these.
  commands->add_sync("report", {{"what", ArgType::String}, {"value", ArgType::Any}}, [&](CommandCall& call) -> Reply {
    reports.add(call.window_label, call.args["what"], call.args["value"]);
    return nlohmann::ordered_json(nullptr);
  });

  ShellOptions options;
  options.application_id = "com.brightfen.nimbusward.test.bridge";
  options.single_instance = false;
  options.pages_dir = FIXTURE_PAGES_DIR;
  options.main_window = page_window("main", "bridge.html");
  std::mutex opened_mutex;
  std::vector<std::string> opened;
  // The shell may call this off the test thread, hence the mutex; every URL is recorded and
  // reported as opened, so the tally at the end counts each link handed out.
  options.url_opener = [&](const std::string& url) -> Status {
    std::lock_guard lock(opened_mutex);
    opened.push_back(url);
    return ok_status();
  };

  std::thread driver;
  // Starts as an error, so the final ASSERT fails with "not asked" if setup never reached
  // primary_monitor.
  Result<MonitorGeometry> monitor = Err{"not asked"};
  ShellHandlers handlers;
  handlers.commands = commands;
  // Records each window's destruction as a mark; the driver waits for notice-1's before ending the
  // loop.
  handlers.on_window_event = [&](Shell&, const std::string& label, WindowEvent event) {
    if (event == WindowEvent::Destroyed) reports.mark("destroyed " + label);
    return false;
  };
  // A failed create_window is returned as setup's status, and the driver is started only once all
  // three windows exist.
  handlers.setup = [&](Shell& shell, const std::vector<std::string>&) -> Status {
    if (auto second = shell.create_window(page_window("second", "bridge.html")); !second) return second;
    auto notice = page_window("notice-1", "notice.html");
    notice.decorations = false;
    notice.transparent = true;
    notice.always_on_top = true;
    notice.takes_focus = false;
    notice.position = std::pair{40, 40};
    if (auto created = shell.create_window(notice); !created) return created;

    monitor = shell.primary_monitor();
    // Order: both bridge pages ready and the notice page listening, then one ping, then both
    // pages' ping reports, then notice-1 gone, then exit; it is joined after run() returns, so the
    // shell outlives it.
    driver = std::thread([&shell, &reports, &logs] {
      bool ready = reports.wait_for("main", "ready") && reports.wait_for("second", "ready") &&
                   test::eventually([&] {
                     return logs.contains(log::kAppTarget, spdlog::level::debug, "[notice-1 console.info] notice listening");
                   });
      if (ready) shell.emit("ping", {{"n", 1}});
      // The && short-circuits: if main never reports the ping, second is not waited for.
      if (ready) reports.wait_for("main", "ping") && reports.wait_for("second", "ping");
      // The result is not checked here; after a 30 second timeout the loop still ends, and the
      // wait_mark at the end fails the test instead.
      reports.wait_mark("destroyed notice-1");
      shell.request_exit(0);
    });
    return ok_status();
  };

  auto shell = GtkShell::build(std::move(options), std::move(handlers));
  ASSERT_TRUE(shell.ok()) << shell.error();
  char program[] = "gtk_bridge_test";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(shell.value()->run(1, argv), 0);
  driver.join();

  // Both bridge windows load the same page, so each must report the same values.
  for (const std::string window : {"main", "second"}) {
    SCOPED_TRACE(window);
    EXPECT_EQ(reports.get(window, "echo"), "hello back");
    EXPECT_EQ(reports.get(window, "fail"), "it failed");
    EXPECT_EQ(reports.get(window, "missing"), "invalid argument `text` for command echo: missing");
    EXPECT_EQ(reports.get(window, "unknown"), "unknown command no_such_command");
    EXPECT_EQ(reports.get(window, "ready"), "inline blocked");
    EXPECT_EQ(reports.get(window, "ping"), (json{{"n", 1}}));
    EXPECT_EQ(reports.get(window, "after-navigation"), "stayed");
    const json malformed{{"error", "malformed bridge message"}};
    const json not_an_object{{"error", "command arguments must be an object"}};
    const json failure{{"error", "unexpected failure"}};
    const json logged{{"value", nullptr}};
    // Array equality is ordered, so each hostile message must produce its answer in this exact
    // sequence.
    EXPECT_EQ(reports.get(window, "hostile"),
              (json{malformed, malformed, logged, logged, not_an_object, not_an_object, malformed,
                    {{"value", "caf\xEF\xBF\xBD"}}, failure, failure}));
  }
  {
    std::lock_guard lock(opened_mutex);
    // A web link goes to the URL opener; other schemes, frames and our own pages are
    // refused without being handed out (WebKit drops unrequested new windows itself).
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "https://example.invalid/elsewhere"), 2);
    // With the count above, this shows that only the two web links were handed to the opener.
    EXPECT_EQ(opened.size(), 2u);
  }
  // The notice page logged that it listens, yet must never log receiving an event, though a ping
  // was emitted.
  EXPECT_FALSE(logs.contains(log::kAppTarget, spdlog::level::debug, "[notice-1 console.info] notice got an event"));
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  EXPECT_EQ(monitor.value().width, 1280);  // the test session's Xvfb screen
  EXPECT_EQ(monitor.value().height, 1024);
  EXPECT_EQ(echo_runs, 2);  // the call without its argument never ran
  EXPECT_FALSE(reports.has("notice-1", "notice"));
  EXPECT_TRUE(logs.contains(log::kAppTarget, spdlog::level::debug, "[main console.info] bridge page running"));
  EXPECT_TRUE(reports.wait_mark("destroyed notice-1"));
}

// Other threads keep calling into the shell while the loop ends and after it has
// ended: their work runs on the main thread or not at all, and nothing crashes.
TEST(GtkShellThreads, CallsFromOtherThreadsAroundTheEndOfTheLoop) {
  ShellOptions options;
  options.application_id = "com.brightfen.nimbusward.test.threads";
  options.single_instance = false;
  options.pages_dir = FIXTURE_PAGES_DIR;
  options.main_window = page_window("main", "bridge.html");
  options.main_window.visible = false;

  std::atomic<bool> stop{false};
  std::atomic<int> ran{0}, off_main{0}, after_end_answers{0};
  std::atomic<bool> loop_ended{false};
  // Taken on the thread that calls run(), which every job passed to run_on_main must run on.
  std::thread::id main_thread = std::this_thread::get_id();
  std::vector<std::thread> callers;

  ShellHandlers handlers;
  handlers.setup = [&](Shell& shell, const std::vector<std::string>&) -> Status {
    for (int i = 0; i < 3; ++i) {
      // Three callers loop until stop; caller 0 shows the main window while the others hide it, so
      // show and hide race.
      callers.emplace_back([&, i] {
        while (!stop) {
          shell.run_on_main([&] {
            ++ran;
            if (std::this_thread::get_id() != main_thread) ++off_main;
          });
          shell.emit("tick", {{"caller", i}});
          const bool present = shell.has_window("main");
          (void)(i == 0 ? shell.show_window("main") : shell.hide_window("main"));
          (void)shell.is_window_visible("main");
          if (loop_ended && !present) ++after_end_answers;
        }
      });
    }
    // Ends the loop only after 300 jobs ran on the main thread, so the callers are still busy when
    // it ends.
    std::thread([&shell, &ran] {
      while (ran < 300) std::this_thread::yield();
      shell.request_exit(0);
    }).detach();
    return ok_status();
  };

  auto shell = GtkShell::build(std::move(options), std::move(handlers));
  ASSERT_TRUE(shell.ok()) << shell.error();
  char program[] = "gtk_threads_test";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(shell.value()->run(1, argv), 0);
  // Set only after run() returns, so answers counted from here come from calls made once the loop
  // is over.
  loop_ended = true;
  // Snapshot for the check that no job posted after the loop ended runs later.
  const int ran_at_end = ran;
  // Waits for over 100 iterations after the end in which has_window said the main window is gone,
  // showing that calls still return.
  ASSERT_TRUE(test::eventually([&] { return after_end_answers > 100; }));
  // Callers stop only after that, and are joined before the checks so the counters are final.
  stop = true;
  for (auto& caller : callers) caller.join();

  EXPECT_EQ(off_main, 0);
  EXPECT_EQ(ran, ran_at_end);
  EXPECT_FALSE(shell.value()->has_window("main"));
}

}  // namespace
}  // namespace nw::shell::gtk
