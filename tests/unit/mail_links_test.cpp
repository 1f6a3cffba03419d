// The percent-encoding of the mail links, byte by byte.
#include <gtest/gtest.h>

#include "mail_links.hpp"

namespace nw::commands {
namespace {

// text is a std::string, so the NUL byte built with an explicit length of 2 is kept.
struct EncodingCase {
  const char* name;
  std::string text;
  const char* encoded;
};
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class Urlencoding : public ::testing::TestWithParam<EncodingCase> {};

// Only letters, digits and - _ . ~ pass unchanged. Every other byte becomes % followed by two
// uppercase hex digits.
TEST_P(Urlencoding, KeepsOnlyUnreservedBytes) { EXPECT_EQ(urlencoding(GetParam().text), GetParam().encoded); }

// Multi-byte UTF-8 is encoded byte by byte. U+2014 is E2 80 94 and é is C3 A9. The % sign itself
// becomes %25. Empty input stays empty.
INSTANTIATE_TEST_SUITE_P(
    Texts, Urlencoding,
    ::testing::Values(EncodingCase{"Unreserved", "A-z_0.9~", "A-z_0.9~"},
                      EncodingCase{"Space", "a b", "a%20b"},
                      EncodingCase{"LineFeed", "\n", "%0A"},
                      EncodingCase{"EmDash", "\u2014", "%E2%80%94"},
                      EncodingCase{"Parentheses", "(v1.0.2)", "%28v1.0.2%29"},
                      EncodingCase{"LinkDelimiters", "@:/?&=+#%", "%40%3A%2F%3F%26%3D%2B%23%25"},
                      EncodingCase{"UppercaseHex", "\u00e9\x7f", "%C3%A9%7F"},
                      EncodingCase{"NulAndHighByte", std::string("\0\xff", 2), "%00%FF"},
                      EncodingCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nw::commands
