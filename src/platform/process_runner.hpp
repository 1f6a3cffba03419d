#pragma once
// The one way the platform layer runs external tools, so tests can swap in recorders.

#include <memory>
#include <string>
#include <vector>

#include "lib/result.hpp"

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
  // means it could not be started.
  virtual Result<ToolRun> run(const std::string& program, const std::vector<std::string>& args,
                              bool capture_output) = 0;
  // Starts `program` in a new session and does not wait for it.
  virtual Status start_detached(const std::string& program, const std::vector<std::string>& args) = 0;
};

class PosixProcessRunner final : public ProcessRunner {
 public:
  Result<ToolRun> run(const std::string& program, const std::vector<std::string>& args,
                      bool capture_output) override;
  Status start_detached(const std::string& program, const std::vector<std::string>& args) override;
};

// Forks, replaces the child with argv[0] (exit 127 when that fails) and waits for it.
// Allocates nothing after the fork, so it may run on the way out of the process.
void fork_exec(const std::vector<std::string>& argv);

}  // namespace nw::platform
