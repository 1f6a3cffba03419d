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

// Text nested `depth` levels deep: arrays around an object around a string.
std::string nested(int depth) {
  const int arrays = depth - 1;
  return std::string(arrays, '[') + R"({"a":"x"})" + std::string(arrays, ']');
}

struct DepthCase {
  const char* name;
  std::string text;
  bool too_deep;
};
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class Nesting : public ::testing::TestWithParam<DepthCase> {};

TEST_P(Nesting, DeeperThanTheLimitIsRefusedBeforeParsing) {
  const auto& c = GetParam();
  EXPECT_EQ(nests_deeper_than(c.text, kMaxNesting), c.too_deep);
  EXPECT_EQ(parse_bounded(c.text).is_discarded(), c.too_deep);
  EXPECT_EQ(parse_bounded<nlohmann::ordered_json>(c.text).is_discarded(), c.too_deep);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, Nesting,
    ::testing::Values(DepthCase{"Flat", R"({"ready":true})", false},
                      DepthCase{"AtTheLimit", nested(kMaxNesting), false},
                      DepthCase{"OneDeeper", nested(kMaxNesting + 1), true},
                      // Brackets inside strings, escaped quotes included, are text.
                      DepthCase{"BracketsInStrings", R"({"a":")" + std::string(200, '[') + R"(\"[[[["})", false},
                      DepthCase{"SiblingsDoNotAddUp", "[" + nested(40) + "," + nested(40) + "]", false},
                      DepthCase{"AMegabyteOfBrackets", std::string(1 << 20, '['), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The settings file skips members it does not know, however deep: depth alone does
// not make it invalid.
TEST(ParseStrict, AcceptsDeepUnknownMembers) {
  EXPECT_TRUE(parse_strict(R"({"enabled":true,"x":)" + nested(kMaxNesting + 1) + "}").ok());
}

}  // namespace
}  // namespace nw::json
