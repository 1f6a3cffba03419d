#pragma once
// Readers for JSON that other programs wrote. The strict reader is for documents
// whose writers we share with other programs: a key given twice in one object,
// malformed text, or anything but whitespace after the value makes the whole document
// invalid. The bounded reader, for answers that arrive over the network, refuses text
// nested deeper, or holding more values, than any real answer does, before a tree is
// built: a hostile answer of a megabyte of "[" or of twenty megabytes of "{}," would
// otherwise cost a tree of many times its size.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace nw::json {

inline constexpr int kMaxNesting = 64;
// Values of every kind (objects, arrays, scalars; keys not counted). The largest real
// answer, the sidecar's features record with ten thousand custom entities, holds well
// under a tenth of this.
inline constexpr std::size_t kMaxValues = 1'000'000;

struct Bounds {
  int max_depth = kMaxNesting;
  std::size_t max_values = kMaxValues;
};

// True when arrays and objects in `text` nest deeper than `max_depth` (brackets inside
// strings do not count).
bool nests_deeper_than(std::string_view text, int max_depth);

// True when `text` is one well-formed JSON document within `bounds`. Builds no tree:
// it stops at the first value past a bound, and keeps no more than one token at a time.
bool well_formed_within(std::string_view text, Bounds bounds);

Result<nlohmann::json> parse_strict(std::string_view text);

// nlohmann's parse without exceptions: a discarded value for malformed text and for
// text past `bounds`.
template <class Json = nlohmann::json>
Json parse_bounded(std::string_view text, Bounds bounds = {}) {
  if (!well_formed_within(text, bounds)) return Json(nlohmann::json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace nw::json
