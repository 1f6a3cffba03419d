#include "platform/process_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

extern char** environ;

namespace nw::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Standard input from /dev/null, so a tool never waits for the user.
int add_quiet_stdin(posix_spawn_file_actions_t& actions) {
  return posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
}

// Every descriptor above standard error is closed in the spawned child, whether or not
// it was opened close-on-exec (other libraries and threads open descriptors too).
void inherit_standard_descriptors_only(posix_spawn_file_actions_t& actions, short& flags) {
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  posix_spawn_file_actions_addinherit_np(&actions, STDOUT_FILENO);
  posix_spawn_file_actions_addinherit_np(&actions, STDERR_FILENO);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  (void)flags;
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#else
#error "no way to keep descriptors from spawned children on this system"
#endif
}

// The highest descriptor number to close by hand where closing a range is not possible;
// read before forking, since sysconf is not safe to call in the child.
int descriptor_limit() {
  long limit = ::sysconf(_SC_OPEN_MAX);
  return limit > 0 && limit < (1 << 20) ? static_cast<int>(limit) : (1 << 20);
}

// In a forked child: closes every descriptor above standard error except `keep`.
// Async-signal-safe; allocates nothing.
void close_other_descriptors(int keep, int limit) {
#if defined(__linux__) && defined(SYS_close_range)
  const unsigned first = STDERR_FILENO + 1;
  bool closed;
  if (keep < static_cast<int>(first)) {
    closed = ::syscall(SYS_close_range, first, ~0U, 0) == 0;
  } else {
    const auto k = static_cast<unsigned>(keep);
    closed = (k == first || ::syscall(SYS_close_range, first, k - 1, 0) == 0) &&
             ::syscall(SYS_close_range, k + 1, ~0U, 0) == 0;
  }
  if (closed) return;
#endif
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

int wait_for(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return raw;
}

// Milliseconds to `deadline`, rounded up so that a poll never ends just short of it.
int milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Reads `fd` to its end into `output`; false when the deadline came first.
bool read_to_end(int fd, std::string& output, Clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    if (Clock::now() >= deadline) return false;
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, milliseconds_until(deadline));
    if (polled < 0 && errno != EINTR) return true;  // cannot wait on it: take what came
    if (polled <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    output.append(buffer, static_cast<size_t>(n));
  }
}

// The wait status of `pid`, or nothing when it is still running at the deadline.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    for (;;) {
      pollfd exited{pidfd, POLLIN, 0};
      int polled = ::poll(&exited, 1, milliseconds_until(deadline));
      if (polled > 0 || (polled < 0 && errno != EINTR)) break;
      if (Clock::now() >= deadline) break;
    }
    ::close(pidfd);
  }
#endif
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    int raw = 0;
    pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) return raw;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min(step, std::chrono::milliseconds(milliseconds_until(deadline))));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

void give_child_clean_signals(posix_spawnattr_t& attributes, short& flags) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

void unblock_all_signals() noexcept {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

Result<ToolRun> PosixProcessRunner::run(const std::string& program, const std::vector<std::string>& args,
                                        bool capture_output) {
  int pipe_fds[2] = {-1, -1};
  if (capture_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return Err{std::strerror(errno)};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  add_quiet_stdin(actions);
  const bool quiet = output_ == ToolOutput::NullDevice;
  if (capture_output) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  } else if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The tool leads a process group of its own, so that it can be stopped with whatever
  // it started when it runs too long.
  short flags = POSIX_SPAWN_SETPGROUP;
  inherit_standard_descriptors_only(actions, flags);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  give_child_clean_signals(attributes, flags);
  posix_spawnattr_setflags(&attributes, flags);

  auto argv = make_argv(program, args);
  pid_t pid = -1;
  int spawn_error = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (capture_output) ::close(pipe_fds[1]);
  if (spawn_error != 0) {
    if (capture_output) ::close(pipe_fds[0]);
    return Err{std::string(program) + ": " + std::strerror(spawn_error)};
  }

  const auto deadline = Clock::now() + tool_limit_;
  ToolRun result;
  bool in_time = true;
  if (capture_output) {
    in_time = read_to_end(pipe_fds[0], result.output, deadline);
    ::close(pipe_fds[0]);
  }
  if (in_time) {
    if (auto status = wait_until(pid, deadline)) {
      result.raw_status = *status;
      return result;
    }
  }
  ::kill(-pid, SIGKILL);
  wait_for(pid);
  return Err{program + " did not finish within " + std::to_string(tool_limit_.count()) + " ms"};
}

Status PosixProcessRunner::start_detached(const std::string& program, const std::vector<std::string>& args) {
  return start_detached_with(program, args, {});
}

namespace {

// In a forked child: puts `descriptors[i]` at 3 + i and the report pipe right after
// them (still close-on-exec), then closes everything above. Async-signal-safe; the
// descriptors are first moved above every number in play so none is overwritten.
int arrange_descriptors(const std::vector<int>& descriptors, int report, int limit) {
  const int count = static_cast<int>(descriptors.size());
  int base = STDERR_FILENO + 2 + count;
  for (int fd : descriptors) base = std::max(base, fd + 1);
  base = std::max(base, report + 1);
  int moved[16];
  for (int i = 0; i < count; ++i) moved[i] = ::fcntl(descriptors[i], F_DUPFD_CLOEXEC, base);
  const int moved_report = ::fcntl(report, F_DUPFD_CLOEXEC, base);
  for (int i = 0; i < count; ++i) ::dup2(moved[i], STDERR_FILENO + 1 + i);  // dup2 clears close-on-exec
  const int kept_report = STDERR_FILENO + 1 + count;
  ::dup2(moved_report, kept_report);
  ::fcntl(kept_report, F_SETFD, FD_CLOEXEC);
#if defined(__linux__) && defined(SYS_close_range)
  if (::syscall(SYS_close_range, kept_report + 1, ~0U, 0) == 0) return kept_report;
#endif
  for (int fd = kept_report + 1; fd < limit; ++fd) ::close(fd);
  return kept_report;
}

}  // namespace

Status PosixProcessRunner::start_detached_with(const std::string& program, const std::vector<std::string>& args,
                                               const std::vector<int>& descriptors) {
  if (descriptors.size() > 16) return Err{"too many descriptors for " + program};
  // Double fork: the program is re-parented at once and never left as our zombie. A
  // close-on-exec pipe carries an error of the second fork or of the exec back, and
  // closes silently when the program has started.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Err{std::strerror(errno)};
  auto argv = make_argv(program, args);
  const int limit = descriptor_limit();
  pid_t child = ::fork();
  if (child < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Err{std::strerror(error)};
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int error = errno;
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != STDIN_FILENO) {
      ::dup2(null_fd, STDIN_FILENO);
      ::close(null_fd);
    }
    const int kept_report = arrange_descriptors(descriptors, report[1], limit);
    unblock_all_signals();
    ::execvp(argv[0], argv.data());
    int error = errno;
    (void)!::write(kept_report, &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  const int child_status = wait_for(child);
  int start_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &start_error, sizeof start_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof start_error)) return Err{program + ": " + std::strerror(start_error)};
  // -1: the child could not be waited for (reaped elsewhere); the pipe has spoken then.
  if (child_status > 0) return Err{program + ": could not be started"};
  return ok_status();
}

void fork_exec(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  std::vector<char*> pointers;
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  const int limit = descriptor_limit();
  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    close_other_descriptors(-1, limit);
    unblock_all_signals();
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace nw::platform
