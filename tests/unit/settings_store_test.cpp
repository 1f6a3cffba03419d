/*
 * Exercises SettingsStore against a real temporary folder. It covers how load() creates, reads or
 * refuses settings.json, and how update() and sync_stats_from_disk() take over totals written by
 * another process while keeping switches from memory. It also covers how writes fall back to
 * writing in place when the temporary file or folder is blocked, and how the lock entry is broken,
 * waited out or bypassed. Every store gets its waits from a FakeClock through FileLockTiming, so a
 * two-second lock wait costs no real time. Tests that need another user's files change ownership
 * and skip unless run as root.
 */
#include "settings/settings_store.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log_capture.hpp"
#include "settings/write_atomic.hpp"
#include "temp_dir.hpp"

namespace nw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Reads the whole file in binary mode, so comparisons see exactly the bytes on disk.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before the next line runs.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat metadata {};
  ::stat(path.c_str(), &metadata);
  // Keeps only the permission bits, so a regular file written 0600 compares equal to 0600. stat
  // follows links, so a link reports its target's mode.
  return metadata.st_mode & 0777;
}

// A monotonic clock that only moves when the lock "sleeps", so waits cost no real time.
struct FakeClock {
  // Starts at the clock's epoch and advances only in sleep, so the time a lock wait took is now
  // minus the value read before it.
  FileLockTiming::Clock::time_point now{};
  // Lets tests tell a lock taken at once (zero sleeps) from one that was waited on.
  int sleeps = 0;

  // Both callbacks capture this, so the FakeClock must outlive any store built from the returned
  // timing.
  FileLockTiming timing() {
    FileLockTiming timing;
    timing.now = [this] { return now; };
    timing.sleep = [this](std::chrono::milliseconds step) {
      now += step;
      ++sleeps;
    };
    return timing;
  }
};

// Runs `work` on a thread of its own and waits at most `limit` for it. A call that never
// returns is left behind (its thread is detached) so that the test fails instead of hanging.
template <typename Work>
bool finishes_within(std::chrono::seconds limit, Work work) {
  // The promise is shared with the thread, so set_value stays valid after this function has
  // returned and dropped its future.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, work = std::move(work)]() mutable {
    work();
    done->set_value();
  }).detach();
  // On a timeout this returns false while the detached thread keeps running with its own copies of
  // work and done.
  return finished.wait_for(limit) == std::future_status::ready;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "settings.json"; }
  // Every store built here loads from the fixture's folder with the fake timing, so lock waits
  // advance clock_ rather than real time.
  std::shared_ptr<SettingsStore> load() { return SettingsStore::load(dir_.path(), clock_.timing()); }
  // The one change the tests make through update(). review is true in the defaults, so the write
  // always changes something.
  static void set_review_off(AppSettings& s) { s.review = false; }

  TempDir dir_;
  FakeClock clock_;
};

TEST_F(SettingsStoreTest, MissingFileIsCreatedWithDefaultsOwnerOnly) {
  // On a missing file, load() writes the defaults itself with owner-only permissions and leaves
  // neither the lock entry nor the temporary file behind.
  auto store = load();
  EXPECT_EQ(read_text(file()), serialize_settings_file(AppSettings{}));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(FileLock::lock_path_for(file())));
  EXPECT_FALSE(fs::exists(temporary_path_for(file())));
  EXPECT_EQ(store->path(), file());
}

TEST_F(SettingsStoreTest, MissingDirectoryIsCreated) {
  auto nested = dir_ / "a" / "b";
  auto store = SettingsStore::load(nested, clock_.timing());
  EXPECT_EQ(read_text(nested / "settings.json"), serialize_settings_file(AppSettings{}));
}

TEST_F(SettingsStoreTest, PartialFileLoadsWithDefaultsAndStaysAsWritten) {
  // Keys left out of the file take their default values, and load() does not rewrite the file to
  // fill them in.
  write_text(file(), R"({"totalRedacted": 12})");
  auto store = load();
  AppSettings expected;
  expected.totalRedacted = 12;
  EXPECT_EQ(store->snapshot(), expected);
  EXPECT_EQ(read_text(file()), R"({"totalRedacted": 12})");
}

// The cases cover a repeated key, a negative count, a fraction, and 4294967296, which is one more
// than the largest 32-bit value. They also cover trailing text after the object and text that is
// no JSON at all.
class InvalidFileAtLoad : public SettingsStoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(InvalidFileAtLoad, LoadsDefaultsAndKeepsTheFileUntilTheNextChange) {
  // Each parameter must be rejected whole. Loading it yields the defaults and leaves the file byte
  // for byte until update() rewrites it.
  write_text(file(), GetParam());
  auto store = load();
  EXPECT_EQ(store->snapshot(), AppSettings{});
  EXPECT_EQ(read_text(file()), GetParam());

  auto written = store->update(set_review_off);
  EXPECT_FALSE(written.review);
  EXPECT_EQ(written.totalRedacted, 0u);  // the invalid file's totals are not taken over
  EXPECT_EQ(read_text(file()), serialize_settings_file(written));
}

INSTANTIATE_TEST_SUITE_P(Files, InvalidFileAtLoad,
                         ::testing::Values(R"({"enabled": false, "enabled": false, "totalRedacted": 3})",
                                           R"({"totalPrompts": -1, "totalRedacted": 3})",
                                           R"({"totalRedacted": 3.5})", R"({"totalRedacted": 4294967296})",
                                           "{\"totalRedacted\": 3} x", "not json"));

TEST_F(SettingsStoreTest, ExtraKeysAreDroppedByTheNextWrite) {
  // An unknown key survives load() but not the next write, which serializes only the known
  // settings.
  write_text(file(), R"({"enabled": true, "future": "x"})");
  auto store = load();
  store->update(set_review_off);
  auto text = read_text(file());
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_EQ(text, serialize_settings_file(store->snapshot()));
}

TEST_F(SettingsStoreTest, UpdateTakesOverTotalsTheSidecarWroteMeanwhile) {
  AppSettings on_disk;
  on_disk.totalRedacted = 5;
  write_text(file(), serialize_settings_file(on_disk));
  auto store = load();

  // The file now holds 9 where the store loaded 5. update() re-reads the file before writing and
  // keeps the file's totals, while enabled comes from memory.
  on_disk.totalRedacted = 9;
  on_disk.enabled = false;  // a switch in the file is never taken over
  write_text(file(), serialize_settings_file(on_disk));
  auto written = store->update(set_review_off);

  EXPECT_EQ(written.totalRedacted, 9u);
  EXPECT_FALSE(written.review);
  EXPECT_TRUE(written.enabled);
  // The file is rewritten with the merged result and its mode stays 0600 after the rewrite.
  EXPECT_EQ(parse_settings_file(read_text(file())).value(), written);
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(SettingsStoreTest, LowerTotalsOnDiskAreAdoptedByUpdateAndSync) {
  AppSettings high;
  high.totalRedacted = 60;
  high.totalPrompts = 4;
  write_text(file(), serialize_settings_file(high));
  auto store = load();

  // Totals are adopted even when smaller: the disk falls from 60 redacted and 4 prompts to zero,
  // and sync reports the change.
  write_text(file(), serialize_settings_file(AppSettings{}));
  auto synced = store->sync_stats_from_disk();
  ASSERT_TRUE(synced.has_value());
  EXPECT_EQ(synced->totalRedacted, 0u);
  EXPECT_EQ(synced->totalPrompts, 0u);

  high.totalRedacted = 30;
  write_text(file(), serialize_settings_file(high));
  store->update(set_review_off);
  // Each update re-reads the file, so 30 and then 2 replace whatever the store held, and the
  // second update returns 2.
  high.totalRedacted = 2;
  write_text(file(), serialize_settings_file(high));
  EXPECT_EQ(store->update(set_review_off).totalRedacted, 2u);
}

TEST_F(SettingsStoreTest, SyncIgnoresSwitchesAndReportsOnlyChangedTotals) {
  auto store = load();
  AppSettings on_disk;
  on_disk.enabled = false;
  on_disk.toldTray = true;
  write_text(file(), serialize_settings_file(on_disk));
  // A difference in switches alone is no change for sync, which returns nothing and leaves the
  // snapshot at the defaults.
  EXPECT_FALSE(store->sync_stats_from_disk().has_value());
  EXPECT_EQ(store->snapshot(), AppSettings{});

  on_disk.totalUncloaked = 3;
  write_text(file(), serialize_settings_file(on_disk));
  // Once a total differs, sync returns the merged settings, which keep the in-memory enabled
  // although the file says false.
  auto synced = store->sync_stats_from_disk();
  ASSERT_TRUE(synced.has_value());
  EXPECT_EQ(synced->totalUncloaked, 3u);
  EXPECT_TRUE(synced->enabled);
  EXPECT_FALSE(store->sync_stats_from_disk().has_value());  // nothing new the second time
}

TEST_F(SettingsStoreTest, SyncKeepsTotalsWhenTheFileIsInvalid) {
  AppSettings on_disk;
  on_disk.totalRedacted = 7;
  write_text(file(), serialize_settings_file(on_disk));
  auto store = load();
  // The repeated key makes the file invalid, so sync takes nothing over and keeps the last good
  // totals.
  write_text(file(), R"({"totalRedacted": 1, "totalRedacted": 2})");
  EXPECT_FALSE(store->sync_stats_from_disk().has_value());
  EXPECT_EQ(store->snapshot().totalRedacted, 7u);
}

TEST_F(SettingsStoreTest, TemporaryFileBlockedWritesInPlace) {
  auto store = load();
  // A non-empty directory where the temporary file belongs cannot be opened, replaced
  // or removed, even by root; the file itself stays writable.
  fs::create_directories(temporary_path_for(file()) / "occupied");
  // The write still succeeds by rewriting settings.json directly, and the file keeps its
  // owner-only mode.
  auto written = store->update(set_review_off);
  EXPECT_EQ(read_text(file()), serialize_settings_file(written));
  EXPECT_EQ(mode_of(file()), 0600u);
}

// A writer killed between writing its temporary file and renaming it leaves the file
// behind; the next write clears it, and only it.
TEST_F(SettingsStoreTest, AWriteRemovesTheTemporaryFilesOfDeadWritersOnly) {
  auto store = load();
  // A child that exits at once and is reaped gives a process id with no running process behind it.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // The parent of the test process exists while the test runs, so its id stands for a live writer.
  const pid_t alive = ::getppid();
  const auto named = [&](const std::string& name) { return dir_ / name; };
  // Temporary files are named settings.json.<pid>.tmp. Only that pattern with a dead pid is
  // cleaned up; a live pid, a non-numeric middle or another base name are left.
  const fs::path abandoned = named("settings.json." + std::to_string(dead) + ".tmp");
  const std::vector<fs::path> kept = {
      named("settings.json." + std::to_string(alive) + ".tmp"),  // a live writer's, such as the sidecar's
      named("settings.json.notapid.tmp"),
      named("other.json." + std::to_string(dead) + ".tmp"),
  };
  write_text(abandoned, "{");
  for (const auto& path : kept) write_text(path, "{");

  store->update(set_review_off);
  EXPECT_FALSE(fs::exists(abandoned));
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  // The writer's own temporary file is gone as well once the write has finished.
  EXPECT_FALSE(fs::exists(temporary_path_for(file())));
}

TEST_F(SettingsStoreTest, ReadOnlyDirectoryWithWritableFileWritesInPlace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  auto store = load();
  // With the folder readable and searchable only, no temporary file can be created or renamed into
  // it, but settings.json itself stays writable.
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto written = store->update(set_review_off);
  fs::permissions(dir_.path(), fs::perms::owner_all);
  EXPECT_EQ(read_text(file()), serialize_settings_file(written));
}

// Another user who could write to the folder plants links at our names; nothing is
// written or narrowed through them, and the user is told.
TEST_F(SettingsStoreTest, LinksAtOurNamesAreNeverWrittenThrough) {
  // The victim lives in a separate folder with mode 0644, so any write or chmod through a link
  // would show in its content or mode.
  TempDir elsewhere;
  const auto victim = elsewhere / "victim";
  write_text(victim, "precious");
  ::chmod(victim.c_str(), 0644);
  auto store = load();

  // A link at the temporary name is not followed, and settings.json ends up a real file rather
  // than a link.
  fs::create_symlink(victim, temporary_path_for(file()));
  auto written = store->update(set_review_off);
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_EQ(read_text(file()), serialize_settings_file(written));
  EXPECT_FALSE(fs::is_symlink(file()));

  // Now the settings name itself is a link. load() and update() leave both the link and its target
  // alone and log an error naming the path.
  fs::remove(file());
  fs::create_symlink(victim, file());
  test::LogCapture logs;
  auto relinked = load();
  relinked->update(set_review_off);
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_TRUE(fs::is_symlink(file()));
  const auto lines = logs.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const test::LoggedLine& line) {
    return line.level == spdlog::level::err && line.message.find(file().string() + " is a symbolic link") != std::string::npos;
  }));
}

TEST_F(SettingsStoreTest, ALooseFolderIsTightenedToTheOwner) {
  ::chmod(dir_.path().c_str(), 0755);
  auto store = load();
  EXPECT_EQ(mode_of(dir_.path()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
}

// Returns true when any captured error-level line contains text; lines at other levels do not
// count.
bool logged_error(const test::LogCapture& logs, const std::string& text) {
  const auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const test::LoggedLine& line) {
    return line.level == spdlog::level::err && line.message.find(text) != std::string::npos;
  });
}

// Another user's file in `folder`, the way they would plant one.
fs::path plant_settings(const fs::path& folder, const std::string& text) {
  // 65534 serves only as a user and group id other than the test's. The chown needs root, and a
  // failure is recorded without stopping the test.
  const auto planted = folder / "settings.json";
  write_text(planted, text);
  ::chmod(planted.c_str(), 0644);
  EXPECT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  return planted;
}

// lstat reports the owner of a link itself rather than of its target.
uid_t owner_of(const fs::path& path) {
  struct stat metadata {};
  ::lstat(path.c_str(), &metadata);
  return metadata.st_uid;
}

// Contents that would turn protection off and set a prompt count, so reading them would show in
// enabled, review or totalPrompts.
constexpr const char* kProtectionOff = R"({"enabled": false, "review": false, "totalPrompts": 99})";

// Made by another user before we first ran, with their settings in it: neither read
// (protection stays on) nor written.
TEST_F(SettingsStoreTest, AnotherUsersFolderIsNotWrittenTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const auto planted = dir_ / "planted";
  fs::create_directory(planted);
  ::chmod(planted.c_str(), 0777);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  const auto file = plant_settings(planted, kProtectionOff);
  // Their lock, long stale: ours to break only in a folder of ours.
  const auto their_lock = planted / "settings.json.lock";
  fs::create_directory(their_lock);
  ASSERT_EQ(::chown(their_lock.c_str(), 65534, 65534), 0);
  // Backdated an hour, far older than the 10-second lock that LockDirectoryTest sees broken at
  // once in a folder of ours.
  fs::last_write_time(their_lock, fs::file_time_type::clock::now() - std::chrono::hours(1));

  test::LogCapture logs;
  // Loading from a folder owned by another user ignores its settings file and logs an error naming
  // the folder.
  auto store = SettingsStore::load(planted, clock_.timing());
  EXPECT_TRUE(store->snapshot().enabled);
  EXPECT_TRUE(store->snapshot().review);
  EXPECT_TRUE(logged_error(logs, planted.string() + " belongs to another user"));
  EXPECT_FALSE(store->sync_stats_from_disk());
  EXPECT_EQ(store->snapshot().totalPrompts, 0u);

  store->update(set_review_off);
  // The change stays in memory only. The file, its owner and mode, the folder's 0777 and the
  // foreign lock are all left as they were.
  EXPECT_EQ(read_text(file), kProtectionOff);
  EXPECT_EQ(owner_of(file), 65534u);
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(mode_of(planted), 0777u);
  EXPECT_TRUE(fs::is_directory(their_lock));
  EXPECT_EQ(owner_of(their_lock), 65534u);
  EXPECT_TRUE(store->snapshot().enabled);
  EXPECT_FALSE(store->snapshot().review);  // kept in memory
}

// Our folder was open to others for a while and another user left settings in it:
// tightening the folder does not make their file ours to read.
TEST_F(SettingsStoreTest, AFilePlantedInOurLooseFolderIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  ::chmod(dir_.path().c_str(), 0777);
  const auto planted = plant_settings(dir_.path(), kProtectionOff);

  test::LogCapture logs;
  auto store = load();
  // load() tightens the folder to 0700 yet still refuses the file inside it, because its owner is
  // another user.
  EXPECT_EQ(mode_of(dir_.path()), 0700u);
  EXPECT_TRUE(store->snapshot().enabled);
  EXPECT_TRUE(logged_error(logs, planted.string() + " belongs to another user"));
  EXPECT_FALSE(store->sync_stats_from_disk());
  EXPECT_EQ(store->snapshot().totalPrompts, 0u);
  EXPECT_EQ(read_text(planted), kProtectionOff);  // not written through

  // Our next save replaces it with a file of ours.
  auto written = store->update(set_review_off);
  EXPECT_TRUE(written.enabled);
  // The new file belongs to the effective user with mode 0600 and holds exactly the written
  // settings.
  EXPECT_EQ(owner_of(file()), ::geteuid());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(read_text(file()), serialize_settings_file(written));
  // A fresh load reads our own file now and finds enabled still true.
  EXPECT_TRUE(load()->snapshot().enabled);
}

// One age of a leftover lock directory, and whether update() breaks it without waiting.
struct LockCase {
  const char* name;
  std::chrono::seconds lock_age;  // negative: modification time in the future
  bool taken_at_once;
};
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class LockDirectoryTest : public SettingsStoreTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockDirectoryTest, StaleLocksAreBrokenAndFreshOnesWaitedOutThenIgnored) {
  auto store = load();
  const auto lock_dir = FileLock::lock_path_for(file());
  fs::create_directory(lock_dir);
  // The age is applied by backdating the directory's modification time with the real clock, not
  // the fake one.
  fs::last_write_time(lock_dir, fs::file_time_type::clock::now() - GetParam().lock_age);

  test::LogCapture logs;
  const auto started = clock_.now;
  auto written = store->update(set_review_off);
  // Only the fake clock moves during the wait, so waited is the sum of the lock's sleeps.
  const auto waited = clock_.now - started;

  EXPECT_EQ(read_text(file()), serialize_settings_file(written));
  const std::string busy = lock_dir.string() + " is busy; saving settings without it";
  if (GetParam().taken_at_once) {
    EXPECT_EQ(clock_.sleeps, 0);
    EXPECT_FALSE(fs::exists(lock_dir));  // broken, taken and released
    EXPECT_EQ(logs.count(log::kSettingsTarget, spdlog::level::warn, busy), 0);
    EXPECT_EQ(store->writes_without_lock(), 0u);
  } else {
    // A busy lock is polled for a little over two seconds, ending at most two poll intervals
    // later. The write then goes ahead without the lock, counted once and warned about once.
    EXPECT_GT(waited, 2000ms);
    EXPECT_LE(waited, 2000ms + 2 * FileLockTiming{}.poll_interval);
    EXPECT_TRUE(fs::exists(lock_dir));  // someone else's: left alone
    EXPECT_EQ(logs.count(log::kSettingsTarget, spdlog::level::warn, busy), 1);
    EXPECT_EQ(store->writes_without_lock(), 1u);
  }
}

// Ten seconds old is broken at once, while four seconds or a future time is waited out, so the
// breaking age lies above 4 and at most 10 seconds.
INSTANTIATE_TEST_SUITE_P(Ages, LockDirectoryTest,
                         ::testing::Values(LockCase{"TenSecondsOld", 10s, true},
                                           LockCase{"FreshNow", 0s, false},
                                           LockCase{"FourSecondsOld", 4s, false},
                                           LockCase{"InTheFuture", -60s, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A kind of leftover entry at the lock path, each backdated ten seconds before update() runs.
struct StaleEntryCase {
  const char* name;
  // Builds the entry at the given lock path.
  void (*make)(const fs::path& lock_path);
  bool removable;  // false: waited out like a busy lock
};
void PrintTo(const StaleEntryCase& c, std::ostream* os) { *os << c.name; }

class StaleLockEntryTest : public SettingsStoreTest, public ::testing::WithParamInterface<StaleEntryCase> {};

TEST_P(StaleLockEntryTest, UpdateEndsWithinTheGiveUpTime) {
  auto store = load();
  const auto lock_path = FileLock::lock_path_for(file());
  GetParam().make(lock_path);
  // Ten seconds is the age at which LockDirectoryTest sees an empty lock directory broken at once.
  fs::last_write_time(lock_path, fs::file_time_type::clock::now() - 10s);

  test::LogCapture logs;
  const auto started = clock_.now;
  // Held through a shared_ptr, like the store, so the detached thread can still write the result
  // if the test stops waiting.
  auto result = std::make_shared<AppSettings>();
  // An unremovable stale entry must not be retried without end with the store's lock
  // held; the real-time limit only keeps such a failure from hanging the run.
  ASSERT_TRUE(finishes_within(10s, [store, result] { *result = store->update(set_review_off); }));
  const auto written = *result;
  const auto waited = clock_.now - started;

  EXPECT_FALSE(store->snapshot().review);  // the in-memory lock was released
  EXPECT_EQ(read_text(file()), serialize_settings_file(written));
  const std::string busy = lock_path.string() + " is busy; saving settings without it";
  // A plain file at the lock path is removed and the lock taken. A directory with contents stays,
  // so it is waited out like a fresh lock and left in place.
  if (GetParam().removable) {
    EXPECT_EQ(clock_.sleeps, 0);
    EXPECT_FALSE(fs::exists(lock_path));
    EXPECT_EQ(store->writes_without_lock(), 0u);
  } else {
    EXPECT_GT(waited, 2000ms);
    EXPECT_LE(waited, 2000ms + 2 * FileLockTiming{}.poll_interval);
    EXPECT_TRUE(fs::exists(lock_path));
    EXPECT_EQ(logs.count(log::kSettingsTarget, spdlog::level::warn, busy), 1);
    EXPECT_EQ(store->writes_without_lock(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, StaleLockEntryTest,
    ::testing::Values(
        StaleEntryCase{"DirectoryNotEmpty",
                       [](const fs::path& lock) {
                         fs::create_directory(lock);
                         write_text(lock / "left-behind", "x");
                       },
                       false},
        StaleEntryCase{"DirectoryHoldingADirectory",
                       [](const fs::path& lock) { fs::create_directories(lock / "inner" / "deeper"); }, false},
        StaleEntryCase{"PlainFile", [](const fs::path& lock) { write_text(lock, "x"); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nw
