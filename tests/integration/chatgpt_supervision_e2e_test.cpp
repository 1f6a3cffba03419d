// The application binary supervising the ChatGPT stand-in, installed in a throw-away
// the user's applications, with the sidecar it starts itself.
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

// xwininfo prints "IsViewable" only for a window with this name that is mapped. Errors are
// discarded, so a missing window reads as false.
bool notice_shown() {
  return capture_output("xwininfo -name NimbusWard 2>/dev/null").find("IsViewable") != std::string::npos;
}

class ChatgptSupervisionEndToEnd : public ::testing::Test {
 protected:
  ChatgptSupervisionEndToEnd() {
    kill_every_chatgpt();
    standin_env_ = test::install_chatgpt_standin(home_, CHATGPT_STANDIN_BUNDLE);
  }
  ~ChatgptSupervisionEndToEnd() override { kill_every_chatgpt(); }

  std::map<std::string, std::string> environment() const {
    auto env = standin_env_;
    env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    return env;
  }
  std::unique_ptr<ChildProcess> launch_app() {
    // The app runs in the background, and its output goes to app.log, the file that logged
    // searches.
    auto app = std::make_unique<ChildProcess>(NIMBUSWARD_BINARY, std::vector<std::string>{"--background"},
                                              environment(), (dir_ / "app.log").string());
    EXPECT_TRUE(app->started());
    return app;
  }
  // ChatGPT started by the user, without the debug port.
  std::unique_ptr<ChildProcess> start_chatgpt_by_hand(std::map<std::string, std::string> knobs = {}) {
    // Only the profile argument is passed, with no debug-port flag. The knobs become the child's
    // environment; for example, IgnoringSigterm sets NW_STANDIN_IGNORE_SIGTERM=1.
    auto chatgpt = std::make_unique<ChildProcess>(
        std::string(CHATGPT_STANDIN_BUNDLE) + "/Contents/MacOS/ChatGPT",
        std::vector<std::string>{test::chatgpt_profile_argument(home_)}, knobs);
    EXPECT_TRUE(eventually([] { return !chatgpt_processes().empty(); }, 5s));
    return chatgpt;
  }
  bool logged(const std::string& text) const {
    std::ifstream in(dir_ / "app.log");
    std::stringstream log;
    log << in.rdbuf();
    return log.str().find(text) != std::string::npos;
  }
  // A second instance given --quit must exit with 0 within 10 s, and then the running app must
  // exit with 0 within 20 s.
  void quit(ChildProcess& app) {
    ChildProcess second(NIMBUSWARD_BINARY, {"--quit"}, environment());
    EXPECT_EQ(second.wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(app.wait_exit(20s), std::optional<int>(0));
  }

  test::TempDir dir_;
  fs::path home_ = dir_ / "home";
  std::map<std::string, std::string> standin_env_;
  // Ready, and attached as soon as ChatGPT's debug port answers.
};

TEST_F(ChatgptSupervisionEndToEnd, AClosedChatgptIsOpenedWithTheDebugPortAndClosedOnQuit) {
  auto app = launch_app();
  EXPECT_TRUE(eventually(chatgpt_has_debug_port));
  EXPECT_TRUE(eventually(notice_shown));
  EXPECT_TRUE(eventually([&] { return logged("notice: Opening ChatGPT"); }));
  quit(*app);
  EXPECT_TRUE(eventually([] { return chatgpt_processes().empty(); }, 10s));
}

struct HandStarted {
  const char* name;
  std::map<std::string, std::string> knobs;
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const HandStarted& c, std::ostream* os) { *os << c.name; }

class ChatgptWithoutThePort : public ChatgptSupervisionEndToEnd,
                              public ::testing::WithParamInterface<HandStarted> {};

TEST_P(ChatgptWithoutThePort, IsReplacedByOneWithTheDebugPort) {
  auto by_hand = start_chatgpt_by_hand(GetParam().knobs);
  auto app = launch_app();
  EXPECT_TRUE(eventually(notice_shown));
  EXPECT_TRUE(eventually([&] { return logged("notice: Restarting ChatGPT to protect your prompts"); }));
  // This holds for any exit within 20 s, whatever the exit code.
  EXPECT_EQ(by_hand->wait_exit(20s).has_value(), true);  // terminated, or killed when it ignored that
  EXPECT_TRUE(eventually(chatgpt_has_debug_port));
  quit(*app);
}

// The lambda turns each case's name into the test-name suffix: "Plain" and "IgnoringSigterm".
INSTANTIATE_TEST_SUITE_P(Stand_ins, ChatgptWithoutThePort,
                         ::testing::Values(HandStarted{"Plain", {}},
                                           HandStarted{"IgnoringSigterm", {{"NW_STANDIN_IGNORE_SIGTERM", "1"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nw
