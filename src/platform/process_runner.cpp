#include "platform/process_runner.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nw::platform {

namespace {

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

int wait_for(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return raw;
}

}  // namespace

Result<ToolRun> PosixProcessRunner::run(const std::string& program, const std::vector<std::string>& args,
                                        bool capture_output) {
  int pipe_fds[2] = {-1, -1};
  if (capture_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return Err{std::strerror(errno)};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  add_quiet_stdin(actions);
  if (capture_output) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);

  auto argv = make_argv(program, args);
  pid_t pid = -1;
  int spawn_error = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (capture_output) ::close(pipe_fds[1]);
  if (spawn_error != 0) {
    if (capture_output) ::close(pipe_fds[0]);
    return Err{std::string(program) + ": " + std::strerror(spawn_error)};
  }

  ToolRun result;
  if (capture_output) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  result.raw_status = wait_for(pid);
  return result;
}

Status PosixProcessRunner::start_detached(const std::string& program, const std::vector<std::string>& args) {
  // Double fork: the program is re-parented at once and never left as our zombie. A
  // close-on-exec pipe carries the exec error back, and closes silently on success.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Err{std::strerror(errno)};
  auto argv = make_argv(program, args);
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
    if (::fork() != 0) ::_exit(0);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::execvp(argv[0], argv.data());
    int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  wait_for(child);
  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_error)) return Err{program + ": " + std::strerror(exec_error)};
  return ok_status();
}

void fork_exec(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  auto pointers = make_argv(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace nw::platform
