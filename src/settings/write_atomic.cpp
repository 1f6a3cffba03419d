/*
 * Writes the settings file by serialising the record into a per-process temporary file and
 * renaming it over settings.json. Before that it refuses a folder that is not private or a
 * symbolic link at the file, and sweeps temporaries left by processes that no longer exist. When
 * creating, writing or renaming the temporary fails, the same bytes are written into settings.json
 * itself, and only a failure of that path is logged.
 */
#include "settings/write_atomic.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/logging.hpp"
#include "base/private_files.hpp"

namespace nw {
namespace fs = std::filesystem;

namespace {

// Writes `bytes` to the descriptor and closes it; false on any failure.
bool write_and_close(int fd, const std::string& bytes) {
  const bool written = files::write_all(fd, bytes);
  // close runs even after a failed write, so the descriptor is released either way; a failed close
  // also makes the result false.
  return ::close(fd) == 0 && written;
}

}  // namespace

fs::path temporary_path_for(const fs::path& path) {
  auto temporary = path;
  // replace_extension swaps the trailing ".json" for the new extension, so with pid 4321
  // settings.json becomes settings.json.4321.tmp.
  temporary.replace_extension("json." + std::to_string(::getpid()) + ".tmp");
  return temporary;
}

void remove_abandoned_temporaries(const fs::path& path) {
  // "settings.json." + decimal pid + ".tmp"; a file of a live writer is its own business.
  const std::string prefix = path.filename().string() + ".";
  const std::string suffix = ".tmp";
  std::error_code error;
  for (fs::directory_iterator it(path.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The name must be longer than prefix plus suffix, so at least one character is left between
    // them for the pid.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // More than nine digits is skipped, which keeps std::stol and the pid_t cast within range.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const auto pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 only probes the process: success, or any error other than ESRCH (such as EPERM for
    // another user's process), leaves the file; only "no such process" lets it be removed, and pid
    // 0 and this process's own pid are never touched.
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

void write_atomic(const fs::path& path, const AppSettings& settings) {
  if (auto folder = files::ensure_private_dir(path.parent_path()); !folder) {
    log::settings().error("settings not saved: {}", folder.error());
    return;
  }
  // A link here may point anywhere; the user is told instead of it being replaced.
  if (files::is_symlink(path)) {
    log::settings().error("settings not saved: {} is a symbolic link; it is not followed", path.string());
    return;
  }
  remove_abandoned_temporaries(path);
  const std::string bytes = serialize_settings_file(settings);

  const auto temporary = temporary_path_for(path);
  auto created = files::create_new_file(temporary, 0600);
  // Each step runs only when the one before succeeded; a successful rename is the only early
  // return.
  if (created && write_and_close(created.value(), bytes) && ::rename(temporary.c_str(), path.c_str()) == 0) return;

  std::error_code ignored;
  // Only a temporary this call created is removed, so a file it failed to create is not touched.
  if (created) fs::remove(temporary, ignored);
  auto in_place = files::open_own_file_for_writing(path, 0600);
  if (!in_place || !write_and_close(in_place.value(), bytes)) {
    // The error text when the open failed; the bare path when the write or close failed.
    log::settings().error("settings not saved: {}", in_place ? path.string() : in_place.error());
  }
}

}  // namespace nw
