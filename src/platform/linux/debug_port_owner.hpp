#pragma once
// Who holds a loopback port. Whether the program listening on ChatGPT's debug port is
// ChatGPT's window: the
// listening sockets come from /proc/net/tcp and tcp6, their holder from the socket
// links under /proc/<pid>/fd of the window's processes (our user, a command line that
// names our profile). Another user's process never passes: its socket belongs to
// another uid and its descriptors cannot be read.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/debug_port_holder.hpp"

namespace nw::platform {

// A listening TCP socket as /proc/net/tcp{,6} shows it.
struct ListeningSocket {
  std::uint64_t inode = 0;
  uid_t uid = 0;
  // How specific its address is for a connection to 127.0.0.1, most specific first:
  // 0 127.0.0.1, 1 ::ffff:127.0.0.1, 2 0.0.0.0, 3 ::.
  int rank = 0;
};

// The listening sockets on `port` whose address a connection to 127.0.0.1:`port` could
// match (see `rank`). Lines that do not parse are skipped.
std::vector<ListeningSocket> loopback_listeners(std::string_view proc_net_tcp, std::uint16_t port);

// Of those (from both tables), the ones the kernel hands such a connection: the most
// specific class present. Another user's IPv6 socket beside our 127.0.0.1 one is not.
std::vector<ListeningSocket> reached_listeners(std::vector<ListeningSocket> listeners);

// Whether a command line (NUL-separated, or retitled with spaces) holds `argument` whole.
bool command_line_has_argument(std::string_view command_line, std::string_view argument);

// Whether every listener that a connection to 127.0.0.1:`port` could reach is a socket
// of process `pid` of user `uid`; true when nothing listens.
bool listeners_held_by(std::uint16_t port, pid_t pid, const std::filesystem::path& proc_root = "/proc",
                       uid_t uid = ::getuid());

// Whether the socket at the far end of our connection from 127.0.0.1:`client_port` to
// 127.0.0.1:`port` belongs to user `uid` and, once accepted, to process `pid`. False
// when the connection cannot be found: the check fails closed.
bool connection_held_by(std::uint16_t port, std::uint16_t client_port, pid_t pid,
                        const std::filesystem::path& proc_root = "/proc", uid_t uid = ::getuid());

// The server side of that connection as /proc/net/tcp{,6} shows it, if listed there.
std::optional<ListeningSocket> server_side_of(std::string_view proc_net_tcp, std::uint16_t port,
                                              std::uint16_t client_port);

class DebugPortOwner {
 public:
  DebugPortOwner(std::filesystem::path profile_dir, std::filesystem::path proc_root = "/proc",
                 uid_t uid = ::getuid());

  // Thread-safe. Remembers the window's process that last held the port, so the
  // steady state reads that one process rather than the whole table.
  PortHolder holder(std::uint16_t port);

 private:
  bool process_holds(pid_t pid, const std::vector<std::uint64_t>& inodes) const;
  bool is_window_process(pid_t pid) const;
  std::optional<pid_t> find_holder(const std::vector<std::uint64_t>& inodes) const;

  std::string profile_argument_;
  std::filesystem::path proc_root_;
  uid_t uid_;
  std::mutex cache_mutex_;
  std::optional<pid_t> last_holder_;
};

// The lookup for the window of `profile_dir`, for the probes and the health loop.
PortHolderLookup debug_port_holder_lookup(const std::filesystem::path& profile_dir);

}  // namespace nw::platform
