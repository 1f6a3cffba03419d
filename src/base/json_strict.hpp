#pragma once
// Readers for JSON that other programs wrote. The strict reader is for documents
// whose writers we share with other programs: a key given twice in one object,
// malformed text, or anything but whitespace after the value makes the whole document
// invalid. The bounded reader, for answers that arrive over the network, refuses text
// nested deeper than any real answer is, before a tree is built: a hostile answer of
// a megabyte of "[" would otherwise cost a tree of a hundred times its size.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace nw::json {

inline constexpr int kMaxNesting = 64;

// True when arrays and objects in `text` nest deeper than `max_depth` (brackets inside
// strings do not count).
bool nests_deeper_than(std::string_view text, int max_depth);

Result<nlohmann::json> parse_strict(std::string_view text);

// nlohmann's parse without exceptions: a discarded value for malformed text and for
// text nested deeper than kMaxNesting.
template <class Json = nlohmann::json>
Json parse_bounded(std::string_view text) {
  if (nests_deeper_than(text, kMaxNesting)) return Json(nlohmann::json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace nw::json
