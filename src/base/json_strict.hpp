#pragma once
// A strict JSON reader for documents whose writers we share with other programs:
// a key given twice in one object, malformed text, or anything but whitespace
// after the value makes the whole document invalid.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace nw::json {

Result<nlohmann::json> parse_strict(std::string_view text);

}  // namespace nw::json
