// Runs with NIMBUSWARD_LOG="warn,nimbusward_desktop_lib::settings=debug" (see CMakeLists).
#include "base/logging.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace nw::log {
namespace {

// The environment sets warn for every target and debug for the settings target alone. Settings
// therefore reports debug, and app and chatgpt report warn.
TEST(LogFilter, TakesTheGlobalAndPerTargetLevelsFromTheEnvironment) {
  EXPECT_EQ(settings().level(), spdlog::level::debug);
  EXPECT_EQ(app().level(), spdlog::level::warn);
  EXPECT_EQ(chatgpt().level(), spdlog::level::warn);
}

// Sidecar info is below warn and is dropped. Settings debug passes through its per-target
// override.
TEST(LogFilter, LinesBelowTheLevelAreDropped) {
  test::LogCapture logs;
  sidecar().info("not shown");
  sidecar().warn("shown");
  settings().debug("detail");
  EXPECT_FALSE(logs.contains(kSidecarTarget, spdlog::level::info, "not shown"));
  EXPECT_TRUE(logs.contains(kSidecarTarget, spdlog::level::warn, "shown"));
  EXPECT_TRUE(logs.contains(kSettingsTarget, spdlog::level::debug, "detail"));
}

}  // namespace
}  // namespace nw::log
