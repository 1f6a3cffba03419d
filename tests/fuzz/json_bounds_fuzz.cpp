// The bounded reader against nlohmann's own parser: for any text and small bounds
// (chosen by the first byte), the pass that builds no tree accepts exactly the
// documents that parse and stay within the bounds, and the bounded parse then gives
// the same value as a plain one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const nw::json::Bounds bounds{.max_depth = 1 + data[0] % 8, .max_values = 1 + std::size_t{data[0]} / 8 * 3};
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // Every value the parser meets, a key given twice included, counted through the
  // callback interface (the reader under test uses the event interface).
  std::size_t values = 0;
  int depth = 0;
  int deepest = 0;
  auto count = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      ++values;
      if (++depth > deepest) deepest = depth;
    } else if (event == Event::object_end || event == Event::array_end) {
      --depth;
    } else if (event == Event::value) {
      ++values;
    }
    return true;
  };
  const auto plain = nlohmann::json::parse(text.begin(), text.end(), count, /*allow_exceptions=*/false);
  const bool expected = !plain.is_discarded() && values <= bounds.max_values && deepest <= bounds.max_depth;

  if (nw::json::well_formed_within(text, bounds) != expected) __builtin_trap();
  const auto bounded = nw::json::parse_bounded(text, bounds);
  if (bounded.is_discarded() == expected) __builtin_trap();
  if (expected && bounded != nlohmann::json::parse(text, nullptr, false)) __builtin_trap();
  return 0;
}
