#pragma once
// One spdlog logger per module target; the level filter comes from NIMBUSWARD_LOG
// in spdlog's "level,target=level" syntax (default: info).

#include <memory>
#include <string_view>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace nw::log {

inline constexpr std::string_view kAppTarget = "nimbusward_desktop_lib";
inline constexpr std::string_view kSidecarTarget = "nimbusward_desktop_lib::sidecar";
inline constexpr std::string_view kChatgptTarget = "nimbusward_desktop_lib::chatgpt";
inline constexpr std::string_view kSettingsTarget = "nimbusward_desktop_lib::settings";
inline constexpr std::string_view kNoticeTarget = "nimbusward_desktop_lib::notice";
inline constexpr std::string_view kPlatformTarget = "nimbusward_desktop_lib::platform::macos";

// Creates the loggers (writing to stderr) and applies the NIMBUSWARD_LOG filter.
// Safe to call more than once; the accessors below call it on first use.
void init();

spdlog::logger& app();
spdlog::logger& sidecar();
spdlog::logger& chatgpt();
spdlog::logger& settings();
spdlog::logger& notice();
spdlog::logger& platform();

// Writes out what every logger holds; for the exit path, which ends the process
// without running destructors.
void flush_all();

// Adds or removes a sink that receives the lines of every target (used by tests).
void attach_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void detach_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace nw::log
