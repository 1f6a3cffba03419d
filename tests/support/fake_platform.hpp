#pragma once
// A Platform that runs nothing: ChatGPT's state is a few switches, and every
// operation is recorded in order so the supervision's decisions can be checked.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform.hpp"

namespace nw::test {

class FakePlatform final : public Platform {
 public:
  std::atomic<bool> installed{true};
  std::atomic<bool> running{false};
  std::atomic<bool> installer{false};
  // What a relaunch does (start the stand-in's page, fail, …); by default it starts ChatGPT.
  std::function<Status()> on_relaunch = [this] {
    running = true;
    return ok_status();
  };

  // Operations that change something, in order ("relaunch 9222", "quit", "force quit", …).
  std::vector<std::string> actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  int count(const std::string& action) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& a : actions_) n += a == action;
    return n;
  }

  bool chatgpt_installed() override { return installed; }
  void invalidate_install_cache() override { act("invalidate cache"); }
  bool chatgpt_running() override { return running; }
  bool chatgpt_installer_running() override { return installer; }
  Status relaunch_chatgpt_with_cdp(std::uint16_t port) override {
    act("relaunch " + std::to_string(port));
    return on_relaunch();
  }
  void quit_chatgpt() override {
    act("quit");
    running = false;
  }
  void force_quit_chatgpt() override {
    act("force quit");
    running = false;
  }
  std::optional<std::filesystem::path> find_node() override { return std::nullopt; }
  Result<storage_key::Key> storage_key(const std::filesystem::path&) override {
    act("storage key");
    if (key_delay) key_delay();
    act("storage key answered");
    return key_answer;
  }
  Result<storage_key::Key> storage_key_prompt(const std::filesystem::path&) override {
    act("storage key prompt");
    return key_prompt_answer;
  }
  void open_permission_settings() override { act("permission settings"); }
  bool needs_accessibility() override { return false; }
  void set_launch_at_login(bool enabled) override { act(enabled ? "login on" : "login off"); }
  bool launch_at_login_supported() override { return login_supported; }
  bool login_supported = false;
  Result<storage_key::Key> key_answer = Err{"no keychain"};
  // Runs before the silent look-up answers: a slow keychain.
  std::function<void()> key_delay;
  Result<storage_key::Key> key_prompt_answer = Err{"no keychain"};

 private:
  void act(std::string action) {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(action));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> actions_;
};

}  // namespace nw::test
