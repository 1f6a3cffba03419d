// SIGKILL of a settings writer at random moments of its writes, round after round,
// while a reader parses settings.json in a loop. After every kill the file must parse
// and be mode 0600; the next write must clear the dead writer's temporary file; a lock
// directory the dead writer held must be broken as stale within its 5 s.
//
//   settings_kill_stress [rounds=1000] [latest kill in µs=20000]
// Prints a table of counts and exits 1 when any of them is not what it must be.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/file_lock.hpp"
#include "settings/settings_store.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The writer: toggles a switch as fast as it can until it is killed.
[[noreturn]] void run_writer(const fs::path& dir) {
  auto store = nw::SettingsStore::load(dir);
  for (;;) store->update([](nw::AppSettings& settings) { settings.review = !settings.review; });
}

int count_temporaries(const fs::path& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) count += entry.path().extension() == ".tmp";
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--writer") run_writer(argv[2]);
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int latest_us = argc > 2 ? std::stoi(argv[2]) : 20000;

  std::string pattern = (fs::temp_directory_path() / "nimbusward-kill-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const fs::path file = dir / "settings.json";
  nw::SettingsStore::load(dir);  // the file exists from here on

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, unparsable{0}, wrong_mode{0};
  std::thread reader([&] {
    while (!stop) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      struct stat info {};
      const bool exists = ::stat(file.c_str(), &info) == 0;
      if (!exists || !nw::parse_settings_file(text.str()).ok()) ++unparsable;
      if (exists && (info.st_mode & 0777) != 0600) ++wrong_mode;
      ++reads;
    }
  });

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment_us(0, latest_us);
  int temporaries_after_kill = 0, temporaries_after_next_write = 0, locks_left = 0, locks_not_recovered = 0;
  Clock::duration slowest_recovery{};
  for (int round = 0; round < rounds; ++round) {
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::execl("/proc/self/exe", argv[0], "--writer", dir.c_str(), nullptr);
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    const auto killed_at = Clock::now();

    temporaries_after_kill += count_temporaries(dir) > 0;
    if (fs::exists(nw::FileLock::lock_path_for(file))) {
      ++locks_left;
      // Taking the lock succeeds once the dead writer's directory is stale.
      nw::FileLockTiming patient;
      patient.give_up_after = 7000ms;
      auto lock = nw::FileLock::acquire(file, patient);
      const auto took = Clock::now() - killed_at;
      if (!lock || took > 5500ms) ++locks_not_recovered;
      slowest_recovery = std::max(slowest_recovery, took);
    }
    nw::SettingsStore::load(dir)->update([](nw::AppSettings& settings) { settings.remember = !settings.remember; });
    temporaries_after_next_write += count_temporaries(dir) > 0;
  }
  stop = true;
  reader.join();
  fs::remove_all(dir);

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest_recovery).count();
  std::printf("%-44s %10s\n", "rounds (writer killed at 0..latest us)", std::to_string(rounds).c_str());
  std::printf("%-44s %10ld\n", "reads by the parsing reader", reads.load());
  std::printf("%-44s %10ld   must be 0\n", "reads that did not parse", unparsable.load());
  std::printf("%-44s %10ld   must be 0\n", "reads with a mode other than 0600", wrong_mode.load());
  std::printf("%-44s %10d\n", "kills that left a temporary file", temporaries_after_kill);
  std::printf("%-44s %10d   must be 0\n", "temporary files left after the next write", temporaries_after_next_write);
  std::printf("%-44s %10d\n", "kills that left the lock directory", locks_left);
  std::printf("%-44s %10d   must be 0\n", "locks not recovered within 5.5 s", locks_not_recovered);
  std::printf("%-44s %8lld ms\n", "slowest recovery of a left lock", static_cast<long long>(ms));
  const bool sound = unparsable == 0 && wrong_mode == 0 && temporaries_after_next_write == 0 && locks_not_recovered == 0;
  return sound ? 0 : 1;
}
