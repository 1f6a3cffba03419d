// The sidecar supervisor with a real child: the fake sidecar run by the system's node,
// on a port of its own, swept by a pattern that only matches this test's processes.
#include <cstdlib>

#include <fcntl.h>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "fake_platform.hpp"
#include "log_capture.hpp"
#include "net/runtime.hpp"
#include "platform/process_runner.hpp"
#include "platform/sidecar_pattern.hpp"
#include "platform/tool_paths.hpp"
#include "sidecar/health_loop.hpp"
#include "sidecar/sidecar.hpp"
#include "temp_dir.hpp"
#include "test_http_server.hpp"

namespace nw::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Kind = SidecarStatus::Kind;

// A 64-character key. The tests search each child's environment and the captured log lines for
// this exact text, so any copy of it outside standard input shows up.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Sets up a folder holding the fake sidecar script and a runtime/node link to the system node, so
// the sidecar finds node in its own runtime folder. The two variables tell the fake script where
// to write its records and where to read its steering file.
class SidecarProcess : public ::testing::Test {
 protected:
  SidecarProcess() {
    fs::create_directories(sidecar_dir_ / "runtime");
    fs::copy_file(FAKE_SIDECAR_SCRIPT, sidecar_dir_ / "server.mjs");
    fs::create_symlink(NODE_EXECUTABLE, sidecar_dir_ / "runtime" / "node");
    ::setenv("FAKE_SIDECAR_RECORD", (dir_ / "record").c_str(), 1);
    ::setenv("FAKE_SIDECAR_CONTROL", (dir_ / "control.json").c_str(), 1);
  }
  // Stops the child the fixture still holds, so no fake sidecar outlives its test.
  ~SidecarProcess() override {
    if (sidecar_) sidecar_->stop();
  }

  // The sweep pattern is this fixture's own script path, so the sweeps only reach this test's
  // processes. The short sweep pause keeps each start quick.
  SidecarConfig config(std::optional<std::string> key) {
    SidecarConfig config;
    config.sidecar_dir = sidecar_dir_;
    config.settings_path = dir_ / "settings.json";
    config.platform = platform_;
    config.key = std::move(key);
    config.port = port_;
    config.runner = std::make_shared<platform::PosixProcessRunner>();
    config.tools = platform::linux_tool_paths("/nonexistent");
    config.sweep_pattern = (sidecar_dir_ / "server.mjs").string();
    config.sweep_pause = 20ms;
    return config;
  }
  // The fixture holds only the latest sidecar, and its destructor stops only that one.
  Sidecar& make(std::optional<std::string> key = std::nullopt) {
    sidecar_ = std::make_shared<Sidecar>(config(std::move(key)));
    return *sidecar_;
  }
  // What child `pid` recorded once it has read its standard input to the end.
  json record_of(pid_t pid) {
    // Each child writes its own file named after its pid; for example, pid 4242 writes
    // record.4242.json.
    const auto path = dir_ / ("record." + std::to_string(pid) + ".json");
    json record;
    // Polls for up to 10 s because the child writes its record only after reading standard input
    // to the end. Parsing with exceptions off turns a half-written file into a non-object, so it
    // is tried again instead of throwing.
    test::eventually([&] {
      std::ifstream in(path);
      if (!in) return false;
      record = json::parse(in, nullptr, false);
      return record.is_object() && !record["stdin"].is_null();
    }, 10s);
    return record;
  }
  // Overwrites the control file that the fake script reads to decide how it answers.
  void steer(const json& answers) { std::ofstream(dir_ / "control.json") << answers.dump(); }

  test::TempDir dir_;
  // Not named "sidecar": the application's own sweep must never match these processes.
  fs::path sidecar_dir_ = dir_ / "fake-sc";
  // The test picks its own free port, so the foreign-listener sweep acts only on this port.
  std::uint16_t port_ = test::unused_port();
  std::shared_ptr<test::FakePlatform> platform_ = std::make_shared<test::FakePlatform>();
  std::shared_ptr<Sidecar> sidecar_;
};

TEST_F(SidecarProcess, TheKeyArrivesAsOneLineOnStandardInputAndNowhereElse) {
  test::LogCapture logs;
  auto& sidecar = make(kKey);
  ASSERT_TRUE(sidecar.start().ok());
  ASSERT_TRUE(sidecar.child_id());
  auto record = record_of(*sidecar.child_id());
  // Exactly the key and one newline, with nothing before or after it.
  EXPECT_EQ(record["stdin"], kKey + "\n");
  EXPECT_EQ(record["env"]["NIMBUSWARD_KEY_STDIN"], "1");
  EXPECT_EQ(record["env"]["RAMPART_HOST"], "127.0.0.1");
  EXPECT_EQ(record["env"]["RAMPART_PORT"], std::to_string(port_));
  EXPECT_EQ(record["env"]["NIMBUSWARD_SETTINGS"], (dir_ / "settings.json").string());
  EXPECT_EQ(record["argv"], json::array({(sidecar_dir_ / "server.mjs").string()}));
  EXPECT_EQ(sidecar.status().kind, Kind::Starting);
  // Reads the live child's environment block from /proc, so the key's absence is proven in the
  // process itself and not only in what the script recorded.
  std::ifstream environment("/proc/" + std::to_string(*sidecar.child_id()) + "/environ");
  std::stringstream text;
  text << environment.rdbuf();
  EXPECT_EQ(text.str().find(kKey), std::string::npos);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(kKey), std::string::npos) << line.message;
}

TEST_F(SidecarProcess, EachChildGetsAFreshAccessTokenFirstOnStandardInput) {
  test::LogCapture logs;
  auto config_with_access = config(kKey);
  auto access = std::make_shared<net::ServiceAccess>();
  config_with_access.access = access;
  sidecar_ = std::make_shared<Sidecar>(config_with_access);
  ASSERT_TRUE(sidecar_->start().ok());
  const auto first = record_of(*sidecar_->child_id());
  const auto token = access->token();
  // 64 lowercase hex characters, checked here and on the next line.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The token line comes first and the key line second.
  EXPECT_EQ(first["stdin"], token + "\n" + kKey + "\n");
  EXPECT_EQ(first["env"]["NIMBUSWARD_TOKEN_STDIN"], "1");
  EXPECT_EQ(first["env"]["NIMBUSWARD_KEY_STDIN"], "1");

  // A new child, a new token; without a key the token comes alone.
  sidecar_->stop();
  // The second sidecar shares the same ServiceAccess, so a changed token proves each spawn makes a
  // new one.
  auto keyless = config(std::nullopt);
  keyless.access = access;
  sidecar_ = std::make_shared<Sidecar>(keyless);
  ASSERT_TRUE(sidecar_->start().ok());
  const auto second = record_of(*sidecar_->child_id());
  EXPECT_NE(access->token(), token);
  EXPECT_EQ(second["stdin"], access->token() + "\n");
  EXPECT_TRUE(second["env"]["NIMBUSWARD_KEY_STDIN"].is_null());
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find(token), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(access->token()), std::string::npos) << line.message;
  }
}

TEST_F(SidecarProcess, WithoutAKeyNoVariableAndEmptyInput) {
  auto& sidecar = make();
  ASSERT_TRUE(sidecar.start().ok());
  auto record = record_of(*sidecar.child_id());
  EXPECT_EQ(record["stdin"], "");
  // With nothing to send, standard input is /dev/null, so the child reads end-of-input at once.
  EXPECT_EQ(record["descriptors"]["0"], "/dev/null");
  EXPECT_TRUE(record["env"]["NIMBUSWARD_KEY_STDIN"].is_null());
}

TEST_F(SidecarProcess, NoDescriptorOfOursReachesTheChild) {
  const auto marker = dir_ / "inherited-marker";
  std::ofstream(marker) << "x";
  // This descriptor is open in the test process while start() spawns the child.
  const int inheritable = ::open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inheritable, 0);
  auto& sidecar = make(kKey);
  ASSERT_TRUE(sidecar.start().ok());
  // record_of waits until the child has read its input, so by then its open-descriptor list has
  // been recorded.
  auto record = record_of(*sidecar.child_id());
  ::close(inheritable);
  ASSERT_TRUE(record["descriptors"].is_object());
  for (const auto& [fd, target] : record["descriptors"].items()) {
    EXPECT_NE(target, marker.string()) << "descriptor " << fd;
  }
}

TEST_F(SidecarProcess, OneChildAtATimeRespawnedAfterItDiedAndNoneAfterStop) {
  test::LogCapture logs;
  auto& sidecar = make();
  ASSERT_TRUE(sidecar.start().ok());
  const auto first = *sidecar.child_id();
  // A second start() while the child lives must keep the same pid.
  ASSERT_TRUE(sidecar.start().ok());
  EXPECT_EQ(sidecar.child_id(), first);  // a live child: nothing spawned

  ::kill(first, SIGKILL);
  // The SIGKILL is delivered asynchronously, so reap_child is polled; child_id clears only once
  // the dead child has been reaped.
  ASSERT_TRUE(test::eventually([&] {
    sidecar.reap_child();
    return !sidecar.child_id();
  }));
  // The exit is logged exactly once, as a warning that names signal 9.
  EXPECT_EQ(logs.count(log::kSidecarTarget, spdlog::level::warn, "sidecar exited (killed by signal 9)"), 1);
  ASSERT_TRUE(sidecar.start().ok());
  ASSERT_TRUE(sidecar.child_id());
  const auto second = *sidecar.child_id();
  EXPECT_NE(second, first);

  sidecar.stop();
  EXPECT_FALSE(sidecar.child_id());
  // Signal 0 only checks whether the pid exists. A result of -1 means stop() both killed the child
  // and reaped it, since an unreaped zombie would still answer.
  EXPECT_EQ(::kill(second, 0), -1);  // killed and reaped
  EXPECT_EQ(sidecar.status().kind, Kind::Stopped);
  // After stop(), start() still reports success but spawns nothing.
  EXPECT_TRUE(sidecar.start().ok());
  EXPECT_FALSE(sidecar.child_id());
}

TEST_F(SidecarProcess, WithoutNodeAnywhereTheErrorSaysSo) {
  // The first start fails on the node lookup. Restoring node and removing the script then shows
  // the error for a missing entry.
  fs::remove(sidecar_dir_ / "runtime" / "node");
  auto& sidecar = make();  // the fake platform finds no node either
  auto started = sidecar.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "could not find a `node` executable");
  fs::create_symlink(NODE_EXECUTABLE, sidecar_dir_ / "runtime" / "node");
  fs::remove(sidecar_dir_ / "server.mjs");
  started = sidecar.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "sidecar entry not found at " + (sidecar_dir_ / "server.mjs").string());
}

TEST_F(SidecarProcess, APassWithoutNodeLogsTheRespawnFailureAndStoresIt) {
  fs::remove(sidecar_dir_ / "runtime" / "node");
  auto& sidecar = make();
  test::LogCapture logs;
  net::Runtime runtime(1, 1);
  HealthLoopConfig config;
  config.endpoint = {"127.0.0.1", port_};
  config.request_timeout = 200ms;
  const auto expected = SidecarStatus::error("could not find a `node` executable");
  for (int pass = 0; pass < 2; ++pass) {  // tried again on every pass
    // Each health pass with no child tries a respawn, and each failed respawn becomes an error
    // status with the same message.
    EXPECT_EQ(runtime.block_on(poll_once(sidecar, runtime.blocking_pool(), config)), expected);
  }
  EXPECT_EQ(logs.count(log::kSidecarTarget, spdlog::level::err,
                       "sidecar respawn failed: could not find a `node` executable"),
            2);
  EXPECT_FALSE(sidecar.child_id());
}

TEST_F(SidecarProcess, AForeignListenerOnThePortIsKilledBeforeASpawn) {
  test::ChildProcess squatter(NODE_EXECUTABLE,
                              {"-e", "require('net').createServer().listen(" + std::to_string(port_) + ", '127.0.0.1')"});
  ASSERT_TRUE(test::eventually([&] {
    // `lsof -t` prints only the pids of listeners on the port, so a non-empty result means the
    // squatter is listening.
    return !test::capture_output("lsof -nP -iTCP:" + std::to_string(port_) + " -sTCP:LISTEN -t").empty();
  }));
  auto& sidecar = make();
  ASSERT_TRUE(sidecar.start().ok());
  // The squatter exits within 5 s only if start() killed it while sweeping the port.
  EXPECT_TRUE(squatter.wait_exit(5s).has_value());
}

// Run as root, the sweeps still kill only root's processes: another user's listener on
// the port and another user's process that the pattern matches both survive a start
// and a stop.
TEST_F(SidecarProcess, AnotherUsersListenerAndSidecarAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as another user";
  // setpriv runs node as uid and gid 65534 with no extra groups, so both processes below belong to
  // another user.
  const std::vector<std::string> as_nobody{"--reuid=65534", "--regid=65534", "--clear-groups", NODE_EXECUTABLE};
  auto with = [&](std::vector<std::string> args) {
    auto all = as_nobody;
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  test::ChildProcess listener(
      "/usr/bin/setpriv", with({"-e", "require('net').createServer().listen(" + std::to_string(port_) + ", '127.0.0.1')"}));
  test::ChildProcess lookalike("/usr/bin/setpriv",
                               with({"-e", "setInterval(() => {}, 1000)", "--", (sidecar_dir_ / "server.mjs").string()}));
  ASSERT_TRUE(test::eventually([&] {
    // Start only once both processes are in place: the listener holds the port, and pgrep for that
    // user matches the look-alike's command line.
    return !test::capture_output("lsof -nP -iTCP:" + std::to_string(port_) + " -sTCP:LISTEN -t").empty() &&
           !test::capture_output("pgrep -U 65534 -f " + (sidecar_dir_ / "server.mjs").string()).empty();
  }));
  auto& sidecar = make();
  ASSERT_TRUE(sidecar.start().ok());
  EXPECT_TRUE(sidecar.child_id());
  sidecar.stop();
  EXPECT_TRUE(listener.running());
  EXPECT_TRUE(lookalike.running());
}

TEST_F(SidecarProcess, ALateKeyRestartsOnceAndNotAfterStop) {
  test::LogCapture logs;
  auto& sidecar = make();
  ASSERT_TRUE(sidecar.start().ok());
  const auto keyless = *sidecar.child_id();
  // Adopting a key while a keyless child runs replaces that child with one that gets the key.
  sidecar.adopt_storage_key(kKey);
  ASSERT_TRUE(sidecar.child_id());
  const auto keyed = *sidecar.child_id();
  EXPECT_NE(keyed, keyless);
  // The same key a second time causes no restart.
  sidecar.adopt_storage_key(kKey);
  EXPECT_EQ(sidecar.child_id(), keyed);
  EXPECT_EQ(record_of(keyed)["stdin"], kKey + "\n");
  EXPECT_EQ(logs.count(log::kSidecarTarget, spdlog::level::info,
                       "storage key is ready; restarting the sidecar so remember can load"),
            1);

  // A sidecar stopped before any key arrives spawns nothing when a key comes later.
  auto& stopped = make();
  stopped.stop();
  stopped.adopt_storage_key(kKey);
  EXPECT_FALSE(stopped.child_id());
}

TEST_F(SidecarProcess, AnErrorStaysWhileTheChildLivesAndHealthIsSilent) {
  auto& sidecar = make();
  ASSERT_TRUE(sidecar.start().ok());
  const auto child = sidecar.child_id();
  sidecar.set_status(SidecarStatus::error("model file broken"));
  // "silent" makes the fake stop answering health checks, so the pass below sees no reply while
  // the child is still alive.
  steer({{"silent", true}});
  net::Runtime runtime(1, 1);
  HealthLoopConfig config;
  config.endpoint = {"127.0.0.1", port_};
  config.request_timeout = 200ms;
  EXPECT_EQ(runtime.block_on(poll_once(sidecar, runtime.blocking_pool(), config)),
            SidecarStatus::error("model file broken"));
  // The pass neither respawned nor replaced the live child.
  EXPECT_EQ(sidecar.child_id(), child);
}

// The real tools, the sweep's process look-up slowed down: a sweep that finds nothing
// to kill does not pause, and this keeps start() inside its sweep while stop() comes.
class SlowSweepRunner final : public platform::ProcessRunner {
 public:
  Result<platform::ToolRun> run(const std::string& program, const std::vector<std::string>& args,
                                bool capture_output) override {
    // Only the owner-filtered pgrep call starts with "-U". Delaying just that call keeps start()
    // inside its sweep for 400 ms.
    if (!args.empty() && args[0] == "-U") std::this_thread::sleep_for(400ms);  // pgrep -U owner -f pattern
    return real_.run(program, args, capture_output);
  }
  Status start_detached(const std::string& program, const std::vector<std::string>& args) override {
    return real_.start_detached(program, args);
  }

 private:
  platform::PosixProcessRunner real_;
};

TEST_F(SidecarProcess, AChildSpawnedWhileStopRunsIsClosed) {
  test::LogCapture logs;
  auto config_with_pause = config(std::nullopt);
  config_with_pause.runner = std::make_shared<SlowSweepRunner>();  // start() is inside its sweep when stop() comes
  sidecar_ = std::make_shared<Sidecar>(config_with_pause);
  // start() enters the slowed sweep on its own thread. After 100 ms, stop() arrives in the middle
  // of it, so the child that start() goes on to spawn has to be closed.
  std::thread starting([this] { EXPECT_TRUE(sidecar_->start().ok()); });
  std::this_thread::sleep_for(100ms);
  sidecar_->stop();
  starting.join();
  EXPECT_FALSE(sidecar_->child_id());
  EXPECT_TRUE(logs.contains(log::kSidecarTarget, spdlog::level::info, "sidecar spawned during quit - closing it"));
  EXPECT_EQ(sidecar_->status().kind, Kind::Stopped);
}

// The sweep's pattern with the real pgrep: node running a sidecar script is found; a
// program whose command line only names such a file (an editor, a pager, a compiler)
// is left alone.
TEST(SidecarSweepPattern, FindsNodeRunningASidecarAndNothingThatOnlyNamesOne) {
  test::TempDir dir;
  fs::create_directories(dir / "sidecar");
  std::ofstream(dir / "sidecar" / "server.mjs") << "setInterval(() => {}, 1000);\n";
  const auto script = (dir / "sidecar" / "server.mjs").string();
  test::ChildProcess sidecar(NODE_EXECUTABLE, {script});
  test::ChildProcess viewer("/usr/bin/tail", {"-f", script});  // a pager or an editor on the file
  // A node tool given the file last ("node --check …/server.mjs", a linter).
  test::ChildProcess node_tool(NODE_EXECUTABLE, {"-e", "setInterval(() => {}, 1000)", "--", script});
  ASSERT_TRUE(sidecar.started() && viewer.started() && node_tool.started());
  auto listed = [](pid_t pid) {
    platform::PosixProcessRunner runner;
    // Runs the real pgrep with the product's pattern and prints the matching pids, separated by
    // whitespace.
    auto found = runner.run(platform::linux_tool_paths("/nonexistent").pgrep, {"-f", platform::kSidecarCommandPattern},
                            /*capture_output=*/true);
    // A failed run is read as an empty list, so the pid counts as not found.
    std::istringstream pids(found ? found.value().output : "");
    for (pid_t seen = 0; pids >> seen;) {
      if (seen == pid) return true;
    }
    return false;
  };
  // Only the sidecar is awaited, because node may still be starting. The other two must never
  // match.
  EXPECT_TRUE(test::eventually([&] { return listed(sidecar.pid()); }));
  EXPECT_FALSE(listed(viewer.pid()));
  EXPECT_FALSE(listed(node_tool.pid()));
}

// The health loop against the fake sidecar: the switches once per child, /cdp-start
// while not attached, a respawn within a pass, and silence after stop.
TEST_F(SidecarProcess, HealthLoopPushesSwitchesOncePerChildAndRespawnsADeadOne) {
  // The fake reports itself ready but not attached, so every pass sends /cdp-start again.
  steer({{"health", {{"ready", true}}}, {"cdpStatus", {{"connected", false}}}});
  auto& sidecar = make();
  auto settings = SettingsStore::load(dir_.path());
  net::Runtime runtime(1, 1);
  std::mutex mutex;
  std::vector<json> statuses;
  HealthLoopConfig config;
  config.endpoint = {"127.0.0.1", port_};
  config.period = 50ms;
  boost::asio::co_spawn(runtime.executor(),
                        watch_sidecar(sidecar_, settings,
                                      [&](std::string_view event, const nlohmann::ordered_json& payload) {
                                        std::lock_guard lock(mutex);
                                        // Re-parsed from the ordered payload into plain json so
                                        // the comparisons below can use json literals.
                                        if (event == "sidecar-status") statuses.push_back(json::parse(payload.dump()));
                                      },
                                      runtime.blocking_pool(), config),
                        boost::asio::detached);
  auto requests_of = [&](pid_t pid, const std::string& path) {
    // A missing or half-written record does not parse as an object and counts as zero requests.
    json record = json::parse(std::ifstream(dir_ / ("record." + std::to_string(pid) + ".json")), nullptr, false);
    int n = 0;
    if (record.is_object()) {
      for (const auto& request : record["requests"]) n += request["path"] == path;
    }
    return n;
  };
  // Three /cdp-start requests mean several passes have run against one child, while /cdp-config is
  // expected only once for it.
  ASSERT_TRUE(test::eventually([&] { return sidecar.child_id() && requests_of(*sidecar.child_id(), "/cdp-start") >= 3; }));
  const auto first = *sidecar.child_id();
  EXPECT_EQ(requests_of(first, "/cdp-config"), 1);

  const auto died = std::chrono::steady_clock::now();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(test::eventually([&] {
    auto child = sidecar.child_id();
    // The respawned child receives its own single /cdp-config.
    return child && *child != first && requests_of(*child, "/cdp-config") == 1;
  }));
  std::cout << "respawned and ready after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - died).count()
            << " ms\n";

  sidecar.stop();
  // Whatever listens on the port now hears nothing from the loop.
  std::this_thread::sleep_for(2 * config.period);  // a pass already under way ends
  // A plain server now takes the port, so any request from the loop after stop() would be counted
  // here.
  test::TestHttpServer listener([](const test::TestRequest&) { return test::TestReply{}; }, port_);
  const auto emitted = [&] {
    std::lock_guard lock(mutex);
    return statuses.size();
  }();
  // Three more status events prove the loop is still making passes after stop(), which is what
  // makes the zero request count below meaningful.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return statuses.size() >= emitted + 3;
  }));
  // The runtime is stopped before reading the counts, so no pass is still running during the
  // checks.
  runtime.stop();
  EXPECT_EQ(listener.requests_seen(), 0);
  std::lock_guard lock(mutex);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), (json{{"status", "stopped"}}));
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), json{{"status", "ready"}}), statuses.end());
}

}  // namespace
}  // namespace nw::sidecar
