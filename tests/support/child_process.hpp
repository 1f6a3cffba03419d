#pragma once
// Starts a program with extra environment variables, waits for it with a time limit,
// and kills it if it is still running when the object goes away.

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace nw::test {

class ChildProcess {
 public:
  // `output`, when given, receives the program's standard output and error.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& extra_env = {},
               const std::optional<std::string>& output = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The exit status once the process has ended within `limit` (-signal when killed).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  void kill_now();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a shell command and returns its standard output.
std::string capture_output(const std::string& command);

// Polls `condition` every 20 ms until it holds or `limit` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    struct timespec pause {0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
  return condition();
}

}  // namespace nw::test
