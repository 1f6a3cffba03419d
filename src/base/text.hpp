#pragma once

#include <string>
#include <string_view>

namespace nw::text {

// Replaces every invalid UTF-8 sequence with U+FFFD, as a lossy decoder does.
std::string replace_invalid_utf8(std::string_view bytes);

// Removes white space (space, tab, CR, LF, FF, VT) at both ends.
std::string trim(std::string_view text);

}  // namespace nw::text
