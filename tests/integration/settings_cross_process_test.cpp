// The store flips switches while a second process raises the totals in the same file.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "settings/settings_store.hpp"
#include "temp_dir.hpp"

namespace nw {
namespace {

// 400 updates each in the suite; the stress run (README) asks for more through
// NIMBUSWARD_CROSS_PROCESS_UPDATES.
int updates_each() {
  const char* asked = std::getenv("NIMBUSWARD_CROSS_PROCESS_UPDATES");
  return asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 400;
}
const int kIncrements = updates_each();
const int kSwitchChanges = updates_each();

// The six switches hold the number of switch changes made so far, modulo 64.
int switch_counter(const AppSettings& s) {
  return s.enabled | s.review << 1 | s.remember << 2 | s.revealInBubbles << 3 | s.launchAtLogin << 4 |
         s.toldTray << 5;
}
void set_switch_counter(AppSettings& s, int value) {
  s.enabled = value & 1;
  s.review = value & 2;
  s.remember = value & 4;
  s.revealInBubbles = value & 8;
  s.launchAtLogin = value & 16;
  s.toldTray = value & 32;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SettingsAcrossProcesses, NoTotalAndNoSwitchChangeIsLost) {
  test::TempDir dir;
  auto store = SettingsStore::load(dir.path());
  store->update([](AppSettings& s) { set_switch_counter(s, 0); });

  const std::string command = "node '" TOTALS_WRITER_SCRIPT "' '" + store->path().string() + "' " +
                              std::to_string(kIncrements);
  auto sidecar = std::async(std::launch::async, [&] { return std::system(command.c_str()); });

  // The switch changes begun and finished so far. A file read between the two loads
  // must hold one of the counts from `finished` (read before) to `begun` (read after):
  // anything older is a write that resurrected an earlier state, however many states
  // the reader missed in between.
  std::atomic<int> begun{0}, finished{0};
  std::atomic<bool> done{false};
  int reads = 0, unparsable = 0, backwards = 0;
  std::thread reader([&] {
    while (!done) {
      const int oldest = finished.load();
      auto text = read_text(store->path());
      const int newest = begun.load();
      ++reads;
      auto parsed = parse_settings_file(text.value_or(""));
      if (!parsed) {
        ++unparsable;
        continue;
      }
      // Only the count modulo 64 is in the file: with 64 or more candidates any value fits.
      if (newest - oldest >= 63) continue;
      const int steps_past_oldest = (switch_counter(parsed.value()) - oldest) & 63;
      if (steps_past_oldest > newest - oldest) ++backwards;
    }
  });

  // Keep changing switches for as long as the other process writes, and at least kSwitchChanges times.
  int changes = 0;
  while (changes < kSwitchChanges || sidecar.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ++changes;
    begun.store(changes);
    store->update([changes](AppSettings& s) { set_switch_counter(s, changes & 63); });
    finished.store(changes);
  }
  ASSERT_EQ(sidecar.get(), 0) << command;
  done = true;
  reader.join();

  auto final_file = parse_settings_file(read_text(store->path()).value_or(""));
  ASSERT_TRUE(final_file.ok());
  EXPECT_EQ(final_file.value().totalRedacted, static_cast<std::uint32_t>(kIncrements));
  EXPECT_EQ(final_file.value().totalPrompts, static_cast<std::uint32_t>(kIncrements));
  EXPECT_EQ(switch_counter(final_file.value()), changes & 63);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(unparsable, 0);
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(store->writes_without_lock(), 0u);

  store->sync_stats_from_disk();
  EXPECT_EQ(store->snapshot().totalRedacted, static_cast<std::uint32_t>(kIncrements));
}

}  // namespace
}  // namespace nw
