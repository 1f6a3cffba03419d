#pragma once
// The one way the platform layer runs external tools, so tests can swap in recorders.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <spawn.h>

#include "base/result.hpp"

namespace nw::platform {

struct ToolRun {
  int raw_status = -1;  // the wait status as waitpid gave it
  std::string output;   // standard output, when captured

  bool succeeded() const { return raw_status == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` (searched in PATH when it has no slash) and waits for it. An error
  // means it could not be started, or it did not finish in time and was killed.
  virtual Result<ToolRun> run(const std::string& program, const std::vector<std::string>& args,
                              bool capture_output) = 0;
  // Starts `program` in a new session and does not wait for it. An error means it
  // could not be started.
  virtual Status start_detached(const std::string& program, const std::vector<std::string>& args) = 0;
  // The same, with `descriptors[i]` open in the program as descriptor 3 + i (a pipe the
  // program was told about in its arguments).
  virtual Status start_detached_with(const std::string& program, const std::vector<std::string>& args,
                                     const std::vector<int>& descriptors) {
    (void)program, (void)args, (void)descriptors;
    return Err{"this runner cannot hand descriptors to a program"};
  }
};

// Where a tool's standard error, and its standard output when not captured, go.
enum class ToolOutput { Inherited, NullDevice };

// Children get standard input from /dev/null and inherit standard output and error
// (or have them on /dev/null too, see ToolOutput); no other descriptor of this process
// reaches them.
class PosixProcessRunner final : public ProcessRunner {
 public:
  // How long a tool run may take, its standard output included: a descendant that
  // keeps the output open (an agent started by a login shell's profile) would
  // otherwise hold the caller for good.
  static constexpr std::chrono::milliseconds kDefaultToolLimit{10000};

  explicit PosixProcessRunner(std::chrono::milliseconds tool_limit = kDefaultToolLimit,
                              ToolOutput output = ToolOutput::Inherited)
      : tool_limit_(tool_limit), output_(output) {}

  // Past the limit the tool's whole process group is killed and an error returned.
  Result<ToolRun> run(const std::string& program, const std::vector<std::string>& args,
                      bool capture_output) override;
  Status start_detached(const std::string& program, const std::vector<std::string>& args) override;
  Status start_detached_with(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<int>& descriptors) override;

 private:
  std::chrono::milliseconds tool_limit_;
  ToolOutput output_;
};

// A spawned child starts with no signal blocked and SIGTERM and SIGINT at their default
// actions, whatever the spawning thread had blocked at the time (a launch under the
// spawn gate blocks both). Adds to `flags`; the caller sets them on `attributes`.
void give_child_clean_signals(posix_spawnattr_t& attributes, short& flags);

// In a forked child before exec: no signal blocked. Async-signal-safe.
void unblock_all_signals() noexcept;

// Forks, replaces the child with argv[0] (exit 127 when that fails) and waits for it.
// Allocates nothing after the fork, so it may run on the way out of the process.
void fork_exec(const std::vector<std::string>& argv);

}  // namespace nw::platform
