#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nw::text {

// Replaces every invalid UTF-8 sequence with U+FFFD, as a lossy decoder does.
std::string replace_invalid_utf8(std::string_view bytes);

// Removes white space (space, tab, CR, LF, FF, VT) at both ends.
std::string trim(std::string_view text);

// The words of `text` split on white space, empty ones left out.
std::vector<std::string> split_whitespace(std::string_view text);

// `text` cut to its first `max_chars` UTF-8 characters, never inside one.
std::string cut_to_chars(std::string text, std::size_t max_chars);

}  // namespace nw::text
