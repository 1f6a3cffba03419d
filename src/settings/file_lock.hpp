#pragma once
// The lock directory ("settings.json.lock") that serialises writers of settings.json
// across the application and the sidecar. A directory is used because mkdir is atomic
// on every file system both processes may meet.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace nw {

struct FileLockTiming {
  using Clock = std::chrono::steady_clock;
  // A lock directory older than this was left behind by a crashed writer.
  std::chrono::milliseconds stale_after{5000};
  // Waiting longer than this writes without the lock: a stuck peer delays a switch
  // by at most this long (on purpose shorter than stale_after).
  std::chrono::milliseconds give_up_after{2000};
  std::chrono::milliseconds poll_interval{2};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
};

class FileLock {
 public:
  // Takes the lock directory of `settings_path`, waiting while another writer holds it.
  // Empty when it gives up (logged) or cannot create the directory at all (not logged).
  static std::optional<FileLock> acquire(const std::filesystem::path& settings_path,
                                         const FileLockTiming& timing = {});

  static std::filesystem::path lock_path_for(const std::filesystem::path& settings_path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();  // removes the directory; a failure leaves it to turn stale

 private:
  explicit FileLock(std::filesystem::path directory) : directory_(std::move(directory)) {}
  std::filesystem::path directory_;
};

}  // namespace nw
