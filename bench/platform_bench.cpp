// What one supervision pass costs: an install look-up that misses (two osascript runs),
// one pgrep, and one round of the debug-port probes. Child processes' CPU time is
// reported as the counter child_cpu_ms (Google Benchmark's CPU column is ours alone).
#include <benchmark/benchmark.h>

#include <filesystem>

#include <sys/resource.h>

#include "chatgpt/probes.hpp"
#include "net/runtime.hpp"
#include "platform/macos/mac_platform.hpp"
#include "test_http_server.hpp"

namespace {

using namespace nw;

double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

platform::MacPlatform make_platform() {
  platform::ProcessControl control;
  control.runner = std::make_shared<platform::PosixProcessRunner>();
  control.tools = platform::linux_tool_paths(NIMBUSWARD_HELPER_DIR);
  control.system_applications = "/nonexistent/Applications";
  control.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return platform::MacPlatform(std::move(control), nullptr);
}

void report_children(benchmark::State& state, double started) {
  state.counters["child_cpu_ms"] =
      benchmark::Counter((children_cpu_ms() - started) / static_cast<double>(state.iterations()));
}

void BM_ChatgptInstalledMiss(benchmark::State& state) {
  auto platform = make_platform();
  const double started = children_cpu_ms();
  for (auto _ : state) {
    platform.invalidate_install_cache();
    benchmark::DoNotOptimize(platform.chatgpt_installed());
  }
  report_children(state, started);
}
BENCHMARK(BM_ChatgptInstalledMiss)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatgptRunning(benchmark::State& state) {
  auto platform = make_platform();
  const double started = children_cpu_ms();
  for (auto _ : state) benchmark::DoNotOptimize(platform.chatgpt_running());
  report_children(state, started);
}
BENCHMARK(BM_ChatgptRunning)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each probe once, against a debug port that lists ChatGPT's page and a sidecar that
// is ready and attached: every probe runs its full path.
void BM_ProbeRound(benchmark::State& state) {
  test::TestHttpServer chatgpt([](const test::TestRequest& request) {
    if (request.target == "/json/version") return test::TestReply{200, R"({"webSocketDebuggerUrl":"ws://x"})"};
    return test::TestReply{200, R"([{"type":"page","url":"app://-/index.html"}])"};
  });
  test::TestHttpServer sidecar([](const test::TestRequest& request) {
    if (request.target == "/health") return test::TestReply{200, R"({"ready":true})"};
    return test::TestReply{200, R"({"connected":true,"injectVersion":"1"})"};
  });
  chatgpt::ProbeConfig config;
  config.cdp_port = chatgpt.port();
  config.sidecar_port = sidecar.port();
  const chatgpt::Probes probes(config);
  net::Runtime runtime(2, 1);
  auto round = [&]() -> boost::asio::awaitable<bool> {
    bool all = co_await probes.chatgpt_cdp_ready();
    const bool held = co_await probes.port_held_by_other();
    const bool open = co_await probes.cdp_port_open(config.cdp_port);
    const bool ready = co_await probes.sidecar_ready();
    const bool connected = co_await probes.nimbusward_connected();
    co_return all && !held && open && ready && connected;
  };
  for (auto _ : state) {
    if (!runtime.block_on(round())) state.SkipWithError("a probe answered wrongly");
  }
}
BENCHMARK(BM_ProbeRound)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
