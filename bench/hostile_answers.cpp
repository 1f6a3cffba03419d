// What a hostile answer on the sidecar's or the debug port costs the application in
// memory and time: the real HTTP client and JSON readers ask a local server (a forked
// child, so its bodies are not counted here) that answers with 20 and 60 MB arrays of
// empty objects and a 60 MB error text (with a length, and "-close": without one, ended
// by closing the connection), and the peak resident memory of each case is printed
// beside the resting figure measured just before it, in the same run.
//
//   nimbusward_hostile_answers [calls=3]
//
// Cases, by the path they take:
//   health      one health-loop pass (/health), as the loop runs it
//   cdp-status  one pass with a ready sidecar whose /cdp-status is the body (used:
//               the pass asked the sidecar to attach)
//   probe       GET /json/list with the probes' body limit, then the page check
//   probe-64MB  the same with the client's default limit (what the probes had before)
//   forwarded   a dashboard request forwarded to the sidecar (64 MB limit kept)
// "real" rows are ordinary answers of a few hundred bytes, the floor of each path.
// Goal: hostile answers on the health, cdp-status and probe paths within 20 MB of the
// resting figure, each counted as no answer.
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/logging.hpp"
#include "chatgpt/probes.hpp"
#include "commands.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "sidecar/health_loop.hpp"
#include "sidecar/sidecar.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string empty_objects(std::size_t bytes) {
  std::string text = "[{}";
  text.reserve(bytes + 3);
  while (text.size() + 3 < bytes) text += ",{}";
  return text + "]";
}

const char* kJsonList =
    R"([{"description":"","devtoolsFrontendUrl":"/devtools/inspector.html?ws=127.0.0.1/devtools/page/1",)"
    R"("id":"1","title":"ChatGPT","type":"page","url":"app://chatgpt/index.html",)"
    R"("webSocketDebuggerUrl":"ws://127.0.0.1/devtools/page/1"}])";

// The server: GET /mode/NAME chooses what /health, /cdp-status, /json/list and
// /activity answer from then on.
[[noreturn]] void serve(int listener) {
  std::map<std::string, std::string> bodies{
      {"array20", empty_objects(20u << 20)},
      {"array60", empty_objects(60u << 20)},
      {"error60", R"({"error":")" + std::string(60u << 20, 'e') + R"("})"},
  };
  std::string mode = "real";
  int cdp_starts = 0;
  for (;;) {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    const auto start = request.find(' ') + 1;
    const std::string target = request.substr(start, request.find(' ', start) - start);
    std::string small;
    const std::string* body = &small;
    if (target.starts_with("/mode/")) {
      mode = target.substr(6);
    } else if (target == "/cdp-starts") {
      small = std::to_string(cdp_starts);
    } else if (target == "/cdp-start") {
      ++cdp_starts;
    } else if (mode == "real" || (mode.starts_with("cdp-") && target == "/health")) {
      if (target == "/health") small = R"({"ready":true,"loading":false,"error":null})";
      if (target == "/cdp-status") small = R"({"connected":false})";
      if (target == "/json/list") small = kJsonList;
      if (target == "/activity") small = R"({"log":[{"timestamp":1,"type":"EMAIL","label":"x"}]})";
    } else {
      std::string name = mode.starts_with("cdp-") ? mode.substr(4) : mode;
      if (name.ends_with("-close")) name.resize(name.size() - 6);
      body = &bodies.at(name);
    }
    // "-close": no length given, the body ends when the connection does, so the client
    // cannot refuse it from the head and reads up to its limit.
    std::string head_text = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
    if (!mode.ends_with("-close") || body == &small) head_text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    head_text += "\r\n";
    const std::string* head = &head_text;
    for (const std::string* part : {head, body}) {
      for (std::size_t sent = 0; sent < part->size();) {
        const ssize_t n = ::send(connection, part->data() + sent, part->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(connection);
  }
}

long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  ::setenv("NIMBUSWARD_LOG", "off", 1);  // the failed respawns of the health cases would log each time

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  const pid_t server = ::fork();
  if (server == 0) serve(listener);
  ::close(listener);

  nw::net::Runtime runtime(2, 1);
  const nw::net::Endpoint endpoint{"127.0.0.1", port};
  nw::sidecar::SidecarConfig sidecar_config;  // no node anywhere: a pass without an answer fails its respawn at once
  sidecar_config.sidecar_dir = "/nonexistent/nimbusward-bench";
  sidecar_config.sweep_pause = 0ms;
  nw::sidecar::Sidecar sidecar(sidecar_config);
  nw::sidecar::HealthLoopConfig loop;
  loop.endpoint = endpoint;
  nw::chatgpt::ProbeConfig probe_config;
  probe_config.cdp_port = port;
  probe_config.sidecar_port = port;

  auto set_mode = [&](const std::string& mode) {
    (void)runtime.block_on(nw::net::HttpClient(5s).get(endpoint, "/mode/" + mode));
  };
  // Each path answers whether it got an answer it could use.
  auto health = [&] {
    auto status = runtime.block_on(nw::sidecar::poll_once(sidecar, runtime.blocking_pool(), loop));
    return status.kind == nw::sidecar::SidecarStatus::Kind::Ready;
  };
  // A pass with a ready sidecar uses its /cdp-status answer when it asks it to attach.
  auto cdp_starts = [&] {
    auto answer = runtime.block_on(nw::net::HttpClient(5s).get(endpoint, "/cdp-starts"));
    return answer.ok() ? std::atoi(answer.value().body.c_str()) : -1;
  };
  auto cdp_status = [&] {
    const int before = cdp_starts();
    (void)runtime.block_on(nw::sidecar::poll_once(sidecar, runtime.blocking_pool(), loop));
    return cdp_starts() > before;
  };
  auto probe_with = [&](std::uint64_t limit) {
    return [&, limit] {
      auto answer = runtime.block_on(nw::net::HttpClient(1s, limit).get(endpoint, "/json/list"));
      return answer.ok() && nw::chatgpt::lists_chatgpt_page(answer.value().body, "app://");
    };
  };
  auto forwarded = [&] {
    auto answer = runtime.block_on(nw::commands::sidecar_send("GET", "/activity", std::nullopt, 3s, endpoint));
    return answer.ok() && answer.value().is_object() && answer.value().contains("log");
  };
  struct Path {
    const char* name;
    const char* mode_prefix;
    std::function<bool()> call;
    bool goal;  // held to the 20 MB goal
  };
  const Path paths[] = {
      {"health", "", health, true},
      {"cdp-status", "cdp-", cdp_status, true},
      {"probe", "", probe_with(nw::net::kProbeBodyLimit), true},
      {"probe-64MB", "", probe_with(nw::net::kDefaultBodyLimit), false},
      {"forwarded", "", forwarded, false},
  };

  if (!reset_peak()) std::printf("note: /proc/self/clear_refs cannot reset the peak; figures are the run's peak\n");
  std::printf("%-11s %-13s %7s %10s %10s %10s %9s\n", "path", "answer", "used", "rest MB", "peak MB", "peak-rest",
              "ms/call");
  bool within_goal = true;
  for (const auto& path : paths) {
    for (const std::string body : {"real", "array20", "array60", "error60", "array20-close", "error60-close"}) {
      set_mode("real");
      (void)path.call();  // warm: first-use allocations are not the answer's
      set_mode(body == "real" ? body : path.mode_prefix + body);
      ::malloc_trim(0);
      const long rest = status_kb("VmRSS:");
      reset_peak();
      int used = 0;
      const auto started = Clock::now();
      for (int i = 0; i < calls; ++i) used += path.call() ? 1 : 0;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count() / calls;
      const long peak = status_kb("VmHWM:");
      const double delta_mb = (peak - rest) / 1024.0;
      std::printf("%-11s %-13s %3d/%-3d %10.1f %10.1f %10.1f %9.1f\n", path.name, body.c_str(), used, calls,
                  rest / 1024.0, peak / 1024.0, delta_mb, ms);
      if (path.goal && body != "real" && (delta_mb > 20.0 || used != 0)) within_goal = false;
      if (path.goal && body == "real" && used != calls) within_goal = false;
    }
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  runtime.stop();
  std::printf("hostile answers on the health, cdp-status and probe paths: %s (goal: no answer, peak within 20 MB "
              "of rest; real answers used)\n",
              within_goal ? "within the goal" : "OUTSIDE THE GOAL");
  return within_goal ? 0 : 1;
}
