#include "base/logging.hpp"

#include <array>
#include <cstdlib>
#include <mutex>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace nw::log {
namespace {

constexpr std::array kTargets{kAppTarget,      kSidecarTarget, kChatgptTarget,
                              kSettingsTarget, kNoticeTarget,  kPlatformTarget};

// All loggers write into one distributing sink, so tests can listen to every target.
std::shared_ptr<spdlog::sinks::dist_sink_mt>& fan_out() {
  // Never destroyed (see loggers()).
  static auto* sink = new std::shared_ptr(std::make_shared<spdlog::sinks::dist_sink_mt>());
  return *sink;
}

std::once_flag init_once;

// Held here for the life of the process: a lookup in spdlog's registry would find
// nothing once the registry has been shut down, and logging must stay safe on every
// thread until the process is gone. Deliberately never destroyed: a detached thread
// (the keychain prompt) may still log while static destructors run after main.
std::array<std::shared_ptr<spdlog::logger>, kTargets.size()>& loggers() {
  static auto* all = new std::array<std::shared_ptr<spdlog::logger>, kTargets.size()>;
  return *all;
}

void create_loggers() {
  fan_out()->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  if (const char* filter = std::getenv("NIMBUSWARD_LOG"); filter != nullptr) {
    spdlog::cfg::helpers::load_levels(filter);
  } else {
    spdlog::set_level(spdlog::level::info);
  }
  for (std::size_t i = 0; i < kTargets.size(); ++i) {
    auto logger = std::make_shared<spdlog::logger>(std::string(kTargets[i]), fan_out());
    // Registers the logger and applies the level NIMBUSWARD_LOG gave its target.
    spdlog::initialize_logger(logger);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%-5l%$ %n: %v");
    logger->flush_on(spdlog::level::warn);
    loggers()[i] = std::move(logger);
  }
}

spdlog::logger& get(std::string_view target) {
  init();
  for (std::size_t i = 0; i < kTargets.size(); ++i) {
    if (kTargets[i] == target) return *loggers()[i];
  }
  return *loggers()[0];
}

}  // namespace

void init() { std::call_once(init_once, create_loggers); }

spdlog::logger& app() { return get(kAppTarget); }
spdlog::logger& sidecar() { return get(kSidecarTarget); }
spdlog::logger& chatgpt() { return get(kChatgptTarget); }
spdlog::logger& settings() { return get(kSettingsTarget); }
spdlog::logger& notice() { return get(kNoticeTarget); }
spdlog::logger& platform() { return get(kPlatformTarget); }

void flush_all() {
  init();
  for (auto& logger : loggers()) logger->flush();
}

void attach_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  init();
  fan_out()->add_sink(std::move(sink));
}

void detach_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { fan_out()->remove_sink(sink); }

}  // namespace nw::log
