#pragma once
// A ProcessRunner that runs nothing: it records every call and answers from a rule
// function, so the platform's algorithms can be checked call by call.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_runner.hpp"

namespace nw::test {

struct ToolCall {
  std::string program;
  std::vector<std::string> args;

  std::string text() const {
    std::string out = program;
    for (const auto& arg : args) out += " " + arg;
    return out;
  }
};

class FakeRunner final : public platform::ProcessRunner {
 public:
  using Rule = std::function<Result<platform::ToolRun>(const ToolCall&)>;

  void answer_with(Rule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
  }

  Result<platform::ToolRun> run(const std::string& program, const std::vector<std::string>& args,
                                bool /*capture_output*/) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({program, args});
    if (!rule_) return platform::ToolRun{1, ""};
    return rule_(calls_.back());
  }
  Status start_detached(const std::string& program, const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({program, args});
    return ok_status();
  }
  Status start_detached_with(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<int>& descriptors) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({program, args});
    handed_descriptors_ = descriptors.size();
    return ok_status();
  }
  std::size_t handed_descriptors() const {
    std::lock_guard lock(mutex_);
    return handed_descriptors_;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& call : calls_) out.push_back(call.text());
    return out;
  }
  int count(const std::string& program) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& call : calls_) n += call.program == program;
    return n;
  }

 private:
  std::size_t handed_descriptors_ = 0;
  mutable std::mutex mutex_;
  std::vector<ToolCall> calls_;
  Rule rule_;
};

// Answers for a tool: exit code and what it printed.
inline Result<platform::ToolRun> exits(int code, std::string output = "") {
  return platform::ToolRun{code << 8, std::move(output)};
}

}  // namespace nw::test
