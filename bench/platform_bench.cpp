// What one supervision pass costs: an install look-up that misses (two osascript runs),
// one pgrep, and one round of the debug-port probes. Child processes' CPU time is
// reported as the counter child_cpu_ms; the CPU column counts every thread of ours (the
// passes run on the runner's and the blocking pool's threads, not the benchmark's).
#include <benchmark/benchmark.h>

#include <filesystem>

#include <sys/resource.h>

#include "chatgpt/launcher.hpp"
#include "chatgpt/probes.hpp"
#include "chatgpt/supervision_loop.hpp"
#include "child_process.hpp"
#include "temp_dir.hpp"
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
  config.page_prefix = "app://";  // the page listed above, as ChatGPT's on macOS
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
BENCHMARK(BM_ProbeRound)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// One pass of the ChatGPT supervision and its status report in the steady state:
// ChatGPT (the stand-in, found by pgrep) runs with its page on the debug port and the
// sidecar reports itself attached. Nothing is restarted; this is what every 3 s costs.
void BM_SupervisionPassAttached(benchmark::State& state) {
  const auto debug_port = test::unused_port();
  test::ChildProcess standin(std::string(CHATGPT_STANDIN_BUNDLE) + "/Contents/MacOS/ChatGPT",
                             {"--remote-debugging-port=" + std::to_string(debug_port)});
  test::TestHttpServer sidecar([](const test::TestRequest& request) {
    if (request.target == "/health") return test::TestReply{200, R"({"ready":true})"};
    return test::TestReply{200, R"({"connected":true,"injectVersion":"1"})"};
  });
  test::TempDir applications;
  std::filesystem::create_directory_symlink(CHATGPT_STANDIN_BUNDLE, applications / "ChatGPT.app");

  platform::ProcessControl control;
  control.runner = std::make_shared<platform::PosixProcessRunner>();
  control.tools = platform::linux_tool_paths(NIMBUSWARD_HELPER_DIR);
  control.system_applications = applications.path();
  control.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto platform = std::make_shared<platform::MacPlatform>(std::move(control), nullptr);

  chatgpt::ProbeConfig config;
  config.cdp_port = debug_port;
  config.sidecar_port = sidecar.port();
  config.page_prefix = "app://";  // the stand-in's page, as ChatGPT's on macOS
  net::Runtime runtime(2, 1);
  chatgpt::SupervisionTiming timing;
  timing.debug_port = debug_port;
  chatgpt::ChatGptLauncher launcher(platform, std::make_shared<chatgpt::Probes>(config), runtime.blocking_pool(),
                                    timing);
  const chatgpt::Probes probes(config);
  if (!test::eventually([&] { return runtime.block_on(probes.chatgpt_cdp_ready()); }, std::chrono::seconds(10))) {
    state.SkipWithError("the stand-in never listed its page");
    return;
  }
  auto pass = [&]() -> boost::asio::awaitable<bool> {
    co_await chatgpt::rearm_if_needed(launcher);
    const auto status = co_await launcher.status();
    co_return status.running && status.cdpReady;
  };
  const double started = children_cpu_ms();
  for (auto _ : state) {
    if (!runtime.block_on(pass())) state.SkipWithError("ChatGPT was not seen attached");
  }
  report_children(state, started);
}
BENCHMARK(BM_SupervisionPassAttached)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
