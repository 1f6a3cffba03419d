// The whole system once: the application binary starts the real sidecar, which attaches
// to the ChatGPT stand-in on its debug port; the stand-in plays the page and sends a
// prompt through the privacy script's binding, and the answer comes back cloaked.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chatgpt_processes.hpp"
#include "child_process.hpp"
#include "temp_dir.hpp"

namespace nw {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using nlohmann::json;
using test::capture_output;
using test::ChildProcess;
using test::chatgpt_has_debug_port;
using test::chatgpt_processes;
using test::eventually;
using test::kill_every_chatgpt;

constexpr std::uint16_t kSidecarPort = 8787;
constexpr const char* kPrivateAddress = "alice.smith@example.com";


// The body of GET http://127.0.0.1:port/path, or nothing when it cannot be had in time.
[[maybe_unused]] std::optional<std::string> http_get(std::uint16_t port, const std::string& path) {
  try {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(2s);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> request{http::verb::get, path, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    if (response.result() != http::status::ok) return std::nullopt;
    return response.body();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The HTTP status of GET http://127.0.0.1:port/path, as curl reports it.
std::string http_status(std::uint16_t port, const std::string& path) {
  return capture_output("curl -s -o /dev/null -w '%{http_code}' --max-time 2 http://127.0.0.1:" +
                        std::to_string(port) + path);
}

[[maybe_unused]] json parsed(const std::optional<std::string>& text) {
  return text ? json::parse(*text, nullptr, false) : json(json::value_t::discarded);
}
json read_json_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return json(json::value_t::discarded);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

class WholeSystemEndToEnd : public ::testing::Test {
 protected:
  WholeSystemEndToEnd() {
    kill_every_chatgpt();
    standin_env_ = test::install_chatgpt_standin(home_, CHATGPT_STANDIN_BUNDLE);
  }
  ~WholeSystemEndToEnd() override { kill_every_chatgpt(); }

  // Inherited by the sidecar and by ChatGPT, which the application starts.
  std::map<std::string, std::string> environment() const {
    auto env = standin_env_;
    env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    env["NW_STANDIN_PROMPT"] = prompt_;
    env["NW_STANDIN_REPLY_FILE"] = reply_file_.string();
    return env;
  }
  std::map<std::string, std::string> standin_env_;
  fs::path log_path() const { return dir_ / "app.log"; }
  std::string log() const {
    std::ifstream in(log_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
  fs::path settings_file() const { return dir_ / "config" / "com.brightfen.nimbusward.desktop" / "settings.json"; }
  long total(const char* key) const {
    auto settings = read_json_file(settings_file());
    if (!settings.is_object() || !settings.contains(key) || !settings[key].is_number_integer()) return -1;
    return settings[key].get<long>();
  }
  void quit(ChildProcess& app) {
    ChildProcess second(NIMBUSWARD_BINARY, {"--quit"}, environment());
    EXPECT_EQ(second.wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(app.wait_exit(20s), std::optional<int>(0));
  }

  test::TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path reply_file_ = dir_ / "reply.json";
  const std::string prompt_ = std::string("Please write to ") + kPrivateAddress + " about the Tuesday meeting.";
};

TEST_F(WholeSystemEndToEnd, ThePromptChatgptSendsComesBackCloakedAndTheTotalsRise) {
  ChildProcess app(NIMBUSWARD_BINARY, {"--background"}, environment(), log_path().string());
  ASSERT_TRUE(app.started());

  EXPECT_TRUE(eventually(chatgpt_has_debug_port));

  // The sidecar answers the application alone: from here it is watched through the
  // log it shares with the application, and whoever asks without the token is refused.
  EXPECT_TRUE(eventually([&] { return logged("attached to ChatGPT's page app://"); }, 30s)) << log();
  EXPECT_EQ(http_status(kSidecarPort, "/cdp-status"), "401");
  EXPECT_EQ(http_status(kSidecarPort, "/activity"), "401");
#ifndef __APPLE__
  // ChatGPT's DevTools are ours alone: no debug port, and the relay the sidecar uses
  // refuses whoever comes without the sidecar's token.
  EXPECT_EQ(http_status(9222, "/json/list"), "000");
  const auto relay = test::devtools_relay_port(log());
  ASSERT_NE(relay, 0) << log();
  EXPECT_EQ(http_status(relay, "/json/list"), "401");
#else
  // What the application's probe takes for a protected ChatGPT: its page listed on the
  // debug port, and the sidecar attached with the script injected.
  const auto targets = parsed(http_get(9222, "/json/list"));
  ASSERT_TRUE(targets.is_array()) << targets.dump();
  EXPECT_TRUE(std::any_of(targets.begin(), targets.end(), [](const json& target) {
    return target.value("type", "") == "page" && target.value("url", "").starts_with("app://");
  })) << targets.dump();
#endif
  const auto attached_chatgpt = chatgpt_processes();

  json reply;
  ASSERT_TRUE(eventually(
      [&] {
        reply = read_json_file(reply_file_);
        return reply.is_object();
      },
      20s));
  EXPECT_EQ(reply.value("type", ""), "reply");
  EXPECT_EQ(reply.value("id", 0), 1);
  ASSERT_TRUE(reply.contains("parts") && reply["parts"].is_array() && reply["parts"].size() == 1) << reply.dump();
  const auto cloaked = reply["parts"][0].get<std::string>();
  EXPECT_EQ(cloaked.find(kPrivateAddress), std::string::npos) << cloaked;
  EXPECT_NE(cloaked.find("Please write to "), std::string::npos) << cloaked;
  EXPECT_NE(cloaked.find(" about the Tuesday meeting."), std::string::npos) << cloaked;
  EXPECT_NE(cloaked, prompt_);

  // The address is what was replaced, by an address that stands in the prompt instead.
  ASSERT_TRUE(reply.contains("items") && reply["items"].is_array()) << reply.dump();
  const json* address = nullptr;
  for (const auto& item : reply["items"]) {
    if (item.value("original", "") == kPrivateAddress) address = &item;
  }
  ASSERT_NE(address, nullptr) << reply.dump();
  const auto twin = address->value("twin", "");
  EXPECT_NE(twin.find('@'), std::string::npos) << twin;
  EXPECT_NE(twin, kPrivateAddress);
  EXPECT_NE(cloaked.find(twin), std::string::npos) << cloaked;
  // The page gets the new pair only once the prompt is sent (with review, after the
  // user's yes); the answer restored with it raises totalUncloaked below.
  ASSERT_TRUE(reply.contains("pairs") && reply["pairs"].is_array()) << reply.dump();
  if (!reply.value("review", false)) {
    EXPECT_TRUE(std::any_of(reply["pairs"].begin(), reply["pairs"].end(),
                            [&](const json& pair) { return pair == json::array({twin, kPrivateAddress}); }))
        << reply.dump();
  }

  // Review as the settings ask: the stand-in's user answers "send".
  const auto settings = read_json_file(settings_file());
  ASSERT_TRUE(settings.is_object() && settings.contains("review")) << settings.dump();
  EXPECT_EQ(reply.value("review", !settings["review"].get<bool>()), settings["review"].get<bool>()) << reply.dump();

  // The totals in the shared settings rise: the prompt, what was replaced in it, and
  // the answer the page restored.
  EXPECT_TRUE(eventually([&] { return total("totalPrompts") > 0; }, 10s)) << total("totalPrompts");
  EXPECT_TRUE(eventually([&] { return total("totalRedacted") > 0; }, 10s)) << total("totalRedacted");
  EXPECT_TRUE(eventually([&] { return total("totalUncloaked") > 0; }, 10s)) << total("totalUncloaked");
  EXPECT_GE(total("totalRedacted"), static_cast<long>(reply["items"].size()));

  // Still attached after the prompt, and the application left that ChatGPT running.
  EXPECT_FALSE(logged("ChatGPT's page is no longer attached")) << log();
  EXPECT_EQ(chatgpt_processes(), attached_chatgpt);

  quit(app);
  EXPECT_TRUE(eventually([] { return chatgpt_processes().empty(); }, 10s));
}

}  // namespace
}  // namespace nw
