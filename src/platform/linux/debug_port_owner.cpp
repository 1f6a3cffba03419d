#include "platform/linux/debug_port_owner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

namespace nw::platform {
namespace fs = std::filesystem;

namespace {

// /proc files are small; these bounds only matter for a machine with a huge table.
constexpr std::size_t kSocketTableLimit = 16 * 1024 * 1024;
// Command lines read for the profile check are cut off at 64 KiB.
constexpr std::size_t kCommandLineLimit = 64 * 1024;
// The st column of a listening socket, in the hex form the kernel prints.
constexpr char kListenState[] = "0A";

// Reads up to `limit` bytes in small steps, so that memory follows the file's size.
std::string read_bounded(const fs::path& path, std::size_t limit) {
  // A file that cannot be opened yields an empty string, which then lists no sockets.
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char chunk[16 * 1024];
  while (in && text.size() < limit) {
    // Each read asks for at most the bytes still allowed, so the text never grows past `limit`.
    in.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, limit - text.size())));
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

template <class Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be consumed: "1F90" in base 16 gives 8080, while "" or "80x" give nullopt,
  // and so does a value too large for Number.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An address as /proc/net/tcp{,6} prints it: each 32-bit word as the machine holds it
// in memory, in upper-case hex.
std::string as_printed(const unsigned char* bytes, std::size_t size) {
  std::string text;
  // Only whole 4-byte words are printed: 4 bytes give 8 hex digits, 16 bytes give 32.
  for (std::size_t at = 0; at + 4 <= size; at += 4) {
    std::uint32_t word = 0;
    // memcpy reads the word in host byte order, matching the kernel's output. On little-endian the
    // bytes 7F 00 00 01 read as 0x0100007F and print as "0100007F".
    std::memcpy(&word, bytes + at, 4);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(word));
    text += hex;
  }
  return text;
}

// Where a connection to 127.0.0.1 lands, best first: the kernel takes the most specific
// listener, so only listeners of the best class present can receive it. Anything else
// (another loopback address, ::1, an IPv6 socket beside a specific IPv4 one) cannot.
std::optional<int> loopback_rank(std::string_view address) {
  // Built once on first use; the array index is the rank.
  static const std::string kRanked[] = {
      as_printed(std::array<unsigned char, 4>{127, 0, 0, 1}.data(), 4),                                  // 127.0.0.1
      as_printed(std::array<unsigned char, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}.data(), 16),  // ::ffff:127.0.0.1
      as_printed(std::array<unsigned char, 4>{}.data(), 4),                                              // 0.0.0.0
      as_printed(std::array<unsigned char, 16>{}.data(), 16),                                            // ::
  };
  for (int rank = 0; rank < static_cast<int>(std::size(kRanked)); ++rank) {
    const auto& known = kRanked[rank];
    // Only the input is upper-cased, because the known strings are already upper case from %08X.
    if (address.size() == known.size() &&
        std::equal(address.begin(), address.end(), known.begin(),
                   [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
      return rank;
    }
  }
  return std::nullopt;
}

// Splits on runs of spaces and tabs, so the padded leading column and double spaces give no empty
// fields; an empty line gives no fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(line.find_first_of(" \t", start), line.size());
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

// Only all-digit names under /proc are processes; entries such as "self" or "net" are skipped.
bool is_process_id(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<ListeningSocket> loopback_listeners(std::string_view proc_net_tcp, std::uint16_t port) {
  std::vector<ListeningSocket> found;
  std::size_t at = 0;
  while (at < proc_net_tcp.size()) {
    // A last line with no newline ends at the text's size, and at = end + 1 then ends the loop.
    const auto end = std::min(proc_net_tcp.find('\n', at), proc_net_tcp.size());
    const auto fields = fields_of(proc_net_tcp.substr(at, end - at));
    at = end + 1;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    if (fields.size() < 10 || fields[3] != kListenState) continue;
    // The last colon splits address from port, since the address itself is plain hex.
    const auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto local_port = parse_number<std::uint16_t>(fields[1].substr(colon + 1), 16);
    const auto uid = parse_number<uid_t>(fields[7], 10);
    const auto inode = parse_number<std::uint64_t>(fields[9], 10);
    if (!local_port || *local_port != port || !uid || !inode) continue;
    if (auto rank = loopback_rank(fields[1].substr(0, colon))) found.push_back({*inode, *uid, *rank});
  }
  return found;
}

std::vector<ListeningSocket> reached_listeners(std::vector<ListeningSocket> listeners) {
  if (listeners.empty()) return listeners;
  const int best = std::min_element(listeners.begin(), listeners.end(), [](const auto& a, const auto& b) {
                     return a.rank < b.rank;
                   })->rank;
  std::erase_if(listeners, [best](const auto& socket) { return socket.rank != best; });
  return listeners;
}

std::optional<ListeningSocket> server_side_of(std::string_view proc_net_tcp, std::uint16_t port,
                                              std::uint16_t client_port) {
  std::size_t at = 0;
  while (at < proc_net_tcp.size()) {
    const auto end = std::min(proc_net_tcp.find('\n', at), proc_net_tcp.size());
    const auto fields = fields_of(proc_net_tcp.substr(at, end - at));
    at = end + 1;
    // Listening entries are skipped; only connection entries have a client port to match.
    if (fields.size() < 10 || fields[3] == kListenState) continue;
    const auto local_colon = fields[1].rfind(':');
    const auto remote_colon = fields[2].rfind(':');
    if (local_colon == std::string_view::npos || remote_colon == std::string_view::npos) continue;
    const auto local_port = parse_number<std::uint16_t>(fields[1].substr(local_colon + 1), 16);
    const auto remote_port = parse_number<std::uint16_t>(fields[2].substr(remote_colon + 1), 16);
    // The server's side has the server port locally and the client port remotely. An unparsed port
    // is nullopt, which compares unequal, so that line is skipped.
    if (local_port != port || remote_port != client_port) continue;
    // Both ends on 127.0.0.1 (as IPv4, or mapped into IPv6).
    const auto local_rank = loopback_rank(fields[1].substr(0, local_colon));
    const auto remote_rank = loopback_rank(fields[2].substr(0, remote_colon));
    if (!local_rank || *local_rank > 1 || !remote_rank || *remote_rank > 1) continue;
    const auto uid = parse_number<uid_t>(fields[7], 10);
    const auto inode = parse_number<std::uint64_t>(fields[9], 10);
    if (!uid || !inode) continue;
    return ListeningSocket{*inode, *uid, *local_rank};
  }
  return std::nullopt;
}

bool command_line_has_argument(std::string_view command_line, std::string_view argument) {
  // The browser retitles its processes: its arguments may come back joined by spaces
  // in one string, so a space separates arguments as well as a NUL.
  const auto separator = [](char c) { return c == '\0' || c == ' '; };
  // Every occurrence is tried. With argument "--user-data-dir=/p", the text "--user-data-dir=/p2"
  // fails because '2' is not a separator, so the next occurrence is checked.
  for (auto at = command_line.find(argument); at != std::string_view::npos;
       at = command_line.find(argument, at + 1)) {
    const auto end = at + argument.size();
    if ((at == 0 || separator(command_line[at - 1])) && (end == command_line.size() || separator(command_line[end]))) {
      return true;
    }
  }
  return false;
}

namespace {

bool process_holds(const fs::path& proc_root, pid_t pid, const std::vector<std::uint64_t>& inodes) {
  // A set, so duplicate inodes collapse; each socket link found is erased, and the process holds
  // them all once the set is empty.
  std::set<std::uint64_t> wanted(inodes.begin(), inodes.end());
  std::error_code error;
  // An unreadable fd folder, from another user's process or one that has exited, ends the loop and
  // gives false.
  for (fs::directory_iterator fd(proc_root / std::to_string(pid) / "fd", error), end; !error && fd != end;
       fd.increment(error)) {
    std::error_code link_error;
    // A socket link reads like "socket:[12345]"; other links and unreadable ones are skipped.
    const auto target = fs::read_symlink(fd->path(), link_error).string();
    constexpr std::string_view kSocket = "socket:[";
    if (link_error || !target.starts_with(kSocket) || !target.ends_with(']')) continue;
    const auto inode = std::string_view(target).substr(kSocket.size(), target.size() - kSocket.size() - 1);
    if (auto number = parse_number<std::uint64_t>(inode, 10)) wanted.erase(*number);
    if (wanted.empty()) return true;
  }
  return false;
}

// The inodes of the listeners on `port`; false when one belongs to another user.
bool own_listeners(const fs::path& proc_root, std::uint16_t port, uid_t uid, std::vector<std::uint64_t>& inodes) {
  std::vector<ListeningSocket> all;
  // Both tables are read together because ranks span IPv4 and IPv6, and the best class must be
  // chosen across both.
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    for (const auto& socket : loopback_listeners(read_bounded(proc_root / table, kSocketTableLimit), port)) {
      all.push_back(socket);
    }
  }
  for (const auto& socket : reached_listeners(std::move(all))) {
    // One reached listener of another uid settles the answer, even when ours are also listening.
    if (socket.uid != uid) return false;
    inodes.push_back(socket.inode);
  }
  return true;
}

}  // namespace

bool listeners_held_by(std::uint16_t port, pid_t pid, const fs::path& proc_root, uid_t uid) {
  std::vector<std::uint64_t> inodes;
  if (!own_listeners(proc_root, port, uid, inodes)) return false;
  // An empty inode list means nothing listens, which counts as held.
  return inodes.empty() || process_holds(proc_root, pid, inodes);
}

bool connection_held_by(std::uint16_t port, std::uint16_t client_port, pid_t pid, const fs::path& proc_root,
                        uid_t uid) {
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    // The first table that lists the connection decides; the other is not consulted.
    const auto server = server_side_of(read_bounded(proc_root / table, kSocketTableLimit), port, client_port);
    if (!server) continue;
    if (server->uid != uid) return false;
    // Inode 0: still waiting in the queue of a listener of this user to be accepted.
    return server->inode == 0 || process_holds(proc_root, pid, {server->inode});
  }
  // Found in neither table: the answer is false.
  return false;
}

// The profile argument is built once; is_window_process looks for it as a whole argument in each
// command line.
DebugPortOwner::DebugPortOwner(fs::path profile_dir, fs::path proc_root, uid_t uid)
    : profile_argument_("--user-data-dir=" + profile_dir.string()), proc_root_(std::move(proc_root)), uid_(uid) {}

bool DebugPortOwner::is_window_process(pid_t pid) const {
  const auto folder = proc_root_ / std::to_string(pid);
  struct stat info {};
  // A process that has exited or whose /proc folder belongs to another uid is rejected before its
  // command line is read.
  if (::stat(folder.c_str(), &info) != 0 || info.st_uid != uid_) return false;
  return command_line_has_argument(read_bounded(folder / "cmdline", kCommandLineLimit), profile_argument_);
}

bool DebugPortOwner::process_holds(pid_t pid, const std::vector<std::uint64_t>& inodes) const {
  return platform::process_holds(proc_root_, pid, inodes);
}

std::optional<pid_t> DebugPortOwner::find_holder(const std::vector<std::uint64_t>& inodes) const {
  std::error_code error;
  // Walks every process in /proc; returns the first window process that holds all the inodes.
  for (fs::directory_iterator entry(proc_root_, error), end; !error && entry != end; entry.increment(error)) {
    const auto name = entry->path().filename().string();
    if (!is_process_id(name)) continue;
    const auto pid = parse_number<pid_t>(name, 10);
    if (pid && is_window_process(*pid) && process_holds(*pid, inodes)) return pid;
  }
  return std::nullopt;
}

PortHolder DebugPortOwner::holder(std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  // Socket tables are read before the lock is taken, so only the cache is guarded.
  if (!own_listeners(proc_root_, port, uid_, inodes)) return PortHolder::Other;  // another user's listener
  if (inodes.empty()) return PortHolder::Nobody;

  std::lock_guard lock(cache_mutex_);
  // The cached process is fully rechecked because it may have exited, its pid may have been
  // reused, or the window may hold new sockets.
  if (last_holder_ && is_window_process(*last_holder_) && process_holds(*last_holder_, inodes)) {
    return PortHolder::Ours;
  }
  // Overwritten even with nullopt, so a holder that is gone is not checked again on the next call.
  last_holder_ = find_holder(inodes);
  return last_holder_ ? PortHolder::Ours : PortHolder::Other;
}

PortHolderLookup debug_port_holder_lookup(const fs::path& profile_dir) {
  // Shared so that every copy of the returned function uses one owner and its cache, and the
  // lambda keeps it alive.
  auto owner = std::make_shared<DebugPortOwner>(profile_dir);
  return [owner](std::uint16_t port) { return owner->holder(port); };
}

}  // namespace nw::platform
