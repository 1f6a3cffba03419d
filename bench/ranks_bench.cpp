#include <benchmark/benchmark.h>

#include "ranks.hpp"

namespace {

void BM_RanksResolve(benchmark::State& state) {
  std::uint32_t total = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nw::ranks::resolve(total));
    total = (total + 7919) % 20000;
  }
}
BENCHMARK(BM_RanksResolve);

}  // namespace
