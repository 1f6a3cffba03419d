// How long the totals that the sidecar writes into settings.json take to reach the
// dashboard as a "stats" event: the health loop runs against a sidecar stand-in that
// is ready and attached, another settings writer (the sidecar's part) raises
// totalRedacted at a random moment of the loop's period, and the time from the end
// of that write to the event is recorded.
//
//   stats_reaction [trials=100]
// Prints p50, p99 and the worst case, and exits 1 when an event never came.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "net/runtime.hpp"
#include "settings/settings_store.hpp"
#include "sidecar/health_loop.hpp"
#include "temp_dir.hpp"
#include "test_http_server.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::atoi(argv[1]) : 100;
  nw::test::TempDir dir;
  nw::test::TestHttpServer sidecar_standin([](const nw::test::TestRequest& request) {
    if (request.target == "/health") return nw::test::TestReply{200, R"({"ready":true})"};
    return nw::test::TestReply{200, R"({"connected":true})"};
  });
  auto app_store = nw::SettingsStore::load(dir.path());
  auto sidecar_store = nw::SettingsStore::load(dir.path());  // the other writer of the file

  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::uint32_t> last_redacted;
  Clock::time_point last_event;
  auto emit = [&](std::string_view event, const nlohmann::ordered_json& payload) {
    if (event != "stats") return;
    std::lock_guard lock(mutex);
    last_redacted = payload.at("cloaked").get<std::uint32_t>();
    last_event = Clock::now();
    arrived.notify_all();
  };

  nw::sidecar::SidecarConfig sidecar_config;  // no child: the stand-in answers for it
  sidecar_config.port = sidecar_standin.port();
  auto sidecar = std::make_shared<nw::sidecar::Sidecar>(sidecar_config);
  nw::net::Runtime runtime(2, 1);
  nw::sidecar::HealthLoopConfig loop;
  loop.endpoint = {"127.0.0.1", sidecar_standin.port()};
  boost::asio::co_spawn(runtime.executor(),
                        nw::sidecar::watch_sidecar(sidecar, app_store, emit, runtime.blocking_pool(), loop),
                        boost::asio::detached);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> offset_ms(0, 1000);
  std::vector<double> latencies_ms;
  for (int trial = 1; trial <= trials; ++trial) {
    std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms(random)));
    const auto written = sidecar_store->update([&](nw::AppSettings& settings) {
      settings.totalRedacted = static_cast<std::uint32_t>(trial);
    });
    const auto done = Clock::now();
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, 10s, [&] { return last_redacted == written.totalRedacted; })) {
      std::fprintf(stderr, "trial %d: no \"stats\" event within 10 s\n", trial);
      return 1;
    }
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(last_event - done).count());
  }
  runtime.stop();

  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto percentile = [&](double p) {
    return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(p * latencies_ms.size()))];
  };
  std::printf("totals on disk -> \"stats\" event over %d trials: p50 %.0f ms, p99 %.0f ms, worst %.0f ms (goal p99 <= 1100 ms)\n",
              trials, percentile(0.50), percentile(0.99), latencies_ms.back());
  return 0;
}
