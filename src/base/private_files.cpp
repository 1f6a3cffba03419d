#include "base/private_files.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace nw::files {
namespace fs = std::filesystem;

namespace {

std::string failure(const fs::path& path, int error) { return fmt::format("{}: {}", path.string(), std::strerror(error)); }

// Closes the descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Why an open file at `path` is not ours to use, or an empty text.
std::string not_ours(const fs::path& path, const struct stat& metadata, bool folder) {
  if (folder ? !S_ISDIR(metadata.st_mode) : !S_ISREG(metadata.st_mode)) {
    return fmt::format("{} is not a {}", path.string(), folder ? "folder" : "regular file");
  }
  if (metadata.st_uid != ::geteuid()) return fmt::format("{} belongs to another user", path.string());
  return {};
}

// An open that failed on a link: ELOOP from O_NOFOLLOW (or ENOTDIR with O_DIRECTORY).
std::string open_failure(const fs::path& path, int error) {
  if (files::is_symlink(path)) return fmt::format("{} is a symbolic link; it is not followed", path.string());
  return failure(path, error);
}

}  // namespace

std::optional<fs::path> account_home() {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || !fs::path(found->pw_dir).is_absolute()) return std::nullopt;
  return fs::path(found->pw_dir);
}

fs::path home_dir(const env::GetEnv& env, const std::function<std::optional<fs::path>()>& account) {
  if (auto home = env("HOME"); home && fs::path(*home).is_absolute()) return *home;
  if (auto from_account = account()) return *from_account;
  return "/nonexistent";
}

bool is_symlink(const fs::path& path) {
  struct stat metadata {};
  return ::lstat(path.c_str(), &metadata) == 0 && S_ISLNK(metadata.st_mode);
}

Status ensure_private_dir(const fs::path& dir) {
  // Missing folders on the way are ours to create; existing ones are left as they are
  // (~/.config may well be a link the user made).
  fs::path prefix;
  for (const auto& part : dir.lexically_normal()) {
    prefix /= part;
    if (prefix == dir.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return Err{failure(prefix, errno)};
  }
  Descriptor folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (folder.fd < 0) {
    const int error = errno;
    if (error == ENOTDIR && !files::is_symlink(dir)) return Err{dir.string() + " is not a folder"};
    return Err{open_failure(dir, error)};
  }
  struct stat metadata {};
  if (::fstat(folder.fd, &metadata) != 0) return Err{failure(dir, errno)};
  if (auto problem = not_ours(dir, metadata, true); !problem.empty()) return Err{problem};
  if ((metadata.st_mode & 077) != 0 && ::fchmod(folder.fd, metadata.st_mode & 0700) != 0) {
    // A read-only mount: nobody can write into it, and what it holds is still ours to read.
    if (errno == EROFS) return ok_status();
    return Err{failure(dir, errno)};
  }
  return ok_status();
}

Result<int> create_new_file(const fs::path& path, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, mode);
  if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), kFlags, mode);
  if (fd < 0) return Err{failure(path, errno)};
  if (::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Err{failure(path, error)};
  }
  return fd;
}

Result<int> open_own_file_for_writing(const fs::path& path, mode_t mode) {
  // Not truncated by the open: a file that turns out not to be ours stays as it was.
  Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode)};
  if (file.fd < 0) return Err{open_failure(path, errno)};
  struct stat metadata {};
  if (::fstat(file.fd, &metadata) != 0) return Err{failure(path, errno)};
  if (auto problem = not_ours(path, metadata, false); !problem.empty()) return Err{problem};
  if (::fchmod(file.fd, mode) != 0 || ::ftruncate(file.fd, 0) != 0) return Err{failure(path, errno)};
  return file.release();
}

Status set_own_file_mode(const fs::path& path, mode_t mode) {
  // O_NONBLOCK: a FIFO planted here must not keep the open waiting for a writer.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return Err{open_failure(path, errno)};
  struct stat metadata {};
  if (::fstat(file.fd, &metadata) != 0) return Err{failure(path, errno)};
  if (auto problem = not_ours(path, metadata, false); !problem.empty()) return Err{problem};
  if ((metadata.st_mode & 07777) != mode && ::fchmod(file.fd, mode) != 0) return Err{failure(path, errno)};
  return ok_status();
}

Result<std::optional<std::string>> read_own_file(const fs::path& path, std::size_t limit) {
  // The folder is opened first and the file through it, so both checks hold for the
  // very folder the file was read from. Another user's file (or folder) may hold
  // anything, "protection off" included: refused like a link.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Descriptor folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (folder.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return Err{open_failure(dir, errno)};
  }
  struct stat metadata {};
  if (::fstat(folder.fd, &metadata) != 0) return Err{failure(dir, errno)};
  if (auto problem = not_ours(dir, metadata, true); !problem.empty()) return Err{problem};

  Descriptor file{::openat(folder.fd, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return Err{open_failure(path, errno)};
  }
  if (::fstat(file.fd, &metadata) != 0) return Err{failure(path, errno)};
  if (auto problem = not_ours(path, metadata, false); !problem.empty()) return Err{problem};
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{failure(path, errno)};
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      return Err{fmt::format("{} is larger than {} bytes", path.string(), limit)};
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

bool write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace nw::files
