// The page commands against a recording shell, a fake platform, scripted probes and a
// sidecar stand-in on an ephemeral port.
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "app_commands.hpp"
#include "fake_shell.hpp"
#include "state.hpp"
#include "supervision_fixture.hpp"
#include "temp_dir.hpp"
#include "test_http_server.hpp"

namespace nw {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using shell::Reply;
using Lines = std::vector<std::string>;

// Counts the work handed to the main thread, which the fake runs at once.
class MainThreadCountingShell : public test::FakeShell {
 public:
  // Runs the work at once on the calling thread, so main_thread_runs counts how many times a
  // command was routed through the main thread.
  void run_on_main(std::function<void()> work) override {
    ++main_thread_runs;
    work();
  }
  std::atomic<int> main_thread_runs{0};
};

// The exact link send_feedback must open, given the fixture's version 1.0.2, system macos and
// support address; it is compared as a whole string.
constexpr const char* kFeedbackLink =
    "mailto:help@example.test"
    "?subject=NimbusWard%20Desktop%20Feedback%20%28v1.0.2%29"
    "&body=%0A%0A%E2%80%94%E2%80%94%E2%80%94%0APlease%20describe%20your%20feedback%20above.%0A%0A"
    "App%3A%20NimbusWard%20Desktop%201.0.2%0ASystem%3A%20macos%0A";
// The exact link request_pro must open, with the same version and system and the sales address.
constexpr const char* kUpgradeLink =
    "mailto:buy@example.test"
    "?subject=Upgrade%20to%20NimbusWard%20Max"
    "&body=Please%20contact%20me%20so%20I%20can%20learn%20more%20about%20upgrading%20to%20NimbusWard%20Max."
    "%0A%0A%0A%E2%80%94%E2%80%94%E2%80%94%0AApp%3A%20NimbusWard%20Desktop%201.0.2%0ASystem%3A%20macos%0A";

class AppCommands : public test::SupervisionFixture {
 protected:
  AppCommands() {
    commands::AppCommandOptions options;
    options.sidecar = {"127.0.0.1", sidecar_.port()};
    options.version = "1.0.2";
    options.system = "macos";
    options.support_address = "help@example.test";
    options.sales_address = "buy@example.test";
    // Records whether the quit action was handed this fixture's shell or some other one.
    options.quit = [this](shell::Shell& shell) { note(&shell == &shell_ ? "quit this shell" : "quit another shell"); };
    // No set-up runs here: "get_state" gives up on the state soon.
    options.state_wait = std::chrono::milliseconds(50);
    commands::add_app_commands(table_, std::move(options));
  }

  // What set-up does once the components exist.
  void register_backend() {
    // Settings live in a temporary folder made per test, so each test starts from a fresh settings
    // file.
    settings_ = SettingsStore::load(dir_.path());
    sidecar::SidecarConfig config;
    config.port = sidecar_.port();
    backend_ = std::make_shared<Backend>(
        Backend{settings_, std::make_shared<sidecar::Sidecar>(config), launcher_ptr(), platform_});
    // Until the shell manages a Backend, the backend commands reply kStateMissing.
    shell_.manage(backend_);
  }
  std::shared_ptr<chatgpt::ChatGptLauncher> launcher_ptr() {
    // The launcher is built lazily, so launcher_ stays null until this call.
    launcher();
    return launcher_;
  }

  // Blocks until the reply callback fires, which may happen on another thread. The note puts the
  // reply into the timeline so tests can check it came after any sidecar request.
  Reply invoke(shell::CommandTable& table, const std::string& command, json args) {
    std::promise<Reply> promise;
    auto answer = promise.get_future();
    table.invoke(shell_, command, std::move(args), "main", [&](Reply reply) {
      note("reply");
      promise.set_value(std::move(reply));
    });
    return answer.get();
  }
  Reply invoke(const std::string& command, json args = json::object()) {
    return invoke(table_, command, std::move(args));
  }

  // Requests the sidecar received and the replies, in the order they happened.
  Lines timeline() {
    std::lock_guard lock(mutex_);
    return timeline_;
  }
  std::string settings_file() const {
    // Read raw so tests can compare the file byte for byte before and after a command; the result
    // is empty when no file exists.
    std::ifstream in(dir_ / SettingsStore::kFileName);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  test::TempDir dir_;
  MainThreadCountingShell shell_;
  shell::CommandTable table_;
  std::shared_ptr<SettingsStore> settings_;
  std::shared_ptr<Backend> backend_;

 private:
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    timeline_.push_back(std::move(line));
  }

  std::mutex mutex_;
  Lines timeline_;
  // Declared last, so it is built after mutex_ and timeline_, which its handler uses, and is
  // destroyed first, stopping the server thread before they go. The constructor reads its port.
  test::TestHttpServer sidecar_{[this](const test::TestRequest& request) {
    note(request.method + " " + request.target + " " + request.body);
    return test::TestReply{};
  }};
};

// What commands that return nothing reply.
const ordered_json kNull = nullptr;

// --- every command, where it runs ---

struct Placement {
  const char* command;
  json args;
  // Whether the command must go through run_on_main exactly once.
  bool main_thread;
};
// Names the case by its command in gtest output.
void PrintTo(const Placement& c, std::ostream* os) { *os << c.command; }

class CommandPlacement : public AppCommands, public ::testing::WithParamInterface<Placement> {};

TEST_P(CommandPlacement, IsRegisteredAndRunsOnItsThread) {
  const auto& [command, args, main_thread] = GetParam();
  auto reply = invoke(command, args);
  // With no Backend a command may still fail, but not as unknown, which proves it is registered.
  if (!reply) EXPECT_NE(reply.error(), std::string("unknown command ") + command);
  // Main-thread commands hop exactly once; the others never do.
  EXPECT_EQ(shell_.main_thread_runs, main_thread ? 1 : 0);
}

// Eighteen commands, each test named after its command.
INSTANTIATE_TEST_SUITE_P(
    AllEighteen, CommandPlacement,
    ::testing::Values(Placement{"get_state", json::object(), false},
                      Placement{"set_protect", {{"enabled", true}}, false},
                      Placement{"set_review", {{"enabled", true}}, false},
                      Placement{"set_remember", {{"enabled", true}}, false},
                      Placement{"set_launch_at_login", {{"enabled", true}}, true},
                      Placement{"refresh_chatgpt", json::object(), false},
                      Placement{"open_url", {{"url", "https://example.test/"}}, true},
                      Placement{"send_feedback", json::object(), true},
                      Placement{"request_pro", json::object(), true},
                      Placement{"grant_accessibility", json::object(), true},
                      Placement{"quit", json::object(), true},
                      Placement{"get_activity", json::object(), false},
                      Placement{"clear_session", json::object(), false},
                      Placement{"get_desktop_features", json::object(), false},
                      Placement{"set_detection", {{"patch", json::object()}}, false},
                      Placement{"set_entities", {{"list", json::array()}}, false},
                      Placement{"model_status", {{"query", json::object()}}, false},
                      Placement{"model_test", {{"query", json::object()}}, false}),
    [](const auto& info) { return std::string(info.param.command); });

TEST_F(AppCommands, ForwardingGoesToTheGivenSidecar) {
  // clear_session is forwarded as POST /session/clear with an empty object, and its reply is
  // passed back.
  EXPECT_EQ(invoke("clear_session").value(), ordered_json::object());
  // The sidecar request is recorded before the reply, so forwarding finishes first.
  EXPECT_EQ(timeline(), (Lines{"POST /session/clear {}", "reply"}));
}

// --- before set-up has registered the Backend ---

struct EarlyCall {
  const char* command;
  json args;
};
void PrintTo(const EarlyCall& c, std::ostream* os) { *os << c.command; }

class BeforeSetUp : public AppCommands, public ::testing::WithParamInterface<EarlyCall> {};

TEST_P(BeforeSetUp, GetsTheMissingStateErrorAndChangesNothing) {
  // No register_backend here, so the shell manages no Backend.
  auto reply = invoke(GetParam().command, GetParam().args);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), shell::kStateMissing);
  EXPECT_EQ(timeline(), (Lines{"reply"}));  // nothing pushed to the sidecar
  // Neither the sidecar nor the platform was touched.
  EXPECT_TRUE(platform_->actions().empty());
}

// The seven commands that need a Backend; quit is tested apart since it works without one.
INSTANTIATE_TEST_SUITE_P(BackendCommands, BeforeSetUp,
                         ::testing::Values(EarlyCall{"get_state", json::object()},
                                           EarlyCall{"set_protect", {{"enabled", false}}},
                                           EarlyCall{"set_review", {{"enabled", false}}},
                                           EarlyCall{"set_remember", {{"enabled", false}}},
                                           EarlyCall{"set_launch_at_login", {{"enabled", false}}},
                                           EarlyCall{"refresh_chatgpt", json::object()},
                                           EarlyCall{"grant_accessibility", json::object()}),
                         [](const auto& info) { return std::string(info.param.command); });

TEST_F(AppCommands, QuitWithoutBackendStillRunsTheQuitAndRepliesNull) {
  EXPECT_EQ(invoke("quit").value(), kNull);
  // The quit action got this shell and ran before the reply.
  EXPECT_EQ(timeline(), (Lines{"quit this shell", "reply"}));
  EXPECT_TRUE(shell_.calls().empty());  // the quit action asks for the exit itself
}

TEST_F(AppCommands, QuitWithoutAQuitActionAsksTheShellToExit) {
  shell::CommandTable table;
  // Default options carry no quit action, so the shell's exit with code 0 is used.
  commands::add_app_commands(table, {});
  EXPECT_EQ(invoke(table, "quit", json::object()).value(), kNull);
  EXPECT_EQ(shell_.calls(), (Lines{"exit 0"}));
}

TEST_F(AppCommands, GetStateRepliesTheSnapshot) {
  register_backend();
  settings_->update([](AppSettings& s) { s.totalRedacted = 12; });
  platform_->running = true;
  auto reply = invoke("get_state");
  ASSERT_TRUE(reply.ok()) << reply.error();
  // Compared with a snapshot taken separately from the same Backend; totalRedacted 12 proves the
  // reply reflects the updated settings.
  EXPECT_EQ(reply.value(), ordered_json(runtime_.block_on(snapshot(*backend_))));
  EXPECT_EQ(reply.value()["settings"]["totalRedacted"], 12);
}

// --- the switches ---

struct BadArguments {
  const char* command;
  json args;
  const char* error;
};
void PrintTo(const BadArguments& c, std::ostream* os) { *os << c.command << " " << c.args.dump(); }

class RefusedArguments : public AppCommands, public ::testing::WithParamInterface<BadArguments> {};

// Any refusal must leave settings unchanged in memory and on disk, and must touch no sidecar,
// platform or shell.
TEST_P(RefusedArguments, GetTheArgumentErrorAndChangeNothing) {
  register_backend();
  const auto file_before = settings_file();
  const auto settings_before = settings_->snapshot();
  auto reply = invoke(GetParam().command, GetParam().args);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), GetParam().error);
  EXPECT_EQ(settings_->snapshot(), settings_before);
  EXPECT_EQ(settings_file(), file_before);
  EXPECT_EQ(timeline(), (Lines{"reply"}));
  EXPECT_TRUE(platform_->actions().empty());
  EXPECT_TRUE(shell_.calls().empty());
}

// Errors name the argument and the reason: either a missing key or a wrong type. The string
// "false" and the number 0 are refused instead of coerced, and set_review given only "on" still
// reports "enabled" missing. Test names carry the index since set_protect appears twice.
INSTANTIATE_TEST_SUITE_P(
    Calls, RefusedArguments,
    ::testing::Values(
        BadArguments{"set_protect", json::object(), "invalid argument `enabled` for command set_protect: missing"},
        BadArguments{"set_protect", {{"enabled", "false"}},
                     "invalid argument `enabled` for command set_protect: expected a boolean"},
        BadArguments{"set_review", {{"on", false}}, "invalid argument `enabled` for command set_review: missing"},
        BadArguments{"set_remember", {{"enabled", 0}},
                     "invalid argument `enabled` for command set_remember: expected a boolean"},
        BadArguments{"set_launch_at_login", json::object(),
                     "invalid argument `enabled` for command set_launch_at_login: missing"},
        BadArguments{"open_url", {{"url", 5}}, "invalid argument `url` for command open_url: expected a string"}),
    [](const auto& info) { return std::string(info.param.command) + "_" + std::to_string(info.index); });

struct SwitchCase {
  const char* command;
  const char* pushed;  // what /cdp-config receives after switching it off
  const char* key;     // the member of settings.json
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.command; }

class SidecarSwitch : public AppCommands, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SidecarSwitch, IsStoredAndPushedBeforeTheReply) {
  register_backend();
  // Switching it off replies null only after the new switch values were posted to /cdp-config.
  EXPECT_EQ(invoke(GetParam().command, {{"enabled", false}}).value(), kNull);
  EXPECT_EQ(timeline(), (Lines{std::string("POST /cdp-config ") + GetParam().pushed, "reply"}));
  const auto on_disk = json::parse(settings_file());
  // Only the chosen key turns false and the other two stay true; e.g. set_review leaves enabled
  // and remember true.
  for (const char* key : {"enabled", "review", "remember"}) {
    EXPECT_EQ(on_disk.at(key), std::string(key) != GetParam().key) << key;
  }
  // The stored snapshot and the parsed file agree after the write.
  EXPECT_EQ(ordered_json(settings_->snapshot()), ordered_json(parse_settings_file(settings_file()).value()));
}

// Expected bodies are compared as exact strings, so key order and compact form matter.
INSTANTIATE_TEST_SUITE_P(
    Switches, SidecarSwitch,
    ::testing::Values(SwitchCase{"set_protect", R"({"enabled":false,"remember":true,"review":true})", "enabled"},
                      SwitchCase{"set_review", R"({"enabled":true,"remember":true,"review":false})", "review"},
                      SwitchCase{"set_remember", R"({"enabled":true,"remember":false,"review":true})", "remember"}),
    [](const auto& info) { return std::string(info.param.command); });

TEST_F(AppCommands, LaunchAtLoginIsStoredAndToldToThePlatformWithoutAPush) {
  register_backend();
  EXPECT_EQ(invoke("set_launch_at_login", {{"enabled", false}}).value(), kNull);
  EXPECT_EQ(json::parse(settings_file()).at("launchAtLogin"), false);
  EXPECT_FALSE(settings_->snapshot().launchAtLogin);
  // Unlike the other switches, it reaches the platform as login off, and nothing is posted to the
  // sidecar.
  EXPECT_EQ(platform_->actions(), (Lines{"login off"}));
  EXPECT_EQ(timeline(), (Lines{"reply"}));
}

TEST_F(AppCommands, GrantAccessibilityOpensThePermissionSettings) {
  register_backend();
  // Replies null after asking the platform to open the permission settings.
  EXPECT_EQ(invoke("grant_accessibility").value(), kNull);
  EXPECT_EQ(platform_->actions(), (Lines{"permission settings"}));
}

// --- refresh_chatgpt ---

struct RefreshCase {
  const char* name;
  bool installed;
  bool running;
  bool cdp_ready;
  // How many ensures refresh_chatgpt should start.
  int ensures;
};
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class RefreshChatgpt : public AppCommands, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshChatgpt, RepliesTheStatusAndStartsAnEnsureOnlyWhenThePortIsMissing) {
  const auto& c = GetParam();
  platform_->installed = c.installed;
  platform_->running = c.running;
  probes_->cdp_ready = test::FakeProbes::always(c.cdp_ready);
  // The port probe follows the readiness flag so both agree in each case.
  probes_->listening_9222 = test::FakeProbes::always(c.cdp_ready);
  // An ensure asks first whether the sidecar is attached; "yes" ends it there.
  std::atomic<int> ensures{0};
  // Each ensure calls this probe first and stops on true, so its count is the number of ensures.
  probes_->connected = [&ensures] {
    ++ensures;
    return true;
  };
  // Registered after the platform is set, since registering builds the launcher, which starts from
  // the platform's state.
  register_backend();

  auto reply = invoke("refresh_chatgpt");
  ASSERT_TRUE(reply.ok()) << reply.error();
  // installed is reported true whenever the app runs, even when the install check says no, as in
  // RunningOutsideTheInstallCheck.
  EXPECT_EQ(reply.value(), (ordered_json{{"installed", c.installed || c.running},
                                         {"running", c.running},
                                         {"cdpReady", c.cdp_ready},
                                         {"portBlocked", false}}));
  // Each refresh invalidates the platform's cache once.
  EXPECT_EQ(platform_->count("invalidate cache"), 1);
  // The shell's runner has one thread and the scripted probes answer at once, so an
  // ensure started before the reply has finished before this task runs.
  shell_.runtime().block_on([]() -> boost::asio::awaitable<bool> { co_return true; }());
  EXPECT_EQ(ensures, c.ensures);
}

// An ensure starts when the app is installed or running and the port is not ready. For example,
// InstalledAndClosed starts 1, while RunningWithThePort and NeitherInstalledNorRunning start 0.
INSTANTIATE_TEST_SUITE_P(Situations, RefreshChatgpt,
                         ::testing::Values(RefreshCase{"NeitherInstalledNorRunning", false, false, false, 0},
                                           RefreshCase{"InstalledAndClosed", true, false, false, 1},
                                           RefreshCase{"RunningWithoutThePort", true, true, false, 1},
                                           RefreshCase{"RunningOutsideTheInstallCheck", false, true, false, 1},
                                           RefreshCase{"RunningWithThePort", true, true, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- links ---

struct LinkCase {
  const char* command;
  json args;
  const char* opened;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.command; }

class OpensLink : public AppCommands, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(OpensLink, ExactlyThisUrlAndRepliesWhatTheOpenerSays) {
  const auto& [command, args, opened] = GetParam();
  // First the opener succeeds and the command replies null.
  EXPECT_EQ(invoke(command, args).value(), kNull);
  // From here the opener fails, and its message must come back unchanged as the command's error.
  shell_.fail_open_url("no application handles this link");
  auto failed = invoke(command, args);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no application handles this link");
  const auto call = std::string("open ") + opened;
  // Both attempts hand over the same link.
  EXPECT_EQ(shell_.calls(), (Lines{call, call}));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OpensLink,
    ::testing::Values(LinkCase{"send_feedback", json::object(), kFeedbackLink},
                      LinkCase{"request_pro", json::object(), kUpgradeLink},
                      // Handed over as it came: no validation, no encoding.
                      LinkCase{"open_url", {{"url", "x-notes:a b?c=\u00e9&d"}}, "x-notes:a b?c=\u00e9&d"}),
    [](const auto& info) { return std::string(info.param.command); });

TEST_F(AppCommands, MailLinksDefaultToTheBuildsVersionSystemAndAddresses) {
  shell::CommandTable table;
  // Empty options fall back to the build's version and addresses, spliced in as string literals at
  // compile time.
  commands::add_app_commands(table, {});
  ASSERT_EQ(invoke(table, "send_feedback", json::object()).value(), kNull);
  ASSERT_EQ(invoke(table, "request_pro", json::object()).value(), kNull);
  const auto calls = shell_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("open mailto:" BUILD_SUPPORT_ADDRESS
                                   "?subject=NimbusWard%20Desktop%20Feedback%20%28v" BUILD_VERSION "%29&"))
      << calls[0];
  EXPECT_TRUE(calls[1].starts_with("open mailto:" BUILD_SALES_ADDRESS "?subject=Upgrade")) << calls[1];
#if defined(__linux__)
  // On Linux the reported system is linux, and it closes both mail bodies.
  for (const auto& call : calls) {
    EXPECT_TRUE(call.ends_with("App%3A%20NimbusWard%20Desktop%20" BUILD_VERSION "%0ASystem%3A%20linux%0A")) << call;
  }
#endif
}

}  // namespace
}  // namespace nw
