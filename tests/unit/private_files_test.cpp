// Our folders and files against another user on the same machine: no temporary
// directory as home, folders 0700, and no symbolic link at one of our paths followed.

#include "base/private_files.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/paths.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/chat_window.hpp"
#include "staged_application.hpp"
#include "temp_dir.hpp"

namespace nw::files {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The user id that the root-only tests hand files and folders to, so that they belong to another
// user.
constexpr uid_t kNobody = 65534;

using test::read_file;
using test::write_file;

// lstat reports a link's own metadata without following it; the mask 07777 keeps the permission
// bits together with setuid, setgid and sticky.
unsigned mode_of(const fs::path& path) {
  struct stat metadata {};
  ::lstat(path.c_str(), &metadata);
  return metadata.st_mode & 07777;
}

// Answers only the names present in the map, so tests never read or change the real HOME.
env::GetEnv env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// One home_dir case: HOME's value if set, the home from the account entry if any, and the expected
// result.
struct HomeCase {
  const char* name;
  std::optional<std::string> home;
  std::optional<fs::path> account;
  fs::path expected;
};
void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class HomeDirTest : public ::testing::TestWithParam<HomeCase> {};

TEST_P(HomeDirTest, HomeOrTheAccountsNeverTheTemporaryDirectory) {
  const auto& c = GetParam();
  std::map<std::string, std::string> values;
  if (c.home) values["HOME"] = *c.home;
  // The cases fix the order: an absolute HOME wins, a relative HOME is ignored in favour of the
  // account's home, and with neither the result is "/nonexistent", never the temporary directory.
  EXPECT_EQ(home_dir(env_of(values), [&] { return c.account; }), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HomeDirTest,
    ::testing::Values(HomeCase{"home_set", "/home/u", fs::path("/home/a"), "/home/u"},
                      HomeCase{"home_unset", std::nullopt, fs::path("/home/a"), "/home/a"},
                      HomeCase{"home_relative", "tmp", fs::path("/home/a"), "/home/a"},
                      HomeCase{"no_account_entry", std::nullopt, std::nullopt, "/nonexistent"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without HOME, every folder of ours is under the account's home, none under /tmp.
TEST(HomeDir, OurFoldersWithoutHomeFollowTheAccount) {
  // Uses the real account entry of the user running the test; if that entry is missing, the test
  // fails instead of skipping.
  const auto account = account_home();
  ASSERT_TRUE(account.has_value()) << "this user has no account entry";
  const auto no_home = env_of({});
  const auto temporary = fs::temp_directory_path();
  const std::vector<fs::path> folders = {app::settings_dir(no_home), platform::chat_window_config(no_home).profile_dir,
                                         platform::autostart_entry_path(no_home)};
  for (const auto& folder : folders) {
    // The trailing "/" requires a path inside the home, not a sibling sharing its prefix, such as
    // "/home/a2" for "/home/a".
    EXPECT_TRUE(folder.string().starts_with(account->string() + "/")) << folder;
    EXPECT_FALSE(folder.string().starts_with(temporary.string())) << folder;
  }
}

class PrivateDirTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(PrivateDirTest, CreatedOwnerOnlyWhateverTheUmask) {
  // With umask 0, a plain mkdir would create 0777 folders; the umask is restored at once so later
  // tests see the usual one. Both the missing parent "a" and "b" must end up 0700.
  const mode_t previous = ::umask(0);
  auto made = ensure_private_dir(dir_ / "a" / "b");
  ::umask(previous);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
}

TEST_F(PrivateDirTest, LooserFoldersAreTightenedStricterOnesKept) {
  // The expected mode is mode & 0700: 0755 and 0777 become 0700, 0710 becomes 0700, and 0500 stays
  // 0500, because stricter owner bits are kept, never widened.
  for (unsigned mode : {0755u, 0777u, 0710u, 0500u, 0700u}) {
    const auto folder = dir_ / std::to_string(mode);
    fs::create_directory(folder);
    ::chmod(folder.c_str(), mode);
    ASSERT_TRUE(ensure_private_dir(folder)) << mode;
    EXPECT_EQ(mode_of(folder), mode & 0700u) << std::oct << mode;
    ::chmod(folder.c_str(), 0700);
  }
}

// A configuration folder on a read-only mount stays readable: its settings are the
// user's, even though its mode cannot be tightened there. Checked in a child with a
// mount namespace of its own, so the mount is nobody else's.
TEST_F(PrivateDirTest, OurFolderOnAReadOnlyMountIsAcceptedAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  const auto folder = dir_ / "read-only";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  // The fork confines unshare and the mounts to the child; the parent reads only its exit status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Private propagation on / keeps the bind mount out of the parent's namespace, and the folder
    // is bound onto itself and then remounted read-only. Any setup failure exits 77, which the
    // parent turns into a skip, and _exit keeps the child from running the parent's exit handlers.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::_exit(77);
    }
    ::_exit(ensure_private_dir(folder) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the read-only folder was refused";
  // The parent still sees 0755, so the child accepted the folder without changing it.
  EXPECT_EQ(mode_of(folder), 0755u);
}

TEST_F(PrivateDirTest, ALinkOrAFileIsRefusedAndLeftAlone) {
  const auto target = dir_ / "elsewhere";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  fs::create_directory_symlink(target, dir_ / "link");
  write_file(dir_ / "file", "x");

  // The link must be refused, not followed; the target keeping 0755 shows that no chmod went
  // through the link to it.
  auto link = ensure_private_dir(dir_ / "link");
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().find("link is a symbolic link"), std::string::npos) << link.error();
  EXPECT_EQ(mode_of(target), 0755u);

  // A regular file at the path is reported as "is not a folder" and left in place.
  auto file = ensure_private_dir(dir_ / "file");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find("is not a folder"), std::string::npos) << file.error();
}

TEST_F(PrivateDirTest, AnotherUsersFolderIsRefusedUnchanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const auto planted = dir_ / "planted";
  fs::create_directory(planted);
  ::chmod(planted.c_str(), 0777);
  // Owned by another user and open to all, the folder must be refused, and its 0777 mode must stay
  // untouched rather than be tightened.
  ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
  auto result = ensure_private_dir(planted);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("belongs to another user"), std::string::npos) << result.error();
  EXPECT_EQ(mode_of(planted), 0777u);
}

TEST_F(PrivateDirTest, NewFilesNeverGoThroughALinkAndGetTheirModeExactly) {
  const auto victim = dir_ / "victim";
  write_file(victim, "precious");
  ::chmod(victim.c_str(), 0644);
  const auto temporary = dir_ / "file.tmp";
  fs::create_symlink(victim, temporary);

  const mode_t previous = ::umask(0077);
  // Umask 0077 would turn 0644 into 0600, so the exact 0644 shows the mode is set explicitly; the
  // link at the new name is replaced by a regular file, and the victim keeps its content and mode.
  auto created = create_new_file(temporary, 0644);
  ::umask(previous);
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(write_all(created.value(), "new"));
  ::close(created.value());

  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_FALSE(files::is_symlink(temporary));
  EXPECT_EQ(read_file(temporary), "new");
  EXPECT_EQ(mode_of(temporary), 0644u);
}

TEST_F(PrivateDirTest, ModesAndReadsRefuseLinksAndOddFiles) {
  const auto victim = dir_ / "victim";
  write_file(victim, "precious");
  ::chmod(victim.c_str(), 0644);
  fs::create_symlink(victim, dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  write_file(dir_ / "big", std::string(2000, 'x'));

  // set_own_file_mode fails on a link instead of changing the mode of its target.
  EXPECT_FALSE(set_own_file_mode(dir_ / "link", 0600));
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_FALSE(set_own_file_mode(dir_ / "fifo", 0600));  // returns instead of waiting for a writer
  EXPECT_FALSE(open_own_file_for_writing(dir_ / "link", 0600));
  EXPECT_EQ(read_file(victim), "precious");

  // The size cap is inclusive: the 2000-byte file fails at 1000 and succeeds at 2000. A missing
  // file is a success holding no value, which is distinct from an error.
  auto through_link = read_own_file(dir_ / "link", 1000);
  ASSERT_FALSE(through_link);
  EXPECT_NE(through_link.error().find("symbolic link"), std::string::npos);
  EXPECT_FALSE(read_own_file(dir_ / "fifo", 1000));
  EXPECT_FALSE(read_own_file(dir_ / "big", 1000));
  auto fits = read_own_file(dir_ / "big", 2000);
  ASSERT_TRUE(fits && fits.value());
  EXPECT_EQ(fits.value()->size(), 2000u);
  auto missing = read_own_file(dir_ / "absent", 1000);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.value().has_value());
}

// Another user's file, or our file in their folder, may say anything: not read.
TEST_F(PrivateDirTest, ReadsRefuseAnotherUsersFileOrFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const auto theirs = dir_ / "theirs";
  write_file(theirs, "planted");
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  const auto folder = dir_ / "their-folder";
  fs::create_directory(folder);
  write_file(folder / "ours", "ours");
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);

  const struct {
    fs::path path;
    fs::path refused;
  } cases[] = {{theirs, theirs}, {folder / "ours", folder}, {folder / "absent", folder}};
  for (const auto& c : cases) {
    auto read = read_own_file(c.path, 1000);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error(), c.refused.string() + " belongs to another user");
  }
  // A missing parent folder is not an error; the file simply reads as absent.
  auto missing_folder = read_own_file(dir_ / "absent" / "file", 1000);
  ASSERT_TRUE(missing_folder) << missing_folder.error();
  EXPECT_FALSE(missing_folder.value().has_value());
}

TEST_F(PrivateDirTest, ChatGptsProfileAndItsFolderAreOwnerOnly) {
  const auto profile = dir_ / "data" / "nimbusward-desktop" / "chatgpt-profile";
  fs::create_directories(profile.parent_path());
  ::chmod(profile.parent_path().c_str(), 0755);
  // Both the existing 0755 parent and the new profile folder are tightened to 0700.
  ASSERT_TRUE(platform::prepare_profile_dir(profile));
  EXPECT_EQ(mode_of(profile.parent_path()), 0700u);
  EXPECT_EQ(mode_of(profile), 0700u);

  // Someone else's profile behind a link is not used.
  fs::remove(profile);
  const auto theirs = dir_ / "theirs";
  fs::create_directory(theirs);
  // A folder link at the profile path is refused rather than used.
  fs::create_directory_symlink(theirs, profile);
  EXPECT_FALSE(platform::prepare_profile_dir(profile));
}

TEST_F(PrivateDirTest, TheAutostartEntryIsNotWrittenThroughALink) {
  const auto entry = dir_ / "autostart" / "nimbusward-desktop.desktop";
  fs::create_directories(entry.parent_path());
  const auto victim = dir_ / "victim";
  write_file(victim, "precious");
  ::chmod(victim.c_str(), 0600);
  fs::create_symlink(victim, entry);
  // Enabling autostart through a link at the entry fails, and the victim keeps its content and its
  // 0600 mode.
  EXPECT_FALSE(platform::set_autostart_entry(entry, "/usr/bin/nimbusward-desktop", true));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(mode_of(victim), 0600u);

  // A link left at the temporary name is replaced, not followed.
  fs::remove(entry);
  // A link left at the entry's ".tmp" name is replaced by a new file, not written through; the
  // entry ends up with the expected content and mode 0644.
  fs::create_symlink(victim, entry.string() + ".tmp");
  ASSERT_TRUE(platform::set_autostart_entry(entry, "/usr/bin/nimbusward-desktop", true));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(entry), platform::autostart_entry("/usr/bin/nimbusward-desktop"));
  EXPECT_EQ(mode_of(entry), 0644u);
}

}  // namespace
}  // namespace nw::files
