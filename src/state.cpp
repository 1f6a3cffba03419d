/*
 * Serialises the dashboard snapshot and gathers it. to_json adds an "os" tag chosen at compile
 * time. snapshot() reads the settings, rank, sidecar status and launcher status in turn, then asks
 * the platform two questions through the launcher's blocking() helper.
 */
#include "state.hpp"

namespace nw {

namespace {

// The page words its ChatGPT install gate for the system it runs on.
constexpr const char* kOs =
#if defined(__APPLE__)
    "macos";
#elif defined(_WIN32)
    "windows";
#else
    "linux";
#endif

}  // namespace

void to_json(nlohmann::ordered_json& out, const AppSnapshot& snapshot) {
  out = nlohmann::ordered_json{{"settings", snapshot.settings},
                               {"sidecar", snapshot.sidecar},
                               {"chatgpt", snapshot.chatgpt},
                               {"rank", snapshot.rank},
                               {"needsAccessibility", snapshot.needsAccessibility},
                               {"launchAtLoginSupported", snapshot.launchAtLoginSupported},
                               {"os", kOs}};
}

boost::asio::awaitable<AppSnapshot> snapshot(const Backend& backend) {
  AppSnapshot result;
  result.settings = backend.settings->snapshot();
  // The rank is resolved from the redacted total in the settings read just above.
  result.rank = ranks::resolve(result.settings.totalRedacted);
  result.sidecar = backend.sidecar->status();
  result.chatgpt = co_await backend.chatgpt->status();
  // The lambda holds its own copy of the platform shared_ptr, so the platform stays alive while
  // the blocking job runs.
  auto [accessibility, login] = co_await backend.chatgpt->blocking([platform = backend.platform] {
    const bool accessibility = platform->needs_accessibility();
    return std::pair{accessibility, platform->launch_at_login_supported()};
  });
  result.needsAccessibility = accessibility;
  result.launchAtLoginSupported = login;
  co_return result;
}

}  // namespace nw
