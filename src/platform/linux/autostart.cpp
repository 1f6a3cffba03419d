/*
 * Writes or removes the XDG autostart entry that starts the application with --background at
 * login. autostart_entry_path picks the folder from XDG_CONFIG_HOME or the home folder,
 * autostart_entry builds the text around an escaped Exec path, and set_autostart_entry compares
 * that text with what is on disk. Only a differing entry is rewritten, through a temporary file
 * beside it that is synced and then renamed into place, so a reader sees either the old text or
 * the whole new one.
 */
#include "platform/linux/autostart.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/private_files.hpp"

namespace nw::platform {
namespace fs = std::filesystem;

namespace {

// Desktop entry Exec quoting: the path in double quotes, where ", `, $ and \ take a
// backslash; the file's string escapes then double every backslash, and a literal %
// is written %%.
std::string quoted_exec(const fs::path& executable) {
  std::string quoted = "\"";
  for (char c : executable.string()) {
    // In the C++ literal "\\\\" is two backslashes, so /a"b is written as "/a\\"b". String
    // unescaping turns that into \", and Exec unquoting then gives a plain quote.
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      // Four backslashes in the file: two after string unescaping, one after Exec unquoting.
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      // A % would otherwise start a field code such as %f; /x%y becomes "/x%%y".
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An absent or unreadable entry gives nullopt, which never equals the wanted text, so the caller
  // rewrites it.
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Status write_atomically(const fs::path& path, const std::string& text) {
  // Same folder as the entry, so the rename stays on one filesystem and replaces the entry in one
  // step.
  const auto temporary = path.string() + ".tmp";
  // Readable by all like any desktop entry; never through a link left at the name.
  auto created = files::create_new_file(temporary, 0644);
  if (!created) return Err{created.error()};
  const int fd = created.value();
  const char* data = text.data();
  std::size_t left = text.size();
  // write may store fewer bytes than asked, so the loop advances by n until everything is written.
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    // A write interrupted by a signal is retried, not treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close and unlink may overwrite it.
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return Err{fmt::format("{}: {}", temporary, std::strerror(error))};
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Synced before the rename so the name never points at a file whose contents are not yet on
  // disk.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // On any failure the temporary is removed, and the old entry, if any, stays as it was.
  if (!synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return Err{fmt::format("{}: {}", path.string(), std::strerror(error))};
  }
  return ok_status();
}

}  // namespace

fs::path autostart_entry_path(const env::GetEnv& env) {
  fs::path config_home;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    config_home = *xdg;
  } else {
    config_home = files::home_dir(env) / ".config";
  }
  return config_home / "autostart" / "nimbusward-desktop.desktop";
}

std::string autostart_entry(const fs::path& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=NimbusWard Desktop\n"
      "Comment=Keep private data out of your ChatGPT chats\n"
      "Exec={} --background\n"
      "Icon=com.brightfen.nimbusward.desktop\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      quoted_exec(executable));
}

Status set_autostart_entry(const fs::path& entry_path, const fs::path& executable, bool enabled) {
  std::error_code error;
  if (!enabled) {
    // remove returns false with no error when nothing is there, so a missing entry counts as
    // success.
    if (!fs::remove(entry_path, error) && error) return Err{fmt::format("{}: {}", entry_path.string(), error.message())};
    return ok_status();
  }
  // A link at the entry's place is the user's or someone else's doing: told, not followed.
  if (files::is_symlink(entry_path)) return Err{entry_path.string() + " is a symbolic link; it is not followed"};
  const auto wanted = autostart_entry(executable);
  // When the text already matches, only the mode is set to 0644 and the file is not rewritten.
  if (read_text(entry_path) == wanted) return files::set_own_file_mode(entry_path, 0644);
  // create_directories reports no error when the folder already exists.
  fs::create_directories(entry_path.parent_path(), error);
  if (error) return Err{fmt::format("{}: {}", entry_path.parent_path().string(), error.message())};
  return write_atomically(entry_path, wanted);
}

}  // namespace nw::platform
