// settings.json as any program on the machine may have left it: reading never crashes,
// and whatever reads back is written out as a file that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/app_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = nw::parse_settings_file(text);
  if (!parsed) return 0;
  auto again = nw::parse_settings_file(nw::serialize_settings_file(parsed.value()));
  if (!again || !(again.value() == parsed.value())) std::abort();
  return 0;
}
