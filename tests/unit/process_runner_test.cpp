#include "platform/process_runner.hpp"
#include "platform/spawn_gate.hpp"

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace nw::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gone, or a zombie waiting for its new parent to reap it.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < line.size() && line[end_of_name + 2] == 'Z';
}

struct LimitCase {
  const char* name;
  const char* script;  // PIDFILE stands for a file that receives the background process id
  bool capture;
  bool finishes;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ToolTimeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ToolTimeLimit, EveryRunEndsWithinItsLimit) {
  constexpr auto limit = 300ms;
  test::TempDir dir;
  const auto pid_file = dir / "background.pid";
  std::string script = GetParam().script;
  script.replace(script.find("PIDFILE"), 7, "'" + pid_file.string() + "'");

  PosixProcessRunner runner(limit);
  const auto started = std::chrono::steady_clock::now();
  auto run = runner.run("sh", {"-c", script}, GetParam().capture);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  EXPECT_LT(elapsed, 2 * limit);
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t background = std::stoi(read_text(pid_file));
  if (GetParam().finishes) {
    ::kill(background, SIGKILL);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run.value().succeeded());
  } else {
    EXPECT_GE(elapsed, limit);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), "sh did not finish within 300 ms");
    // The tool's whole process group went with it.
    EXPECT_TRUE(test::eventually([&] { return has_ended(background); }, 2s));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ToolTimeLimit,
    ::testing::Values(
        // The tool ends at once, but its descendant keeps the captured output open.
        LimitCase{"DescendantHoldsTheCapturedOutput", "sleep 30 & echo $! > PIDFILE; echo hi", true, false},
        LimitCase{"ToolItselfHangsUncaptured", "sleep 30 & echo $! > PIDFILE; wait", false, false},
        LimitCase{"ToolItselfHangsCaptured", "sleep 30 >/dev/null & echo $! > PIDFILE; wait", true, false},
        // Nobody reads an output that is not captured: the tool's own end is what counts.
        LimitCase{"DescendantWithUncapturedOutput", "sleep 30 & echo $! > PIDFILE; echo hi", false, true},
        LimitCase{"DescendantWithoutTheOutput", "sleep 30 >/dev/null & echo $! > PIDFILE; echo hi", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessRunner, CapturedOutputAndStatusComeBack) {
  auto run = PosixProcessRunner(2s).run("sh", {"-c", "echo hi; exit 3"}, true);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run.value().output, "hi\n");
  ASSERT_TRUE(WIFEXITED(run.value().raw_status));
  EXPECT_EQ(WEXITSTATUS(run.value().raw_status), 3);
}

// A descriptor of ours that is not close-on-exec, at a number no shell uses for itself.
class InheritableDescriptor {
 public:
  static constexpr int kNumber = 200;
  InheritableDescriptor() {
    int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ::dup2(fd, kNumber);
    ::close(fd);
  }
  ~InheritableDescriptor() { ::close(kNumber); }
  InheritableDescriptor(const InheritableDescriptor&) = delete;
  InheritableDescriptor& operator=(const InheritableDescriptor&) = delete;
};

struct LaunchCase {
  const char* name;
  // Runs /bin/sh with "-c" and `script` and returns once it may still be running.
  std::function<void(const std::string& script)> launch;
};
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

// The three ways the runner starts a program.
auto every_launch() {
  return ::testing::Values(LaunchCase{"Run",
                               [](const std::string& script) {
                                 auto run = PosixProcessRunner(5s).run("/bin/sh", {"-c", script}, true);
                                 ASSERT_TRUE(run.ok()) << run.error();
                               }},
                    LaunchCase{"StartDetached",
                               [](const std::string& script) {
                                 auto started = PosixProcessRunner().start_detached("/bin/sh", {"-c", script});
                                 ASSERT_TRUE(started.ok()) << started.error();
                               }},
                    LaunchCase{"ForkExec", [](const std::string& script) { fork_exec({"/bin/sh", "-c", script}); }});
}

class OnlyStandardDescriptors : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(OnlyStandardDescriptors, OtherDescriptorsDoNotReachTheChild) {
  test::TempDir dir;
  const auto verdict = dir / "verdict";
  const auto written = dir / "verdict.done";
  InheritableDescriptor inheritable;
  ASSERT_EQ(::fcntl(InheritableDescriptor::kNumber, F_GETFD), 0);  // open, not close-on-exec

  const std::string script = "if [ -e /proc/self/fd/" + std::to_string(InheritableDescriptor::kNumber) +
                             " ]; then echo open; else echo closed; fi > '" + verdict.string() + "'; mv '" +
                             verdict.string() + "' '" + written.string() + "'";
  GetParam().launch(script);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(written); }, 5s));
  EXPECT_EQ(read_text(written), "closed\n");
}

INSTANTIATE_TEST_SUITE_P(Launches, OnlyStandardDescriptors, every_launch(),
                         [](const auto& info) { return std::string(info.param.name); });

// A launch under the spawn gate runs with SIGTERM and SIGINT blocked on its thread; the
// program launched must not inherit that, or it could never be asked to quit.
class CleanSignalMask : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(CleanSignalMask, ChildrenStartWithNoSignalBlocked) {
  test::TempDir dir;
  const auto written = dir / "mask.done";
  const std::string script = "grep SigBlk /proc/self/status > '" + (dir / "mask").string() + "'; mv '" +
                             (dir / "mask").string() + "' '" + written.string() + "'";
  SpawnGate gate;
  {
    auto pass = gate.enter();
    ASSERT_TRUE(pass.has_value());
    GetParam().launch(script);
  }
  ASSERT_TRUE(test::eventually([&] { return fs::exists(written); }, 5s));
  EXPECT_EQ(read_text(written), "SigBlk:\t0000000000000000\n");
}

INSTANTIATE_TEST_SUITE_P(Launches, CleanSignalMask, every_launch(),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartDetached, AProgramThatCannotBeFoundIsAnError) {
  auto started = PosixProcessRunner().start_detached("nimbusward-no-such-program", {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "nimbusward-no-such-program: " + std::string(std::strerror(ENOENT)));
}

// Calls start_detached in a child process under a user id of its own that may own two
// processes: itself and the first fork. The second fork then fails.
std::string start_detached_without_a_second_process(const std::string& program) {
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return "pipe failed";
  pid_t helper = ::fork();
  if (helper == 0) {
    ::close(answer[0]);
    const uid_t lonely = 40000 + static_cast<uid_t>(::getpid() % 20000);
    const rlimit two{2, 2};
    if (::setresgid(lonely, lonely, lonely) != 0 || ::setresuid(lonely, lonely, lonely) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &two) != 0) {
      ::_exit(2);
    }
    auto started = PosixProcessRunner().start_detached(program, {});
    const std::string text = started.ok() ? "ok" : started.error();
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(answer[0]);
  int raw = 0;
  ::waitpid(helper, &raw, 0);
  return text;
}

TEST(StartDetached, AFailedSecondForkIsAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to switch to a user id of its own";
  EXPECT_EQ(start_detached_without_a_second_process("/bin/true"),
            "/bin/true: " + std::string(std::strerror(EAGAIN)));
}

}  // namespace
}  // namespace nw::platform
