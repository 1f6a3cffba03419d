#pragma once
// Records every log line while alive, so a test can check that a line was logged.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/logging.hpp"

namespace nw::test {

struct LoggedLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

class LogRecorderSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LoggedLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                      std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LoggedLine> lines_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<LogRecorderSink>()) { log::attach_sink(sink_); }
  ~LogCapture() { log::detach_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> lines() const { return sink_->lines(); }

  // How many lines with exactly this target, level and message were logged.
  int count(std::string_view target, spdlog::level::level_enum level, std::string_view message) const {
    int n = 0;
    for (const auto& line : lines()) {
      if (line.target == target && line.level == level && line.message == message) ++n;
    }
    return n;
  }
  bool contains(std::string_view target, spdlog::level::level_enum level,
                std::string_view message) const {
    return count(target, level, message) > 0;
  }

 private:
  std::shared_ptr<LogRecorderSink> sink_;
};

}  // namespace nw::test
