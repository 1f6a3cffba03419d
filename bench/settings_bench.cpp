#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include "settings/settings_store.hpp"

namespace {

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nimbusward-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

void BM_SettingsUpdateUncontended(benchmark::State& state) {
  auto dir = make_temp_dir();
  auto store = nw::SettingsStore::load(dir);
  bool flag = false;
  for (auto _ : state) {
    flag = !flag;
    benchmark::DoNotOptimize(store->update([flag](nw::AppSettings& s) { s.review = flag; }));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SettingsUpdateUncontended);

// Latencies of single operations as percentiles (p50_us, p99_us), 1000 per iteration,
// for the goal on the median rather than the mean.
template <class Operation>
void measure_percentiles(benchmark::State& state, Operation operation) {
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      const auto start = std::chrono::steady_clock::now();
      operation(i);
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_SettingsUpdatePercentiles(benchmark::State& state) {
  auto dir = make_temp_dir();
  auto store = nw::SettingsStore::load(dir);
  measure_percentiles(state, [&](int i) {
    benchmark::DoNotOptimize(store->update([i](nw::AppSettings& s) { s.review = i % 2 == 0; }));
  });
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SettingsUpdatePercentiles)->Iterations(3)->Unit(benchmark::kMillisecond);

// The floor of an update on this file system: the same bytes written to a temporary
// file and renamed over the file, with nothing else (no lock, no read, no merge).
void BM_FloorWriteAndRename(benchmark::State& state) {
  auto dir = make_temp_dir();
  const auto file = dir / "settings.json";
  const auto temporary = dir / "settings.json.1.tmp";
  const std::string bytes = nw::serialize_settings_file(nw::AppSettings{});
  measure_percentiles(state, [&](int) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
    ::close(fd);
    ::rename(temporary.c_str(), file.c_str());
  });
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FloorWriteAndRename)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same inside the lock directory both writers take: what the shared protocol costs
// before the store does anything of its own (reading the totals, the clean-up).
void BM_FloorLockedWriteAndRename(benchmark::State& state) {
  auto dir = make_temp_dir();
  const auto file = dir / "settings.json";
  const auto lock = dir / "settings.json.lock";
  const auto temporary = dir / "settings.json.1.tmp";
  const std::string bytes = nw::serialize_settings_file(nw::AppSettings{});
  measure_percentiles(state, [&](int) {
    ::mkdir(lock.c_str(), 0777);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
    ::close(fd);
    ::rename(temporary.c_str(), file.c_str());
    ::rmdir(lock.c_str());
  });
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FloorLockedWriteAndRename)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SyncStatsFromDisk(benchmark::State& state) {
  auto dir = make_temp_dir();
  auto store = nw::SettingsStore::load(dir);
  for (auto _ : state) benchmark::DoNotOptimize(store->sync_stats_from_disk());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SyncStatsFromDisk);

}  // namespace
