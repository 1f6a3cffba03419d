#pragma once
// A ChatGPT launcher on a fake platform, scripted probes, a fake clock and shortened
// waits, with the notices it raised recorded.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "chatgpt/launcher.hpp"
#include "chatgpt/supervision_loop.hpp"
#include "fake_platform.hpp"
#include "fake_probes.hpp"
#include "log_capture.hpp"
#include "net/runtime.hpp"

namespace nw::test {

class SupervisionFixture : public ::testing::Test {
 public:  // open to the situation tables of the tests
  using Notice = chatgpt::Notice;
  using ms = std::chrono::milliseconds;

  SupervisionFixture() {
    timing_.now = [this] { return start_ + ms(clock_ms_.load()); };
    timing_.port_wait_step = ms(1);
    timing_.attach_wait_step = ms(1);
    timing_.replaced_recheck = ms(1);
    timing_.loop_period = ms(1);
    log::chatgpt().set_level(spdlog::level::debug);  // decisions to leave things alone log at debug
  }

  // Built on first use, so a test can set the platform's state the launcher starts from.
  chatgpt::ChatGptLauncher& launcher() {
    if (!launcher_) {
      launcher_ = std::make_shared<chatgpt::ChatGptLauncher>(platform_, probes_, runtime_.blocking_pool(), timing_);
      launcher_->set_notifier(std::make_shared<const chatgpt::Notifier>([this](Notice kind) {
        std::lock_guard lock(mutex_);
        notices_.push_back(kind);
      }));
    }
    return *launcher_;
  }
  bool ensure(bool force) { return runtime_.block_on(launcher().ensure(force)); }
  void pass() {
    runtime_.block_on([this]() -> boost::asio::awaitable<bool> {
      co_await chatgpt::rearm_if_needed(launcher());
      co_return true;
    }());
  }
  chatgpt::ChatGptStatus status() { return runtime_.block_on(launcher().status()); }

  void advance(ms span) { clock_ms_ += span.count(); }
  std::vector<Notice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  bool logged(spdlog::level::level_enum level, std::string_view text) const {
    return logs_.contains(log::kChatgptTarget, level, text);
  }

  // ChatGPT up with its page on the port and the sidecar attached.
  void chatgpt_attached() {
    platform_->running = true;
    probes_->cdp_ready = FakeProbes::always(true);
    probes_->listening_9222 = FakeProbes::always(true);
    probes_->sidecar = FakeProbes::always(true);
    probes_->connected = FakeProbes::always(true);
  }
  // A relaunch that brings ChatGPT's page up and, if `attach`, the sidecar attached.
  void relaunch_brings_page(bool attach) {
    platform_->on_relaunch = [this, attach] {
      platform_->running = true;
      probes_->cdp_ready = FakeProbes::always(true);
      probes_->listening_9222 = FakeProbes::always(true);
      probes_->sidecar = FakeProbes::always(true);
      probes_->connected = FakeProbes::always(attach);
      return ok_status();
    };
  }

  LogCapture logs_;
  net::Runtime runtime_{1, 1};
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeProbes> probes_ = std::make_shared<FakeProbes>();
  chatgpt::SupervisionTiming timing_;
  std::shared_ptr<chatgpt::ChatGptLauncher> launcher_;

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<long long> clock_ms_{0};
  std::mutex mutex_;
  std::vector<Notice> notices_;
};

}  // namespace nw::test
