/*
 * Byte-level text helpers: repairing invalid UTF-8, trimming and splitting on ASCII white space,
 * and cutting to a count of UTF-8 characters. The repair walks the input one sequence at a time.
 * It copies each sequence that valid_sequence_length accepts, and for a rejected one it emits
 * U+FFFD for a single byte and resumes at the next byte.
 */
#include "base/text.hpp"

namespace nw::text {

namespace {

// Length of the valid UTF-8 sequence starting at `at`, or 0 when it is invalid.
size_t valid_sequence_length(std::string_view bytes, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length;
  // The second byte's range is narrowed per lead byte to reject overlong forms, surrogates and
  // code points past U+10FFFF. Lead bytes C0, C1 and F5 upward never reach here.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 followed by 80..9F would be an overlong encoding of a code point below U+0800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 with 80..8F would be overlong, below U+10000; F4 with 90 or above would be past U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid, so a trailing lead byte is replaced
  // rather than read past the end.
  if (at + length > bytes.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    if (size_t length = valid_sequence_length(bytes, at)) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only one byte is consumed, so the bytes after it are judged on their own; e.g. C3 41
      // yields U+FFFD and then "A".
      ++at;
    }
  }
  return out;
}

std::string trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  // A non-space exists here, so find_last_not_of cannot fail; for "  ab " begin is 2, last is 3,
  // length 2.
  return std::string(text.substr(begin, text.find_last_not_of(kSpace) - begin + 1));
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (start < text.size()) {
    while (start < text.size() && is_space(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return words;
}

std::string cut_to_chars(std::string text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte but a continuation byte (10xxxxxx) begins a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Cuts just before the lead byte of character max_chars+1; e.g. "héllo" (é is C3 A9) with
    // max_chars 2 cuts at byte 3, giving "hé". When the text has no more than max_chars characters
    // it comes back whole.
    if (chars++ == max_chars) {
      text.resize(i);
      break;
    }
  }
  return text;
}

}  // namespace nw::text
