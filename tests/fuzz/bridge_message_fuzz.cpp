// Whatever a page posts to the bridge: a message or a refusal, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/page_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = nw::shell::parse_bridge_message(text);
  if (message && message.value().kind == nw::shell::BridgeMessage::Kind::Invoke) (void)message.value().args.dump();
  return 0;
}
