#include "settings/settings_store.hpp"

#include <mutex>

#include <sys/stat.h>

#include "base/logging.hpp"
#include "base/private_files.hpp"
#include "settings/write_atomic.hpp"

namespace nw {
namespace fs = std::filesystem;

namespace {

// Far beyond anything the application writes (a few hundred bytes).
constexpr std::size_t kSettingsFileLimit = 1024 * 1024;

// `report`: log why the file could not be read (once at load; the periodic reads stay quiet).
std::optional<AppSettings> read_settings_file(const fs::path& path, bool report = false) {
  auto text = files::read_own_file(path, kSettingsFileLimit);
  if (!text) {
    if (report) log::settings().error("settings not read: {}", text.error());
    return std::nullopt;
  }
  if (!text.value()) return std::nullopt;
  auto parsed = parse_settings_file(*text.value());
  if (!parsed) return std::nullopt;
  return parsed.value();
}

}  // namespace

SettingsStore::SettingsStore(fs::path path, AppSettings settings, FileLockTiming lock_timing)
    : path_(std::move(path)), lock_timing_(std::move(lock_timing)), current_(settings) {}

std::shared_ptr<SettingsStore> SettingsStore::load(const fs::path& config_dir, FileLockTiming lock_timing) {
  auto path = config_dir / kFileName;
  if (auto folder = files::ensure_private_dir(config_dir); !folder) {
    // Not a folder of ours (another user may have made it before us): whatever it holds
    // is not read, "protection off" included, and nothing is written there.
    log::settings().error("settings not read: {}", folder.error());
    return std::make_shared<SettingsStore>(path, AppSettings{}, std::move(lock_timing));
  }
  // An unreadable or invalid file (another user's among them, planted while the folder
  // was open to others) is left as it is until the next update replaces it.
  auto settings = read_settings_file(path, true).value_or(AppSettings{});
  auto store = std::make_shared<SettingsStore>(path, settings, std::move(lock_timing));

  struct stat metadata {};
  if (::lstat(path.c_str(), &metadata) != 0) {
    auto defaults = store->snapshot();
    auto lock = store->acquire_lock();
    write_atomic(path, defaults);
  }
  if (auto mode = files::set_own_file_mode(path, 0600); !mode) log::settings().error("{}", mode.error());
  return store;
}

AppSettings SettingsStore::snapshot() const {
  std::shared_lock lock(mutex_);
  return current_;
}

AppSettings SettingsStore::update(const std::function<void(AppSettings&)>& mutation) {
  std::unique_lock memory_lock(mutex_);
  if (!files::ensure_private_dir(path_.parent_path())) {
    // Not a folder of ours: no lock made or broken there, nothing read from it; the
    // change stays in memory and write_atomic says why it was not saved.
    mutation(current_);
    write_atomic(path_, current_);
    return current_;
  }
  auto file_lock = acquire_lock();
  merge_stats_from_disk(current_);
  mutation(current_);
  write_atomic(path_, current_);
  return current_;
  // file_lock is released (directory removed) before memory_lock: reverse declaration order.
}

std::optional<AppSettings> SettingsStore::sync_stats_from_disk() {
  std::unique_lock memory_lock(mutex_);
  const auto before = current_;
  merge_stats_from_disk(current_);
  if (current_.same_totals(before)) return std::nullopt;
  return current_;
}

void SettingsStore::merge_stats_from_disk(AppSettings& settings) const {
  auto on_disk = read_settings_file(path_);
  if (!on_disk) return;
  // The file's totals win, even when lower (the sidecar may have reset them).
  settings.totalRedacted = on_disk->totalRedacted;
  settings.totalUncloaked = on_disk->totalUncloaked;
  settings.totalPrompts = on_disk->totalPrompts;
}

std::optional<FileLock> SettingsStore::acquire_lock() {
  auto lock = FileLock::acquire(path_, lock_timing_);
  if (!lock) ++writes_without_lock_;
  return lock;
}

}  // namespace nw
