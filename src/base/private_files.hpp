#pragma once
// Folders and files only this user may use: settings, data and ChatGPT's browser
// profile. Nothing here follows a symbolic link found at one of our paths, so another
// user who plants one cannot have us write, or change the mode of, a file of their
// choosing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

#include "base/environment.hpp"
#include "base/result.hpp"

namespace nw::files {

// The home folder in the account entry of the effective user, if it has one.
std::optional<std::filesystem::path> account_home();

// $HOME when it is an absolute path, else the account's home folder. Never the
// temporary directory: other users can create folders there before us. An account
// without either gets "/nonexistent", where nothing can be created.
std::filesystem::path home_dir(const env::GetEnv& env,
                               const std::function<std::optional<std::filesystem::path>()>& account = account_home);

// Makes `dir` a folder of ours with mode 0700: missing folders on the way are created
// 0700, and an existing `dir` that others may read or write loses those bits. Refused,
// with a text naming the path: a symbolic link or something other than a folder at
// `dir`, or a folder that belongs to another user. A folder of ours on a read-only mount
// is accepted as it is (its mode cannot change; nothing can be written into it).
Status ensure_private_dir(const std::filesystem::path& dir);

// Creates a new file with O_CREAT|O_EXCL|O_NOFOLLOW and sets `mode` on the open
// descriptor, whatever the umask. Something already at `path` (a leftover of an
// earlier process, or a link someone planted) is unlinked, which never touches what a
// link points to, and creation is tried once more. Returns the descriptor.
Result<int> create_new_file(const std::filesystem::path& path, mode_t mode);

// Opens `path` for writing, creating or truncating it, without following a link; only
// a regular file of ours is accepted. Its mode is set to `mode` on the descriptor.
Result<int> open_own_file_for_writing(const std::filesystem::path& path, mode_t mode);

// Sets the mode of an existing regular file of ours without following a link.
Status set_own_file_mode(const std::filesystem::path& path, mode_t mode);

// Reads a regular file of ours, in a folder of ours, of at most `limit` bytes without
// following a link at either; nullopt when there is nothing at `path`. Another user's
// file or folder is refused: what it holds was not written by us.
Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path, std::size_t limit);

// Writes all of `bytes` to `fd`; false on any failure.
bool write_all(int fd, const std::string& bytes);

// True when `path` itself (not what it may point to) is a symbolic link.
bool is_symlink(const std::filesystem::path& path);

}  // namespace nw::files
