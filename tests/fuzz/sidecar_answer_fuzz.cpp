// A forwarded command's answer from the sidecar, read and handed to the page as the
// bridge encodes it: any status and body ends as a value or an error text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands.hpp"
#include "shell/page_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned status = 100u + (data[0] | (data[1] << 8)) % 500u;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const nw::shell::Reply reply = nw::commands::read_sidecar_answer(status, body);
  (void)nw::shell::encode_reply(reply);
  return 0;
}
