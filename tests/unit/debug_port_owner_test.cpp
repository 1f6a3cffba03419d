// Who holds the debug port, read from a process table laid out as /proc lays it out:
// the socket tables, and per process its command line and descriptor links.
#include "platform/linux/debug_port_owner.hpp"

#include <cctype>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "temp_dir.hpp"

namespace nw::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kPort = 9222;  // 0x2406

// A /proc/net/tcp line: slot, local address, remote, state, queues, timers, uid, timeout, inode.
std::string tcp_line(const std::string& local, const char* state, uid_t uid, std::uint64_t inode) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(LoopbackListeners, OnlyListeningSocketsAConnectionTo127001CanReach) {
  const uid_t me = 1000;
  const std::string table = std::string(kHeader) + tcp_line("0100007F:2406", "0A", me, 11) +  // 127.0.0.1
                            tcp_line("00000000:2406", "0A", 0, 12) +                       // any address
                            tcp_line("0100007F:2407", "0A", me, 13) +                      // another port
                            tcp_line("0100007F:2406", "01", me, 14) +                      // a connection
                            tcp_line("0101A8C0:2406", "0A", me, 15) +                      // 192.168.1.1
                            "garbage line\n" + tcp_line("0100007F:ZZZZ", "0A", me, 16);
  const auto found = loopback_listeners(table, kPort);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].inode, 11u);
  EXPECT_EQ(found[0].uid, me);
  EXPECT_EQ(found[1].inode, 12u);
  EXPECT_EQ(found[1].uid, 0u);

  const std::string v6 = std::string(kHeader) +
                         tcp_line("00000000000000000000000000000000:2406", "0A", me, 21) +  // ::
                         tcp_line("0000000000000000FFFF00000100007F:2406", "0A", me, 22) +  // ::ffff:127.0.0.1
                         tcp_line("00000000000000000000000001000000:2406", "0A", me, 23);   // ::1
  const auto found6 = loopback_listeners(v6, kPort);
  ASSERT_EQ(found6.size(), 2u);
  EXPECT_EQ(found6[0].inode, 21u);
  EXPECT_EQ(found6[1].inode, 22u);
}

TEST(CommandLineArgument, MatchesOneWholeArgumentOnly) {
  using namespace std::string_literals;
  const auto line = "chromium\0--user-data-dir=/home/a/profile\0--app=https://chatgpt.com/\0"s;
  EXPECT_TRUE(command_line_has_argument(line, "--user-data-dir=/home/a/profile"));
  EXPECT_FALSE(command_line_has_argument(line, "--user-data-dir=/home/a/prof"));
  EXPECT_FALSE(command_line_has_argument("chromium\0--user-data-dir=/home/a/profile-2\0"s,
                                         "--user-data-dir=/home/a/profile"));
  // The browser's retitled processes: every argument in one, joined by spaces.
  EXPECT_TRUE(command_line_has_argument("/usr/lib/chromium/chromium --app=x --user-data-dir=/home/a/profile --no-sandbox"s,
                                        "--user-data-dir=/home/a/profile"));
  EXPECT_FALSE(command_line_has_argument("/usr/lib/chromium/chromium --user-data-dir=/home/a/profile-2 --x"s,
                                         "--user-data-dir=/home/a/profile"));
  EXPECT_FALSE(command_line_has_argument("chromium\0--user-data-dir=/home/a/profile/sub\0"s,
                                         "--user-data-dir=/home/a/profile"));
}

// A process table in a folder: processes with a command line and socket descriptors.
class FakeProc {
 public:
  FakeProc() { fs::create_directories(root() / "net"); }
  const fs::path& root() const { return dir_.path(); }

  void listeners(const std::string& tcp, const std::string& tcp6 = "") {
    std::ofstream(root() / "net" / "tcp") << kHeader << tcp;
    std::ofstream(root() / "net" / "tcp6") << kHeader << tcp6;
  }
  void process(int pid, const std::vector<std::string>& args, const std::vector<std::uint64_t>& sockets) {
    const auto folder = root() / std::to_string(pid);
    fs::remove_all(folder);
    fs::create_directories(folder / "fd");
    std::ofstream cmdline(folder / "cmdline", std::ios::binary);
    for (const auto& arg : args) cmdline << arg << '\0';
    int fd = 3;
    for (auto inode : sockets) fs::create_symlink("socket:[" + std::to_string(inode) + "]", folder / "fd" / std::to_string(fd++));
    fs::create_symlink("/dev/null", folder / "fd" / std::to_string(fd));
  }
  void exits(int pid) { fs::remove_all(root() / std::to_string(pid)); }

 private:
  test::TempDir dir_;
};

class DebugPortOwnerTest : public ::testing::Test {
 protected:
  const fs::path profile_ = "/home/user/.local/share/nimbusward-desktop/chatgpt-profile";
  const uid_t me_ = ::getuid();
  FakeProc proc_;
  DebugPortOwner owner_{profile_, proc_.root(), me_};

  std::vector<std::string> window(const fs::path& profile) const {
    return {"/usr/lib/chromium/chromium", "--app=https://chatgpt.com/", "--user-data-dir=" + profile.string(),
            "--remote-debugging-port=9222"};
  }
};

TEST_F(DebugPortOwnerTest, NothingListeningIsNobody) {
  proc_.listeners(tcp_line("0100007F:0050", "0A", me_, 5));
  proc_.process(100, window(profile_), {5});
  EXPECT_EQ(owner_.holder(kPort), PortHolder::Nobody);
}

TEST_F(DebugPortOwnerTest, OurWindowHoldingThePortIsOurs) {
  proc_.listeners(tcp_line("0100007F:2406", "0A", me_, 77));
  proc_.process(100, {"/usr/lib/chromium/chromium", "--type=renderer"}, {76});
  proc_.process(101, window(profile_), {70, 77});
  EXPECT_EQ(owner_.holder(kPort), PortHolder::Ours);
}

TEST_F(DebugPortOwnerTest, ARetitledBrowserProcessIsRecognised) {
  proc_.listeners(tcp_line("0100007F:2406", "0A", me_, 77));
  std::string joined;
  for (const auto& arg : window(profile_)) joined += (joined.empty() ? "" : " ") + arg;
  proc_.process(101, {joined}, {77});
  EXPECT_EQ(owner_.holder(kPort), PortHolder::Ours);
}

TEST_F(DebugPortOwnerTest, TheUsersOwnBrowserIsAnotherProgram) {
  proc_.listeners(tcp_line("0100007F:2406", "0A", me_, 77));
  proc_.process(101, window(profile_), {70});  // our window, without the port
  proc_.process(200, window("/home/user/.config/chromium"), {77});
  EXPECT_EQ(owner_.holder(kPort), PortHolder::Other);
}

TEST_F(DebugPortOwnerTest, AProfileThatMerelyBeginsLikeOursIsAnotherProgram) {
  proc_.listeners(tcp_line("0100007F:2406", "0A", me_, 77));
  proc_.process(200, window(profile_.string() + "-2"), {77});
  EXPECT_EQ(owner_.holder(kPort), PortHolder::Other);
}

TEST_F(DebugPortOwnerTest, AnotherUsersListenerIsNeverOursWhateverItsCommandLine) {
  proc_.listeners(tcp_line("0100007F:2406", "0A", me_ + 1, 77));
  proc_.process(300, window(profile_), {77});
  EXPECT_EQ(owner_.holder(kPort), PortHolder::Other);
}

// Only the listeners a connection to 127.0.0.1 reaches count: the kernel hands it to
// the most specific class of address present.
struct BesideCase {
  const char* name;
  std::string ours_at, other_at;
  uid_t other_uid_offset;
  PortHolder expected;
};
void PrintTo(const BesideCase& c, std::ostream* os) { *os << c.name; }

class ListenerBesideOurs : public DebugPortOwnerTest, public ::testing::WithParamInterface<BesideCase> {};

TEST_P(ListenerBesideOurs, CountsOnlyWhereAConnectionLands) {
  const auto& c = GetParam();
  const auto line = [&](const std::string& at, uid_t uid, std::uint64_t inode) {
    return tcp_line(at + ":2406", "0A", uid, inode);
  };
  const bool other_v6 = c.other_at.size() == 32;
  const bool ours_v6 = c.ours_at.size() == 32;
  std::string v4, v6;
  (ours_v6 ? v6 : v4) += line(c.ours_at, me_, 77);
  (other_v6 ? v6 : v4) += line(c.other_at, me_ + c.other_uid_offset, 78);
  proc_.listeners(v4, v6);
  proc_.process(101, window(profile_), {77});
  proc_.process(200, {"/usr/bin/python3", "-m", "http.server", "9222"}, {78});
  EXPECT_EQ(owner_.holder(kPort), c.expected);
}

constexpr const char* kAnyV6 = "00000000000000000000000000000000";
INSTANTIATE_TEST_SUITE_P(
    Listeners, ListenerBesideOurs,
    ::testing::Values(
        // Another user's IPv6-only socket on :: never receives our connections.
        BesideCase{"another user's :: beside our 127.0.0.1", "0100007F", kAnyV6, 1, PortHolder::Ours},
        BesideCase{"another user's 0.0.0.0 beside our 127.0.0.1", "0100007F", "00000000", 1, PortHolder::Ours},
        // 1.0.0.127 as this machine prints it: not loopback at all.
        BesideCase{"another user's 1.0.0.127", "0100007F", "7F000001", 1, PortHolder::Ours},
        // A second program of ours sharing 127.0.0.1 (SO_REUSEPORT) may get connections.
        BesideCase{"another program on 127.0.0.1 too", "0100007F", "0100007F", 0, PortHolder::Other},
        // Ours only on the wildcard: the specific 127.0.0.1 socket wins.
        BesideCase{"another user's 127.0.0.1 beside our 0.0.0.0", "00000000", "0100007F", 1, PortHolder::Other},
        BesideCase{"another user's ::ffff:127.0.0.1 beside our ::", kAnyV6, "0000000000000000FFFF00000100007F", 1,
                   PortHolder::Other}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(DebugPortOwnerTest, ThePortChangingHandsIsSeenDespiteTheRememberedHolder) {
  proc_.listeners(tcp_line("0100007F:2406", "0A", me_, 77));
  proc_.process(101, window(profile_), {77});
  ASSERT_EQ(owner_.holder(kPort), PortHolder::Ours);

  // Our window exits and the user's browser takes the port, under a reused process id.
  proc_.exits(101);
  proc_.listeners(tcp_line("0100007F:2406", "0A", me_, 90));
  proc_.process(101, window("/home/user/.config/chromium"), {90});
  EXPECT_EQ(owner_.holder(kPort), PortHolder::Other);

  // And our window is back, as a new process.
  proc_.exits(101);
  proc_.listeners(tcp_line("0100007F:2406", "0A", me_, 91));
  proc_.process(150, window(profile_), {91});
  EXPECT_EQ(owner_.holder(kPort), PortHolder::Ours);
}

TEST_F(DebugPortOwnerTest, TheSidecarsPortIsBelievedOnlyFromOurChild) {
  EXPECT_TRUE(listeners_held_by(8787, 300, proc_.root(), me_));  // nothing listens: a refusal stays a refusal
  proc_.listeners(tcp_line("0100007F:2253", "0A", me_, 55));
  proc_.process(300, {"/usr/bin/node", "/opt/nimbusward/sidecar/server.mjs"}, {55});
  proc_.process(400, {"/usr/bin/node", "/home/user/other/server.mjs"}, {});
  EXPECT_TRUE(listeners_held_by(8787, 300, proc_.root(), me_));
  EXPECT_FALSE(listeners_held_by(8787, 400, proc_.root(), me_));
  EXPECT_FALSE(listeners_held_by(8787, 0, proc_.root(), me_));  // no child of ours at all
  proc_.listeners(tcp_line("0100007F:2253", "0A", me_ + 1, 55));
  EXPECT_FALSE(listeners_held_by(8787, 300, proc_.root(), me_));  // another user's socket
}

// The far end of our own connection, checked after connecting and before the token is
// written: a listener that came and went between the checks, or that already accepted
// us, is caught by its socket's owner.
TEST_F(DebugPortOwnerTest, OurConnectionIsBelievedOnlyWhenOurChildHoldsItsFarEnd) {
  const auto established = [&](uid_t uid, std::uint64_t inode) {
    // Server side: local 127.0.0.1:8787, remote 127.0.0.1:40000 (0x9C40), established.
    return tcp_line("0100007F:2253", "0A", me_, 55) +
           "   1: 0100007F:2253 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
           "        0 " + std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n" +
           // Our own, client side of it: local 127.0.0.1:40000.
           "   2: 0100007F:9C40 0100007F:2253 01 00000000:00000000 00:00000000 00000000 " + std::to_string(me_) +
           "        0 99 1 0000000000000000 20 4 30 10 -1\n";
  };
  proc_.process(300, {"/usr/bin/node", "/opt/nimbusward/sidecar/server.mjs"}, {55, 56});
  proc_.process(400, {"/usr/bin/python3", "squat.py"}, {57});

  proc_.listeners(established(me_, 56));
  EXPECT_TRUE(connection_held_by(8787, 40000, 300, proc_.root(), me_));
  EXPECT_FALSE(connection_held_by(8787, 40001, 300, proc_.root(), me_));  // not our connection: fail closed
  // Accepted by a program that is not our child.
  proc_.listeners(established(me_, 57));
  EXPECT_FALSE(connection_held_by(8787, 40000, 300, proc_.root(), me_));
  // Accepted by another user's program, whatever our child holds.
  proc_.listeners(established(me_ + 1, 56));
  EXPECT_FALSE(connection_held_by(8787, 40000, 300, proc_.root(), me_));
  // Still queued at a listener of ours, not yet accepted.
  proc_.listeners(established(me_, 0));
  EXPECT_TRUE(connection_held_by(8787, 40000, 300, proc_.root(), me_));
  proc_.listeners(established(me_ + 1, 0));
  EXPECT_FALSE(connection_held_by(8787, 40000, 300, proc_.root(), me_));
}

}  // namespace
}  // namespace nw::platform
