#include "settings/file_lock.hpp"

#include <cerrno>
#include <thread>

#include <sys/stat.h>

#include "base/logging.hpp"

namespace nw {
namespace fs = std::filesystem;

namespace {

bool is_stale(const fs::path& directory, std::chrono::milliseconds stale_after) {
  std::error_code error;
  auto modified = fs::last_write_time(directory, error);
  if (error) return false;  // unreadable counts as fresh
  // A modification time in the future gives a negative age: not stale.
  return fs::file_time_type::clock::now() - modified > stale_after;
}

}  // namespace

fs::path FileLock::lock_path_for(const fs::path& settings_path) {
  auto lock = settings_path;
  lock += ".lock";
  return lock;
}

std::optional<FileLock> FileLock::acquire(const fs::path& settings_path, const FileLockTiming& timing) {
  const auto directory = lock_path_for(settings_path);
  std::error_code ignored;
  fs::create_directories(directory.parent_path(), ignored);

  const auto started = timing.now();
  for (;;) {
    if (::mkdir(directory.c_str(), 0777) == 0) return FileLock(directory);
    if (errno != EEXIST) return std::nullopt;

    // A stale directory is broken and the lock tried again at once. One that cannot be
    // removed (not empty, a read-only parent) is waited out like a busy lock; every pass
    // checks the give-up time, so nothing here can keep the caller longer than that.
    bool broken = false;
    if (is_stale(directory, timing.stale_after)) {
      std::error_code removal;
      fs::remove(directory, removal);  // false without an error: someone else removed it
      broken = !removal;
    }
    if (timing.now() - started > timing.give_up_after) {
      log::settings().warn("{} is busy; saving settings without it", directory.string());
      return std::nullopt;
    }
    if (broken) continue;
    if (timing.sleep) {
      timing.sleep(timing.poll_interval);
    } else {
      std::this_thread::sleep_for(timing.poll_interval);
    }
  }
}

FileLock::FileLock(FileLock&& other) noexcept : directory_(std::move(other.directory_)) {
  other.directory_.clear();
}

FileLock::~FileLock() {
  if (directory_.empty()) return;
  std::error_code ignored;
  fs::remove(directory_, ignored);
}

}  // namespace nw
