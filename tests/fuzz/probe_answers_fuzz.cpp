// The bodies the probes and the health loop read from the debug port and the sidecar:
// /json/list, /health and /cdp-status. Any body is an answer or no answer, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chatgpt/probes.hpp"
#include "sidecar/health_loop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)nw::chatgpt::lists_chatgpt_page(body, "app://");
  (void)nw::chatgpt::lists_chatgpt_page(body, "https://chatgpt.com/");
  (void)nw::chatgpt::health_says_ready(body);
  (void)nw::chatgpt::cdp_status_says_attached(body);
  if (auto status = nw::sidecar::classify_health(body)) (void)nlohmann::ordered_json(*status).dump();
  return 0;
}
