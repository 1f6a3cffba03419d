/*
 * Checks the JSON helpers. parse_strict must reject malformed text, trailing text and a key
 * repeated within one object. nests_deeper_than and parse_bounded must refuse text nested past
 * kMaxNesting. well_formed_within and parse_bounded must refuse text with more values, or deeper
 * nesting, than a Bounds allows. parse_bounded is checked as both nlohmann::json and
 * nlohmann::ordered_json, and a refusal shows as a discarded value.
 */
#include "base/json_strict.hpp"

#include <functional>
#include <string>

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

// Only space, tab, CR and LF count as surrounding whitespace. The same key in two different
// objects is allowed, but a key repeated inside one object is refused at any depth.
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

// The error quotes the repeated key.
TEST(ParseStrictError, NamesTheDuplicatedKey) {
  auto result = parse_strict(R"({"enabled":true,"enabled":false})");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "duplicate key \"enabled\"");
}

// Text nested `depth` levels deep: arrays around an object around a string.
std::string nested(int depth) {
  // nested(3) is [[{"a":"x"}]]: two arrays plus the object give depth 3, and the string inside
  // does not add a level, since nested(kMaxNesting) must pass.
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
  // The three checks must agree: text too deep for nests_deeper_than must be discarded by both
  // parse_bounded forms.
  EXPECT_EQ(nests_deeper_than(c.text, kMaxNesting), c.too_deep);
  EXPECT_EQ(parse_bounded(c.text).is_discarded(), c.too_deep);
  EXPECT_EQ(parse_bounded<nlohmann::ordered_json>(c.text).is_discarded(), c.too_deep);
}

// In BracketsInStrings, 200 brackets and an escaped quote sit inside one string and add no depth.
// SiblingsDoNotAddUp places two depth-40 values side by side in one array, which gives depth 41,
// not 80. AMegabyteOfBrackets is 1048576 unclosed brackets.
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

// `count` zeros in one array: count + 1 values.
std::string zeros(std::size_t count) {
  // zeros(9) holds nine zeros, which with the array itself makes ten values.
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
  return text + "]";
}

// `count` empty objects in one array, as a hostile answer sends them.
std::string empty_objects(std::size_t count) {
  std::string text = "[";
  // Room for the brackets and three characters per object, so the seven-million case grows the
  // string only once.
  text.reserve(3 * count + 2);
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
  return text + "]";
}

struct CountCase {
  const char* name;
  std::function<std::string()> make;  // made when the case runs: some are large
  // Fields not set in a case keep Bounds' own defaults; {} leaves every field at its default.
  Bounds bounds;
  bool within;
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class ValueCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(ValueCount, MoreValuesThanTheCallerAllowsAreRefused) {
  const auto& c = GetParam();
  const auto text = c.make();
  // All three checks must agree on each case.
  EXPECT_EQ(well_formed_within(text, c.bounds), c.within);
  EXPECT_EQ(parse_bounded(text, c.bounds).is_discarded(), !c.within);
  EXPECT_EQ(parse_bounded<nlohmann::ordered_json>(text, c.bounds).is_discarded(), !c.within);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ValueCount,
    ::testing::Values(CountCase{"AtTheLimit", [] { return zeros(9); }, {.max_values = 10}, true},
                      CountCase{"OneMore", [] { return zeros(10); }, {.max_values = 10}, false},
                      // Keys are not values; members are: {"a":1,"b":{}} holds three.
                      CountCase{"ObjectMembers", [] { return R"({"a":1,"b":{}})"; }, {.max_values = 3}, true},
                      CountCase{"ObjectMembersOverTheLimit", [] { return R"({"a":1,"b":{}})"; }, {.max_values = 2},
                                false},
                      CountCase{"DepthStillCounts", [] { return nested(5); }, {.max_depth = 4}, false},
                      // Twenty megabytes of "{}," from whatever listens on a port.
                      CountCase{"HostileManyObjects", [] { return empty_objects(7'000'000); }, {}, false},
                      // A features record with ten thousand custom entities stays well inside.
                      CountCase{"TenThousandEntities",
                                []() -> std::string {
                                  // Each entry is an object with five members, so the record comes
                                  // to over sixty thousand values and several megabytes, and the
                                  // default bounds must still accept it.
                                  nlohmann::json entries = nlohmann::json::array();
                                  for (int i = 0; i < 10'000; ++i) {
                                    entries.push_back({{"id", std::to_string(i)},
                                                       {"value", std::string(200, 'v')},
                                                       {"category", "Custom"},
                                                       {"substitute", std::string(200, 's')},
                                                       {"locked", false}});
                                  }
                                  return nlohmann::json{{"entities", {{"entries", entries}}}}.dump();
                                },
                                {},
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WellFormedWithin, MalformedOrTrailingTextIsNot) {
  // Empty, cut short, followed by extra text, missing a value, or an unclosed string: both
  // functions reject every one.
  for (const char* text : {"", "[1,", R"({"a":1}x)", R"({"a":})", "[1] [2]", "\"unterminated"}) {
    EXPECT_FALSE(well_formed_within(text, {})) << text;
    EXPECT_TRUE(parse_bounded(text).is_discarded()) << text;
  }
  // Surrounding spaces and every scalar kind are accepted.
  EXPECT_TRUE(well_formed_within(" {\"a\":[1,2.5,\"x\",null,true]} ", {}));
}

// The settings file skips members it does not know, however deep: depth alone does
// not make it invalid.
TEST(ParseStrict, AcceptsDeepUnknownMembers) {
  // A member one level past kMaxNesting still parses, so parse_strict is not held to the nesting
  // limit.
  EXPECT_TRUE(parse_strict(R"({"enabled":true,"x":)" + nested(kMaxNesting + 1) + "}").ok());
}

}  // namespace
}  // namespace nw::json
