#pragma once
// The in-memory settings and their file, shared with the sidecar. The application
// changes only the switches; the three totals are the sidecar's and are only ever
// taken over from the file.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "settings/app_settings.hpp"
#include "settings/file_lock.hpp"

namespace nw {

class SettingsStore {
 public:
  static constexpr const char* kFileName = "settings.json";

  // Reads settings.json in `config_dir` (defaults when missing or invalid) and writes
  // the defaults when no file exists. Never fails.
  static std::shared_ptr<SettingsStore> load(const std::filesystem::path& config_dir,
                                             FileLockTiming lock_timing = {});

  AppSettings snapshot() const;

  // Applies `mutation` after taking over the totals on disk, writes the file under the
  // lock directory, and returns the settings as written.
  AppSettings update(const std::function<void(AppSettings&)>& mutation);

  // Takes over the totals on disk; returns the settings only when a total changed.
  std::optional<AppSettings> sync_stats_from_disk();

  const std::filesystem::path& path() const { return path_; }

  // Writes that went ahead without the lock directory (busy or not creatable).
  std::uint64_t writes_without_lock() const { return writes_without_lock_.load(); }

  SettingsStore(std::filesystem::path path, AppSettings settings, FileLockTiming lock_timing);

 private:
  void merge_stats_from_disk(AppSettings& settings) const;
  std::optional<FileLock> acquire_lock();

  const std::filesystem::path path_;
  const FileLockTiming lock_timing_;
  mutable std::shared_mutex mutex_;
  AppSettings current_;
  std::atomic<std::uint64_t> writes_without_lock_{0};
};

}  // namespace nw
