#include "base/json_strict.hpp"

#include <gtest/gtest.h>

namespace nw::json {
namespace {

struct Case {
  const char* text;
  bool valid;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }

class ParseStrict : public ::testing::TestWithParam<Case> {};

TEST_P(ParseStrict, AcceptsOnlyWellFormedDocumentsWithoutDuplicateKeys) {
  auto result = parse_strict(GetParam().text);
  EXPECT_EQ(result.ok(), GetParam().valid) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Documents, ParseStrict,
                         ::testing::Values(Case{R"({"a":1})", true},
                                           Case{" \t\r\n{\"a\":1} \t\r\n", true},
                                           Case{R"({"a":{"b":1},"b":{"b":2}})", true},  // same key, other objects
                                           Case{R"({"a":1,"a":2})", false},
                                           Case{R"({"o":{"b":1,"b":1}})", false},
                                           Case{R"({"a":1}x)", false},
                                           Case{R"({"a":1}{})", false},
                                           Case{R"({"a":1)", false},
                                           Case{"", false},
                                           Case{"{\"a\":1}\f", false}));  // form feed is not JSON whitespace

TEST(ParseStrictError, NamesTheDuplicatedKey) {
  auto result = parse_strict(R"({"enabled":true,"enabled":false})");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "duplicate key \"enabled\"");
}

}  // namespace
}  // namespace nw::json
