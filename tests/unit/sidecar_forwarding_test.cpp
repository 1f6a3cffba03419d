// Health classification, /cdp-start, stop during a pass, the totals each pass
// announces, and the forwarding of dashboard requests, against in-process servers.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands.hpp"
#include "fake_runner.hpp"
#include "fake_shell.hpp"
#include "log_capture.hpp"
#include "net/runtime.hpp"
#include "platform/process_runner.hpp"
#include "settings/settings_store.hpp"
#include "sidecar/health_loop.hpp"
#include "temp_dir.hpp"
#include "test_http_server.hpp"

namespace nw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sidecar::SidecarStatus;
using Kind = SidecarStatus::Kind;

// Checks the sidecar supervisor's health loop and the dashboard forwarding commands against HTTP
// servers running in this process. FakeSidecarServer records every request and answers from a
// table keyed by path. It can also run a hook just before answering, which lets a test call stop()
// at a chosen moment. Each pass of sidecar::poll_once is driven to completion with
// net::Runtime::block_on, and the tests then check the returned status, the stored status, log
// lines and how many times each path was requested. Tool runs for the stale-process sweep go
// through fake ProcessRunner objects, so no real lsof, pgrep or kill is called.
struct HealthCase {
  const char* name;
  const char* body;
  // nullopt means classify_health gives no status at all: the body is not read as a health answer.
  std::optional<SidecarStatus> status;
};
// Lets gtest print a failing case by its name instead of dumping the raw strings.
void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.name; }

class HealthAnswer : public ::testing::TestWithParam<HealthCase> {};

// The comparison is between optionals, so a case that expects nullopt also fails if some status
// comes back.
TEST_P(HealthAnswer, ReadsAsTheStatus) { EXPECT_EQ(sidecar::classify_health(GetParam().body), GetParam().status); }

// Taken together, the cases show that ready wins over an error and loading wins over an error. An
// error counts only when it is a string and nothing else is set. A null error counts as absent.
// Any mistyped field, non-JSON body or non-object body gives no answer.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HealthAnswer,
    ::testing::Values(HealthCase{"ReadyWithError", R"({"ready":true,"error":"x"})", SidecarStatus{Kind::Ready, {}}},
                      HealthCase{"LoadingWithError", R"({"loading":true,"error":"x"})",
                                 SidecarStatus{Kind::LoadingModel, {}}},
                      HealthCase{"Empty", "{}", SidecarStatus{Kind::Starting, {}}},
                      HealthCase{"OnlyError", R"({"error":"model file broken"})",
                                 SidecarStatus::error("model file broken")},
                      HealthCase{"NullError", R"({"error":null})", SidecarStatus{Kind::Starting, {}}},
                      HealthCase{"WrongTypeIsNoAnswer", R"({"ready":"yes"})", std::nullopt},
                      HealthCase{"ErrorOfWrongType", R"({"error":5})", std::nullopt},
                      HealthCase{"NotJson", "<html>", std::nullopt},
                      HealthCase{"NotAnObject", "[]", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the error kind carries a "message" key, and the kind tag is written in camelCase.
TEST(SidecarStatusJson, TagAndMessageOnlyForErrors) {
  EXPECT_EQ(nlohmann::ordered_json(SidecarStatus::error("boom")).dump(), R"({"status":"error","message":"boom"})");
  EXPECT_EQ(nlohmann::ordered_json(SidecarStatus{Kind::LoadingModel, {}}).dump(), R"({"status":"loadingModel"})");
}

struct CutCase {
  const char* name;
  std::string text;
  // What cut_message, classify_health and set_status should each leave of `text`.
  std::string kept;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class ErrorText : public ::testing::TestWithParam<CutCase> {};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The text is stored, sent every second and shown: at most 500 characters of it, and
// never half a character.
TEST_P(ErrorText, IsCutToFiveHundredCharacters) {
  // The same limit is checked along three paths: the cutting function itself, a health body
  // carrying the text as its error, and the supervisor's stored status.
  const auto& c = GetParam();
  EXPECT_EQ(sidecar::cut_message(c.text), c.kept);
  nlohmann::json health{{"error", c.text}};
  EXPECT_EQ(sidecar::classify_health(health.dump()), SidecarStatus::error(c.kept));
  EXPECT_EQ(sidecar::classify_health(health.dump())->message, c.kept);
  // A supervisor with a default config is enough here, because set_status alone is being checked.
  sidecar::Sidecar supervisor(sidecar::SidecarConfig{});
  supervisor.set_status(SidecarStatus{Kind::Error, c.text});
  EXPECT_EQ(supervisor.status().message, c.kept);
}

// The limit counts characters, not bytes. Of 600 two-byte characters, 500 are kept, which is 1000
// bytes. A leading "a" plus 499 four-byte characters makes exactly 500 characters, so a 500th
// four-byte character is never split.
INSTANTIATE_TEST_SUITE_P(
    Texts, ErrorText,
    ::testing::Values(CutCase{"Short", "model file broken", "model file broken"},
                      CutCase{"ExactlyTheLimit", std::string(500, 'a'), std::string(500, 'a')},
                      CutCase{"Ascii", std::string(600, 'a'), std::string(500, 'a')},
                      CutCase{"TwoByteCharacters", repeat("\u00e9", 600), repeat("\u00e9", 500)},
                      CutCase{"FourByteCharacters", "a" + repeat("\U0001F512", 600), "a" + repeat("\U0001F512", 499)},
                      CutCase{"AMegabyte", std::string(1024 * 1024, 'e'), std::string(500, 'e')}),
    [](const auto& info) { return std::string(info.param.name); });

// A sidecar stand-in in this process: records requests, answers from a table by path.
class FakeSidecarServer {
 public:
  // `before_answer` runs with each request's path before it is answered.
  explicit FakeSidecarServer(std::map<std::string, test::TestReply> replies,
                             std::function<void(const std::string&)> before_answer = {})
      : replies_(std::move(replies)), before_answer_(std::move(before_answer)),
        server_([this](const test::TestRequest& request) {
          {
            // The lock is scoped so that it is released before before_answer_ runs. A hook that
            // calls count() or requests() therefore does not block on this non-recursive mutex.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
          }
          if (before_answer_) before_answer_(request.target);
          // Any path missing from the table gets a default-constructed TestReply.
          auto found = replies_.find(request.target);
          return found == replies_.end() ? test::TestReply{} : found->second;
        }) {}
  net::Endpoint endpoint() const { return {"127.0.0.1", server_.port()}; }
  // Returns a copy taken under the lock, so callers can iterate without holding the mutex.
  std::vector<test::TestRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counts only exact target matches; each bool adds 0 or 1.
  int count(const std::string& target) {
    int n = 0;
    for (const auto& request : requests()) n += request.target == target;
    return n;
  }

 private:
  std::map<std::string, test::TestReply> replies_;
  std::function<void(const std::string&)> before_answer_;
  std::mutex mutex_;
  std::vector<test::TestRequest> requests_;
  // Declared last, so every member the handler touches is constructed before the server exists and
  // is destroyed after it.
  test::TestHttpServer server_;
};

struct CdpCase {
  const char* name;
  test::TestReply cdp_status;
  // How many /cdp-start requests the pass is expected to send.
  int cdp_starts;
};
void PrintTo(const CdpCase& c, std::ostream* os) { *os << c.name; }

class ReadySidecar : public ::testing::TestWithParam<CdpCase> {};

TEST_P(ReadySidecar, IsAskedToAttachOnlyWhileItSaysItIsNot) {
  // /health answers 500 with a ready body; the test shows the body alone decides the status.
  FakeSidecarServer server({{"/health", {500, R"({"ready":true})"}}, {"/cdp-status", GetParam().cdp_status}});
  sidecar::SidecarConfig config;  // no child: a ready answer needs none
  // Points the supervisor's port at the fake server's.
  config.port = server.endpoint().port;
  sidecar::Sidecar supervisor(config);
  net::Runtime runtime(1, 1);
  sidecar::HealthLoopConfig loop;
  loop.endpoint = server.endpoint();
  // block_on runs the single pass until it finishes, with the blocking pool available for blocking
  // work.
  auto status = runtime.block_on(sidecar::poll_once(supervisor, runtime.blocking_pool(), loop));
  EXPECT_EQ(status.kind, Kind::Ready);  // whatever the HTTP status
  // An attach is requested when "connected" is false or missing. A status body that is not JSON,
  // or whose field has the wrong type, gets no attach.
  EXPECT_EQ(server.count("/cdp-start"), GetParam().cdp_starts);
}

INSTANTIATE_TEST_SUITE_P(Answers, ReadySidecar,
                         ::testing::Values(CdpCase{"NotConnected", {200, R"({"connected":false})"}, 1},
                                           CdpCase{"ConnectedMissing", {200, "{}"}, 1},
                                           CdpCase{"Connected", {200, R"({"connected":true})"}, 0},
                                           CdpCase{"NotJson", {200, "nope"}, 0},
                                           CdpCase{"WrongType", {200, R"({"connected":"no"})"}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether the debug port is ChatGPT's own decides /cdp-start; the question is asked on
// the blocking pool, and only of a sidecar that says it is not attached.
struct PortCase {
  const char* name;
  std::optional<bool> ours;  // nullopt: no question configured
  const char* cdp_status;
  // How many times the debug-port question is expected to be called.
  int asked;
  int cdp_starts;
};
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class DebugPortGate : public ::testing::TestWithParam<PortCase> {};

TEST_P(DebugPortGate, AttachIsAskedOnlyForOurOwnPort) {
  const auto& c = GetParam();
  FakeSidecarServer server({{"/health", {200, R"({"ready":true})"}}, {"/cdp-status", {200, c.cdp_status}}});
  sidecar::Sidecar supervisor(sidecar::SidecarConfig{});
  net::Runtime runtime(1, 1);
  sidecar::HealthLoopConfig loop;
  loop.endpoint = server.endpoint();
  // Atomics, because the question is called on a blocking-pool thread while the test thread reads
  // these values afterwards.
  std::atomic<int> asked{0};
  std::atomic<bool> off_the_pool{false};
  if (c.ours) {
    // Copies the case's answer into the lambda so it does not depend on the optional later.
    loop.debug_port_is_ours = [&, ours = *c.ours] {
      ++asked;
      if (!runtime.blocking_pool().get_executor().running_in_this_thread()) off_the_pool = true;
      return ours;
    };
  }
  EXPECT_EQ(runtime.block_on(sidecar::poll_once(supervisor, runtime.blocking_pool(), loop)).kind, Kind::Ready);
  // The question is never asked when the sidecar already reports it is attached, or when its
  // status body is not JSON.
  EXPECT_EQ(asked, c.asked);
  EXPECT_FALSE(off_the_pool);
  EXPECT_EQ(server.count("/cdp-start"), c.cdp_starts);
}

// Without a configured question the attach goes ahead unasked. A "false" answer still costs
// exactly one question but sends no /cdp-start.
INSTANTIATE_TEST_SUITE_P(
    Holders, DebugPortGate,
    ::testing::Values(PortCase{"NoQuestion", std::nullopt, R"({"connected":false})", 0, 1},
                      PortCase{"Ours", true, R"({"connected":false})", 1, 1},
                      PortCase{"SomeoneElses", false, R"({"connected":false})", 1, 0},
                      PortCase{"AlreadyAttached", false, R"({"connected":true})", 0, 0},
                      PortCase{"StatusNotJson", true, "nope", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A program that is not our child on the sidecar's port gets nothing: no request, no
// token, no switches; the status names the port, and it is not fought over every pass.
TEST(PortHeldByAnotherProgram, IsReportedAndSentNothing) {
  // The squatter answers like a ready sidecar that is not attached, so any requests it received
  // would show up in its log.
  FakeSidecarServer squatter({{"/health", {200, R"({"ready":true})"}}, {"/cdp-status", {200, R"({"connected":false})"}}});
  sidecar::Sidecar supervisor(sidecar::SidecarConfig{});
  net::Runtime runtime(1, 1);
  auto access = std::make_shared<net::ServiceAccess>();
  access->set_token("secret-token");
  // The check gets the port and says the listener on it is not ours, which is what triggers the
  // "held by another program" status.
  access->set_listener_check([](std::uint16_t) { return false; });
  sidecar::HealthLoopConfig loop;
  loop.endpoint = squatter.endpoint();
  loop.endpoint.access = access;
  test::LogCapture logs;
  // The expected status text embeds the squatter's actual port.
  const auto taken = "port " + std::to_string(squatter.endpoint().port) + " is held by another program";
  // Three passes all return the same error, so the result does not flip between passes.
  for (int pass = 0; pass < 3; ++pass) {
    const auto status = runtime.block_on(sidecar::poll_once(supervisor, runtime.blocking_pool(), loop));
    EXPECT_EQ(status, sidecar::SidecarStatus::error(taken));
  }
  // No request of any kind arrived, so the token was never sent to the squatter.
  EXPECT_TRUE(squatter.requests().empty());
  // One start was tried (its sweep clears a stale sidecar of ours); then it is left alone.
  int respawns = 0;
  // Counted across all three passes: only the first pass tries a start.
  for (const auto& line : logs.lines()) respawns += line.message.starts_with("sidecar respawn failed");
  EXPECT_EQ(respawns, 1);
  // The warning naming the port is logged once, not once per pass.
  EXPECT_EQ(logs.count("nimbusward_desktop_lib::sidecar", spdlog::level::warn, taken), 1);
}

// Whatever squats on the sidecar's port may answer with anything: a hostile answer is
// no answer (here: the respawn that follows fails, as there is no node), neither a
// status nor a stored text of its size.
struct HostileCase {
  const char* name;
  std::function<std::string()> health;  // made when the case runs: some are large
  std::function<std::string()> cdp_status;
  std::optional<SidecarStatus> status;  // nullopt: the failed respawn's error
  // Expected /cdp-start requests for this body pair.
  int cdp_starts;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Builds "[{},{},...]" up to at most `bytes` bytes. For example, with 10: "[{}" is 3 bytes, two
// rounds of ",{}" bring it to 9, and 9+3 is not under 10, so the loop stops and "]" makes 10.
std::string many_empty_objects(std::size_t bytes) {
  std::string text = "[{}";
  text.reserve(bytes + 3);
  while (text.size() + 3 < bytes) text += ",{}";
  return text + "]";
}

class HostileAnswer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileAnswer, CountsAsNoAnswer) {
  const auto& c = GetParam();
  // The bodies are generated here, so the multi-megabyte strings exist only while their own case
  // runs.
  FakeSidecarServer server({{"/health", {200, c.health()}}, {"/cdp-status", {200, c.cdp_status()}}});
  test::TempDir dir;
  sidecar::SidecarConfig config;
  // The folder does not exist, so the respawn after a rejected answer fails with the missing-node
  // error expected below. A zero sweep pause keeps the case fast.
  config.sidecar_dir = dir / "no-sidecar-here";
  config.sweep_pause = 0ms;
  sidecar::Sidecar supervisor(config);
  net::Runtime runtime(1, 1);
  sidecar::HealthLoopConfig loop;
  loop.endpoint = server.endpoint();
  const auto status = runtime.block_on(sidecar::poll_once(supervisor, runtime.blocking_pool(), loop));
  EXPECT_EQ(status, c.status.value_or(SidecarStatus::error("could not find a `node` executable")));
  // The status stored on the supervisor must be the same one the pass returned.
  EXPECT_EQ(supervisor.status(), status);
  EXPECT_EQ(server.count("/cdp-start"), c.cdp_starts);
}

// Wraps a fixed string as a generator, for cases whose bodies are small.
std::function<std::string()> text(std::string value) {
  return [value = std::move(value)] { return value; };
}

// 20 << 20 and 60 << 20 are 20 MiB and 60 MiB. Here a 1 MiB cdp-status body is rejected while a
// body of about 200,000 bytes is still read.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HostileAnswer,
    ::testing::Values(
        HostileCase{"TwentyMegabytesOfObjects", [] { return many_empty_objects(20 << 20); }, text("{}"), std::nullopt,
                    0},
        HostileCase{"SixtyMegabytesOfObjects", [] { return many_empty_objects(60 << 20); }, text("{}"), std::nullopt,
                    0},
        HostileCase{"SixtyMegabyteError", [] { return R"({"error":")" + std::string(60 << 20, 'e') + R"("})"; },
                    text("{}"), std::nullopt, 0},
        // Small enough to read, but with more values than any status answer has.
        HostileCase{"ManySmallValues", [] { return many_empty_objects(100'000); }, text("{}"), std::nullopt, 0},
        // A "not attached" answer padded past the limit is no answer either: no attach.
        HostileCase{"PaddedCdpStatus", text(R"({"ready":true})"),
                    [] { return R"({"connected":false,"pad":")" + std::string(1 << 20, ' ') + R"("})"; },
                    SidecarStatus{Kind::Ready, {}}, 0},
        HostileCase{"CdpStatusWithManyValues", text(R"({"ready":true})"),
                    [] { return R"({"connected":false,"pad":)" + many_empty_objects(100'000) + "}"; },
                    SidecarStatus{Kind::Ready, {}}, 0},
        // Just under the limit, an answer still counts.
        HostileCase{"PaddedButWithinTheLimit",
                    [] { return R"({"ready":true,"pad":")" + std::string(200'000, ' ') + R"("})"; },
                    text(R"({"connected":false})"), SidecarStatus{Kind::Ready, {}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs no tool; the first run, the sweep before a spawn, calls the hook.
class SweepHook final : public platform::ProcessRunner {
 public:
  // Called once, inside the first run() call, which is the sweep a start performs before spawning.
  std::function<void()> hook;
  // Runs nothing; every call reports exit code 0 and empty output.
  Result<platform::ToolRun> run(const std::string&, const std::vector<std::string>&, bool) override {
    // The post-increment makes only the first call see 0. Because the counter is atomic,
    // concurrent calls cannot both fire the hook.
    if (runs_++ == 0 && hook) hook();
    return platform::ToolRun{0, ""};
  }
  // Detached starts succeed without doing anything.
  Status start_detached(const std::string&, const std::vector<std::string>&) override { return ok_status(); }

 private:
  std::atomic<int> runs_{0};
};

// Once stop() has begun, the status is "stopped" for good: a start or a pass that was
// under way when it came stores nothing else and reports "stopped".
enum class StopLands { DuringSpawnSweep, DuringHealthRequest, DuringCdpStatusRequest, DuringPortQuestion };

struct StopCase {
  const char* name;
  StopLands when;
  // Body served on /health. "no answer" is not JSON, so the pass goes on to a respawn.
  const char* health;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// A sidecar folder in `dir` whose node would run (it sleeps): a start gets as far as
// spawning, with the sweep going through `runner`.
sidecar::SidecarConfig sleeping_sidecar(const test::TempDir& dir, std::shared_ptr<SweepHook> runner) {
  // Creates runtime/node as a shell script that sleeps for 30 seconds. Once it is made executable,
  // a spawn has a real child to start.
  std::filesystem::create_directories(dir / "sc" / "runtime");
  std::ofstream(dir / "sc" / "runtime" / "node") << "#!/bin/sh\nexec sleep 30\n";
  ::chmod((dir / "sc" / "runtime" / "node").c_str(), 0755);
  // An empty server.mjs is enough for the folder's layout.
  std::ofstream(dir / "sc" / "server.mjs") << "\n";
  sidecar::SidecarConfig config;
  config.sidecar_dir = dir / "sc";
  // The sweep's tool runs go through the hook runner rather than real tools.
  config.runner = std::move(runner);
  config.sweep_pause = 0ms;
  return config;
}

class StopDuringAPass : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopDuringAPass, LeavesStoppedAndSendsNothingMore) {
  const auto& c = GetParam();
  test::TempDir dir;
  auto runner = std::make_shared<SweepHook>();
  sidecar::Sidecar supervisor(sleeping_sidecar(dir, runner));
  // Starting from Ready means a Stopped result can only have come from stop().
  supervisor.set_status(SidecarStatus{Kind::Ready, {}});

  // Every hook site is wired in each case, but a closure calls stop() only when its moment matches
  // the case's own. `when` is captured by value; the supervisor and the case are captured by
  // reference.
  auto stop_at = [&](StopLands when) { return [&supervisor, when, &c] { if (c.when == when) supervisor.stop(); }; };
  // Only the sweep case installs the runner hook, since the sweep runs during the respawn.
  if (c.when == StopLands::DuringSpawnSweep) runner->hook = stop_at(StopLands::DuringSpawnSweep);
  FakeSidecarServer server({{"/health", {200, c.health}}, {"/cdp-status", {200, R"({"connected":false})"}}},
                           [&](const std::string& target) {
                             if (target == "/health") stop_at(StopLands::DuringHealthRequest)();
                             if (target == "/cdp-status") stop_at(StopLands::DuringCdpStatusRequest)();
                           });
  net::Runtime runtime(1, 1);
  sidecar::HealthLoopConfig loop;
  loop.endpoint = server.endpoint();
  // The question always says the port is ours, so an unstopped pass would have gone on to send
  // /cdp-start.
  loop.debug_port_is_ours = [&] {
    stop_at(StopLands::DuringPortQuestion)();
    return true;
  };
  const auto status = runtime.block_on(sidecar::poll_once(supervisor, runtime.blocking_pool(), loop));
  EXPECT_TRUE(supervisor.stopping());
  EXPECT_EQ(status, (SidecarStatus{Kind::Stopped, {}}));
  EXPECT_EQ(supervisor.status(), (SidecarStatus{Kind::Stopped, {}}));
  // No child id remains, even in the cases where a spawn could have begun.
  EXPECT_FALSE(supervisor.child_id());
  EXPECT_EQ(server.count("/cdp-start"), 0);
  // Later writers store nothing either.
  supervisor.set_status(SidecarStatus{Kind::Starting, {}});
  EXPECT_TRUE(supervisor.start().ok());
  EXPECT_EQ(supervisor.status(), (SidecarStatus{Kind::Stopped, {}}));
}

// The three /health moments cover a ready body, an error body and a non-JSON body, so each
// classification branch meets a stop.
INSTANTIATE_TEST_SUITE_P(
    Moments, StopDuringAPass,
    ::testing::Values(StopCase{"DuringTheRespawnSweep", StopLands::DuringSpawnSweep, "no answer"},
                      StopCase{"WhileHealthIsAsked", StopLands::DuringHealthRequest, R"({"ready":true})"},
                      StopCase{"WhileAnErrorIsAnswered", StopLands::DuringHealthRequest, R"({"error":"x"})"},
                      StopCase{"WhileHealthGetsNoAnswer", StopLands::DuringHealthRequest, "no answer"},
                      StopCase{"WhileCdpStatusIsAsked", StopLands::DuringCdpStatusRequest, R"({"ready":true})"},
                      StopCase{"WhileThePortIsLookedUp", StopLands::DuringPortQuestion, R"({"ready":true})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StopDuringStart, TheSpawnedChildIsClosedAndStoppedStays) {
  test::TempDir dir;
  auto runner = std::make_shared<SweepHook>();
  sidecar::Sidecar supervisor(sleeping_sidecar(dir, runner));
  // stop() lands inside the sweep that start() runs before it spawns.
  runner->hook = [&] { supervisor.stop(); };
  EXPECT_TRUE(supervisor.start().ok());
  EXPECT_FALSE(supervisor.child_id());
  EXPECT_EQ(supervisor.status(), (SidecarStatus{Kind::Stopped, {}}));
}

// The sweep before a spawn and at stop kills only this user's processes: lsof ANDs
// the owner with the port (its selections are ORed without -a), pgrep takes -U.
TEST(StaleSidecarSweep, KillsOnlyTheOwnersListenerAndSidecars) {
  auto runner = std::make_shared<test::FakeRunner>();
  runner->answer_with([](const test::ToolCall& call) {
    // lsof reports two listeners. pgrep reports one other process and this test's own pid.
    if (call.program == "/t/lsof") return test::exits(0, "111\n222\n");
    if (call.program == "/t/pgrep") return test::exits(0, "333 " + std::to_string(::getpid()) + "\n");
    return test::exits(0);
  });
  sidecar::SidecarConfig config;
  config.runner = runner;
  config.tools.lsof = "/t/lsof";
  config.tools.pgrep = "/t/pgrep";
  config.tools.kill = "/t/kill";
  config.port = 18787;
  config.sweep_pattern = "node .*/sidecar/server.mjs";
  config.sweep_pause = 0ms;
  config.owner = 4242;
  sidecar::kill_stale_sidecar(config);
  // Each pid from lsof gets its own kill. The pgrep pattern is passed as one argument after -f.
  EXPECT_THAT(runner->calls(),
              ::testing::ElementsAre("/t/lsof -a -u 4242 -nP -iTCP:18787 -sTCP:LISTEN -t", "/t/kill -9 111",
                                     "/t/kill -9 222", "/t/pgrep -U 4242 -f node .*/sidecar/server.mjs",
                                     "/t/kill -9 333"));  // never this process
  // By default the owner is the current user's uid.
  EXPECT_EQ(sidecar::SidecarConfig{}.owner, ::getuid());
}

// The pause before a spawn is spent only when the sweep killed something: a respawn
// after our own child died finds nothing to kill and spawns at once.
TEST(StaleSidecarSweep, PausesOnlyWhenAKillWentThrough) {
  struct Case {
    const char* name;
    std::string lsof_output;
    std::string pgrep_output;
    int kill_exit;
    // How many kills should be reported as having gone through.
    int killed;
  };
  const auto own_pid = std::to_string(::getpid());
  // "both" counts 111, 333 and 334, giving 3. When kill exits 1, none of the kills count, so no
  // pause is taken.
  const std::vector<Case> cases{
      {"nothing found", "", "", 0, 0},
      {"only this process", own_pid + "\n", own_pid + "\n", 0, 0},
      {"a listener on the port", "111\n", "", 0, 1},
      {"a sidecar elsewhere", "", "333\n", 0, 1},
      {"both", "111\n", "333 334\n", 0, 3},
      {"kills that did not go through", "111\n", "333\n", 1, 0},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<test::FakeRunner>();
    runner->answer_with([&](const test::ToolCall& call) {
      if (call.program == "/t/lsof") return test::exits(0, c.lsof_output);
      // Empty output is paired with exit code 1, which is what pgrep returns when nothing matched.
      if (call.program == "/t/pgrep") return test::exits(c.pgrep_output.empty() ? 1 : 0, c.pgrep_output);
      return test::exits(c.kill_exit);
    });
    sidecar::SidecarConfig config;
    config.runner = runner;
    config.tools.lsof = "/t/lsof";
    config.tools.pgrep = "/t/pgrep";
    config.tools.kill = "/t/kill";
    std::vector<std::chrono::milliseconds> pauses;
    // Records each requested pause instead of sleeping.
    config.sweep_sleep = [&](std::chrono::milliseconds pause) { pauses.push_back(pause); };
    EXPECT_EQ(sidecar::kill_stale_sidecar(config), c.killed) << c.name;
    const std::vector<std::chrono::milliseconds> expected =
        c.killed > 0 ? std::vector<std::chrono::milliseconds>{250ms} : std::vector<std::chrono::milliseconds>{};
    EXPECT_EQ(pauses, expected) << c.name;
  }
}

// Each pass compares the totals with those it last announced, so a switch change that
// took the sidecar's new totals into the store in between does not swallow them.
struct TotalsCase {
  const char* name;
  std::uint32_t sidecar_writes;  // totalRedacted on disk before the pass; 0: unchanged
  bool switch_changed;
  // Event names expected from the second pass, in order.
  std::vector<std::string> events;
};
void PrintTo(const TotalsCase& c, std::ostream* os) { *os << c.name; }

class TotalsInAPass : public ::testing::TestWithParam<TotalsCase> {};

// One pass's totals step, as something the runner can wait for.
boost::asio::awaitable<bool> totals_step(SettingsStore& store, AppSettings& previous, const EmitEvent& emit,
                                         boost::asio::thread_pool& blocking) {
  // `previous` is updated by reference, which carries what was last announced from one pass to the
  // next.
  co_await sidecar::announce_totals(store, previous, emit, blocking);
  co_return true;
}

TEST_P(TotalsInAPass, AreAnnouncedWhateverTookThemIn) {
  const auto& c = GetParam();
  test::TempDir dir;
  // Both stores load the same folder. The second one plays the sidecar writing the same settings
  // file.
  auto store = SettingsStore::load(dir.path());
  auto sidecar_side = SettingsStore::load(dir.path());  // the file's other writer
  // Written before the first pass, so the first pass finds a total of 5 that it has not announced
  // yet.
  sidecar_side->update([](AppSettings& s) { s.totalRedacted = 5; });
  net::Runtime runtime(1, 1);
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  EmitEvent emit = [&](std::string_view name, const nlohmann::ordered_json& payload) {
    events.emplace_back(std::string(name), payload);
  };
  // The baseline is the store's view before any pass runs.
  AppSettings previous = store->snapshot();
  runtime.block_on(totals_step(*store, previous, emit, runtime.blocking_pool()));
  ASSERT_EQ(events.size(), 1u);  // the first pass finds 5 on disk
  events.clear();

  // The sidecar's write happens first. Then the switch change goes through the other store, and
  // that change takes the new total in before the pass compares.
  if (c.sidecar_writes != 0) sidecar_side->update([&](AppSettings& s) { s.totalRedacted = c.sidecar_writes; });
  if (c.switch_changed) store->update([](AppSettings& s) { s.enabled = !s.enabled; });
  runtime.block_on(totals_step(*store, previous, emit, runtime.blocking_pool()));
  std::vector<std::string> names;
  for (const auto& [name, payload] : events) names.push_back(name);
  EXPECT_EQ(names, c.events);
  if (!events.empty()) {
    // The stats payload carries the new total both as "cloaked" and as the rank's total.
    EXPECT_EQ(events[0].second["cloaked"], c.sidecar_writes);
    EXPECT_EQ(events[0].second["rank"]["total"], c.sidecar_writes);
  }
  // A second event is the rank-up, whose payload is the rank that ranks::resolve gives for the new
  // total.
  if (events.size() == 2) EXPECT_EQ(events[1].second, nlohmann::ordered_json(ranks::resolve(c.sidecar_writes).rank));

  // A third pass with nothing new must emit nothing, which shows that `previous` was updated.
  events.clear();  // nothing new: nothing said twice
  runtime.block_on(totals_step(*store, previous, emit, runtime.blocking_pool()));
  EXPECT_TRUE(events.empty());
}

// Going from 5 to 12 changes the rank per ranks::resolve, while going from 5 to 7 does not. A
// switch change with an unchanged total announces nothing.
INSTANTIATE_TEST_SUITE_P(
    Passes, TotalsInAPass,
    ::testing::Values(TotalsCase{"SwitchAlone", 0, true, {}},
                      TotalsCase{"TotalsAlone", 7, false, {"stats"}},
                      TotalsCase{"TotalsAloneRankUp", 12, false, {"stats", "rank-up"}},
                      TotalsCase{"SwitchTookTheTotalsIn", 7, true, {"stats"}},
                      TotalsCase{"SwitchTookARankUpIn", 12, true, {"stats", "rank-up"}}),
    [](const auto& info) { return std::string(info.param.name); });

class Forwarding : public ::testing::Test {
 protected:
  using Reply = shell::Reply;
  // Builds a fresh command table bound to the fake server for each call. It then blocks on a
  // promise until the command's callback delivers its reply.
  Reply invoke(const std::string& command, json args) {
    shell::CommandTable table;
    commands::add_forwarding_commands(table, server_.endpoint());
    std::promise<Reply> promise;
    auto answer = promise.get_future();
    table.invoke(shell_, command, std::move(args), "main", [&](Reply reply) { promise.set_value(std::move(reply)); });
    return answer.get();
  }

  // Each path covers one kind of answer: an empty 200, ordered JSON, a 404 with a numeric error, a
  // 400 with a text error, a 500 with plain text, and a 200 that is not JSON.
  FakeSidecarServer server_{{{"/session/clear", {200, ""}},
                             {"/desktop/entities", {200, R"({"b":1,"a":2})"}},
                             {"/desktop/model-status", {404, R"({"error":404})"}},
                             {"/desktop/model-test", {400, R"({"error":"model not found"})"}},
                             {"/desktop/detection", {500, "plain text"}},
                             {"/activity", {200, "not json"}}}};
  test::FakeShell shell_;
};

TEST_F(Forwarding, RequestsGoOutAsTheSidecarExpects) {
  // A 200 body that is not JSON, even an empty one, comes back as an object holding the text under
  // "error".
  EXPECT_EQ(invoke("clear_session", json::object()).value(), (nlohmann::ordered_json{{"error", ""}}));
  auto entities = invoke("set_entities", {{"list", {{"x"}, 3}}});
  // Comparing dumped strings shows the keys stay in the order the sidecar sent them.
  EXPECT_EQ(entities.value().dump(), R"({"b":1,"a":2})");  // the sidecar's order kept
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // clear_session is sent as a POST with an empty JSON object body and a JSON content type.
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // set_entities sends its arguments as the request body.
  EXPECT_EQ(json::parse(requests[1].body), (json{{"list", {{"x"}, 3}}}));
}

TEST_F(Forwarding, FailuresBecomeTheTextsThePageShows) {
  // A numeric error on a 404 gives the generic "request failed" text. A string error is passed
  // through as-is.
  EXPECT_EQ(invoke("model_status", {{"query", json::object()}}).error(), "request failed");
  EXPECT_EQ(invoke("model_test", {{"query", {{"baseUrl", "x"}}}}).error(), "model not found");
  // A non-JSON failure body becomes the error text itself.
  EXPECT_EQ(invoke("set_detection", {{"patch", json::object()}}).error(), "plain text");
  EXPECT_EQ(invoke("get_activity", json::object()).value(), (nlohmann::ordered_json{{"error", "not json"}}));
  // A missing argument is rejected with a message naming the argument and the command.
  EXPECT_EQ(invoke("set_entities", json::object()).error(), "invalid argument `list` for command set_entities: missing");
}

TEST(ForwardedAnswer, AHugeAnswerThatIsNotJsonBecomesAShortError) {
  const std::string page(8 * 1024 * 1024, 'x');
  // Starts with "\xC3\xA9", a single two-byte character, followed by 8 MiB of "x".
  auto failed = commands::read_sidecar_answer(502, "\xC3\xA9" + page);
  ASSERT_FALSE(failed.ok());
  // The cut keeps 500 characters, the two-byte one plus 499 "x", which is 501 bytes.
  EXPECT_EQ(failed.error(), "\xC3\xA9" + std::string(499, 'x'));
  auto refused = commands::read_sidecar_answer(400, nlohmann::json{{"error", page}}.dump());
  ASSERT_FALSE(refused.ok());
  // A JSON error field of 8 MiB is cut the same way, to 500 single-byte characters.
  EXPECT_EQ(refused.error().size(), 500u);
  auto odd = commands::read_sidecar_answer(200, page);
  ASSERT_TRUE(odd.ok());
  // A huge non-JSON success body is still a success, with its text under "error" cut to 500
  // characters.
  EXPECT_EQ(odd.value()["error"].get<std::string>().size(), 500u);
}

TEST(ForwardingWithoutSidecar, SaysItIsStillStarting) {
  net::Runtime runtime(1, 1);
  // Nothing listens on an unused port, so the request cannot connect.
  auto answer = runtime.block_on(
      commands::sidecar_send("GET", "/activity", std::nullopt, 1s, {"127.0.0.1", test::unused_port()}));
  ASSERT_FALSE(answer.ok());
  // The failure is reported as the still-starting text, with more detail following the
  // parenthesis.
  EXPECT_TRUE(answer.error().starts_with("NimbusWard is still starting (")) << answer.error();
}

}  // namespace
}  // namespace nw
