/*
 * Tests replace_invalid_utf8 over a table of byte strings, and tests trim on whitespace. Valid
 * multi-byte text must pass unchanged. Each rejected byte becomes one replacement mark, so a
 * malformed sequence yields as many marks as it has bytes.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace nw::text {
namespace {

struct Case {
  std::string bytes;
  std::string expected;
};
// Prints only the length, since raw invalid bytes would garble test output.
void PrintTo(const Case& c, std::ostream* os) { *os << c.bytes.size() << " bytes"; }

class ReplaceInvalidUtf8 : public ::testing::TestWithParam<Case> {};

TEST_P(ReplaceInvalidUtf8, KeepsValidTextAndReplacesEachBadByte) {
  EXPECT_EQ(replace_invalid_utf8(GetParam().bytes), GetParam().expected);
}

// U+FFFD encoded in UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(Bytes, ReplaceInvalidUtf8,
                         ::testing::Values(Case{"/Applications/ChatGPT.app", "/Applications/ChatGPT.app"},
                                           Case{"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x94\x92", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x94\x92"},
                                           Case{"a\xFFz", "a" + kReplacement + "z"},
                                           Case{"\xC3", kReplacement},                      // cut short
                                           Case{"\xC0\xAF", kReplacement + kReplacement},   // overlong
                                           Case{"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // surrogate
                                           Case{"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement}));

// An all-whitespace input trims to empty, while inner spaces stay.
TEST(Trim, RemovesWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  /usr/bin/node\n"), "/usr/bin/node");
  EXPECT_EQ(trim("\t\r\n "), "");
  EXPECT_EQ(trim("a b"), "a b");
}

}  // namespace
}  // namespace nw::text
