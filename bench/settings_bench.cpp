#include <benchmark/benchmark.h>

#include <filesystem>

#include <stdlib.h>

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

void BM_SyncStatsFromDisk(benchmark::State& state) {
  auto dir = make_temp_dir();
  auto store = nw::SettingsStore::load(dir);
  for (auto _ : state) benchmark::DoNotOptimize(store->sync_stats_from_disk());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SyncStatsFromDisk);

}  // namespace
