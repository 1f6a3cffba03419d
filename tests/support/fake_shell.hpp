#pragma once
// A Shell without a display: windows are labels with a visibility flag, and every
// request is recorded so loops, commands and handlers can be checked.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/runtime.hpp"
#include "shell/shell.hpp"

namespace nw::test {

struct EmittedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class FakeShell : public shell::Shell {
 public:
  FakeShell() = default;

  // Test set-up.
  void add_window(const std::string& label, bool visible) {
    std::lock_guard lock(mutex_);
    windows_[label] = visible;
  }
  void fail_tray(std::string error) { tray_error_ = std::move(error); }
  void fail_visibility_query(bool fail) { visibility_fails_ = fail; }
  void fail_window_creation(std::string error) { create_error_ = std::move(error); }
  // open_url still records the URL, then answers with this error.
  void fail_open_url(std::string error) { open_error_ = std::move(error); }
  // The configuration each window was created with, by label.
  std::optional<shell::WindowConfig> created(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto found = configs_.find(label);
    if (found == configs_.end()) return std::nullopt;
    return found->second;
  }

  // What happened, in order ("show main", "focus main", "hide main", "exit 0", …).
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool visible(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    return found != windows_.end() && found->second;
  }
  const std::optional<shell::TrayConfig>& tray() const { return tray_; }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  bool has_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, visible] : windows_) labels.push_back(label);
    return labels;
  }
  Status show_window(const std::string& label) override { return set_visible(label, true, "show"); }
  Status hide_window(const std::string& label) override { return set_visible(label, false, "hide"); }
  Status focus_window(const std::string& label) override { return record_on_window("focus", label); }
  Result<bool> is_window_visible(const std::string& label) override {
    std::lock_guard lock(mutex_);
    if (visibility_fails_ || !windows_.contains(label)) return Err{"no answer"};
    return windows_[label];
  }
  Status create_window(const shell::WindowConfig& config) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("create " + config.label);
    if (!create_error_.empty()) return Err{create_error_};
    windows_[config.label] = config.visible;
    configs_[config.label] = config;
    return ok_status();
  }
  Status close_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("close " + label);
    return windows_.erase(label) ? ok_status() : Status(Err{"no window " + label});
  }
  Result<shell::MonitorGeometry> primary_monitor() override { return shell::MonitorGeometry{0, 0, 1440, 900, 2.0}; }
  Status open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("open " + url);
    if (!open_error_.empty()) return Err{open_error_};
    return ok_status();
  }
  Status create_tray(shell::TrayConfig config) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("tray " + config.id);
    if (!tray_error_.empty()) return Err{tray_error_};
    tray_ = std::move(config);
    return ok_status();
  }
  void set_accessory_activation_policy() override { record("accessory"); }
  bool on_session_end(std::function<void()> hook) override {
    record("session end hook");
    std::lock_guard lock(mutex_);
    session_end_hook_ = std::move(hook);
    return true;
  }
  void request_exit(int code) override { record("exit " + std::to_string(code)); }
  void exit_now(int code) override { record("exit now " + std::to_string(code)); }
  void run_on_main(std::function<void()> work) override { work(); }
  net::Runtime& runtime() override { return runtime_; }

 private:
  std::function<void()> session_end_hook_;

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  Status record_on_window(const std::string& verb, const std::string& label) {
    std::lock_guard lock(mutex_);
    calls_.push_back(verb + " " + label);
    return windows_.contains(label) ? ok_status() : Status(Err{"no window " + label});
  }
  Status set_visible(const std::string& label, bool visible, const std::string& verb) {
    auto status = record_on_window(verb, label);
    std::lock_guard lock(mutex_);
    if (status) windows_[label] = visible;
    return status;
  }

  mutable std::mutex mutex_;
  std::map<std::string, bool> windows_;
  std::vector<std::string> calls_;
  std::vector<EmittedEvent> events_;
  std::optional<shell::TrayConfig> tray_;
  std::string tray_error_;
  std::string create_error_;
  std::string open_error_;
  std::map<std::string, shell::WindowConfig> configs_;
  bool visibility_fails_ = false;
  net::Runtime runtime_{1, 1};
};

}  // namespace nw::test
