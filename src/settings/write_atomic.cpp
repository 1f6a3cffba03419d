#include "settings/write_atomic.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nw {
namespace fs = std::filesystem;

namespace {

// Creates or truncates `path` with mode 0600 and writes all of `bytes`.
bool write_owner_only(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = true;
  for (size_t done = 0; written && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  // The mode given to open only applies to a new file; an existing one is narrowed here.
  written = written && ::fchmod(fd, 0600) == 0;
  return ::close(fd) == 0 && written;
}

}  // namespace

fs::path temporary_path_for(const fs::path& path) {
  auto temporary = path;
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
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const auto pid = static_cast<pid_t>(std::stol(digits));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

void write_atomic(const fs::path& path, const AppSettings& settings) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  remove_abandoned_temporaries(path);
  const std::string bytes = serialize_settings_file(settings);

  const auto temporary = temporary_path_for(path);
  if (write_owner_only(temporary, bytes) && ::rename(temporary.c_str(), path.c_str()) == 0) return;

  fs::remove(temporary, ignored);
  write_owner_only(path, bytes);
}

}  // namespace nw
