// The ways the application ends, on the real binary with the ChatGPT stand-in and the
// sidecar it starts: a termination signal, a second launch with "--quit", and the tray's
// Quit while ChatGPT's installer runs.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "chatgpt_processes.hpp"
#include "child_process.hpp"
#include "temp_dir.hpp"

namespace nw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::capture_output;
using test::ChildProcess;
using test::chatgpt_has_debug_port;
using test::chatgpt_processes;
using test::eventually;
using test::kill_every_chatgpt;

// Every sidecar process on the machine (the application's, or one it left behind).
std::string sidecar_processes() { return capture_output("pgrep -a -f '[s]idecar/server.mjs' || true"); }

class QuitEndToEnd : public ::testing::Test {
 protected:
  QuitEndToEnd() {
    kill_every_chatgpt();
    standin_env_ = test::install_chatgpt_standin(home_, CHATGPT_STANDIN_BUNDLE);
  }
  ~QuitEndToEnd() override {
    kill_every_chatgpt();
    capture_output("pkill -KILL -f '[s]idecar/server.mjs'; true");
  }

  std::map<std::string, std::string> environment() const {
    auto env = knobs_;
    env.insert(standin_env_.begin(), standin_env_.end());
    env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    return env;
  }
  // Started in the background; returns once ChatGPT has its debug port and the sidecar runs.
  std::unique_ptr<ChildProcess> launch_supervising() {
    auto app = std::make_unique<ChildProcess>(NIMBUSWARD_BINARY, std::vector<std::string>{"--background"},
                                              environment(), (dir_ / "app.log").string());
    EXPECT_TRUE(app->started());
    EXPECT_TRUE(eventually(chatgpt_has_debug_port, 30s)) << log();
    EXPECT_TRUE(eventually([] { return !sidecar_processes().empty(); })) << log();
    return app;
  }
  std::string log() const {
    std::ifstream in(dir_ / "app.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempDir dir_;
  fs::path home_ = dir_ / "home";
  std::map<std::string, std::string> knobs_;
  std::map<std::string, std::string> standin_env_;
};

TEST_F(QuitEndToEnd, SigtermTakesChatgptAndTheSidecarAlongEvenWhenChatgptIgnoresIt) {
  knobs_["NW_STANDIN_IGNORE_SIGTERM"] = "1";
  auto app = launch_supervising();
  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  EXPECT_EQ(app->wait_exit(15s), std::optional<int>(0));
  EXPECT_TRUE(eventually([] { return chatgpt_processes().empty(); }, 3s)) << chatgpt_processes();
  EXPECT_TRUE(eventually([] { return sidecar_processes().empty(); }, 3s)) << sidecar_processes();
}

TEST_F(QuitEndToEnd, SigintDoesTheSame) {
  auto app = launch_supervising();
  ASSERT_EQ(::kill(app->pid(), SIGINT), 0);
  EXPECT_EQ(app->wait_exit(15s), std::optional<int>(0));
  EXPECT_TRUE(eventually([] { return chatgpt_processes().empty(); }, 3s)) << chatgpt_processes();
  EXPECT_TRUE(eventually([] { return sidecar_processes().empty(); }, 3s)) << sidecar_processes();
}

TEST_F(QuitEndToEnd, SecondLaunchWithQuitClosesChatgptPolitelyThenStopsTheSidecar) {
  const auto note = dir_ / "chatgpt-signals";
  knobs_["NW_STANDIN_TERM_NOTE"] = note.string();
  auto app = launch_supervising();
  ChildProcess second(NIMBUSWARD_BINARY, {"--quit"}, environment());
  EXPECT_EQ(second.wait_exit(10s), std::optional<int>(0));
  EXPECT_EQ(app->wait_exit(20s), std::optional<int>(0));
  EXPECT_TRUE(chatgpt_processes().empty()) << chatgpt_processes();
  EXPECT_TRUE(sidecar_processes().empty()) << sidecar_processes();
  const auto text = log();
  EXPECT_NE(text.find("--quit from a second launch - quitting"), std::string::npos) << text;
  // SIGTERM reached ChatGPT, which left on it.
  std::ifstream signals(note);
  std::stringstream received;
  received << signals.rdbuf();
  EXPECT_EQ(received.str(), "SIGTERM\n");
}

TEST_F(QuitEndToEnd, TrayQuitDoesNotSignalChatgptWhileItsInstallerRunsButStopsTheSidecar) {
  auto app = launch_supervising();
  // A process the kernel names like ChatGPT's installer.
  fs::copy_file("/bin/sleep", dir_ / "ChatGPTInstaller");
  ChildProcess installer((dir_ / "ChatGPTInstaller").string(), {"60"});
  ASSERT_TRUE(eventually([] { return !capture_output("pgrep -x ChatGPTInstalle || true").empty(); }, 5s));

  const auto tray = "org.kde.StatusNotifierItem-" + std::to_string(app->pid()) + "-1";
  capture_output("gdbus call --session --dest " + tray +
                 " --object-path /MenuBar --method com.canonical.dbusmenu.Event 2 clicked '<int32 0>' 0");
  EXPECT_EQ(app->wait_exit(20s), std::optional<int>(0)) << log();
#ifdef __APPLE__
  EXPECT_TRUE(chatgpt_has_debug_port()) << chatgpt_processes();
#else
  // Not signalled; but its DevTools pipe ended with us, and a window nobody protects
  // any more does not stay: the browser quits at the end of its pipe.
  EXPECT_TRUE(eventually([] { return chatgpt_processes().empty(); }, 10s)) << chatgpt_processes();
#endif
  EXPECT_TRUE(eventually([] { return sidecar_processes().empty(); }, 3s)) << sidecar_processes();
  EXPECT_NE(log().find("ChatGPT installer is running - not closing ChatGPT"), std::string::npos) << log();
}

}  // namespace
}  // namespace nw
