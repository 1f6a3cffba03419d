/*
 * Checks the settings file format both ways. serialize_settings_file writes AppSettings as
 * indented JSON with the keys in a fixed order. parse_settings_file fills any missing key from the
 * defaults and skips keys it does not know. Any malformed document, or any value of the wrong type
 * or out of range, fails the whole parse rather than the one field.
 */
#include "settings/app_settings.hpp"

#include <gtest/gtest.h>

namespace nw {
namespace {

// The comparison is exact text, so it pins the key order, the two-space indent and the final brace
// with nothing after it.
TEST(AppSettingsFile, DefaultsSerialiseInTableOrderWithoutTrailingNewline) {
  EXPECT_EQ(serialize_settings_file(AppSettings{}),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"review\": true,\n"
            "  \"remember\": true,\n"
            "  \"revealInBubbles\": false,\n"
            "  \"launchAtLogin\": true,\n"
            "  \"toldTray\": false,\n"
            "  \"totalRedacted\": 0,\n"
            "  \"totalUncloaked\": 0,\n"
            "  \"totalPrompts\": 0\n"
            "}");
}

TEST(AppSettingsFile, RoundTripsEveryField) {
  // 4294967295 is the largest count that parses, since 4294967296 is rejected below; the round
  // trip shows it comes back unchanged.
  AppSettings settings{false, false, false, true, false, true, 4294967295u, 7, 8};
  auto parsed = parse_settings_file(serialize_settings_file(settings));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value(), settings);
}

TEST(AppSettingsFile, PartialFileTakesDefaultsForMissingKeys) {
  // Only one key is present, so every other field must equal its value in a default-constructed
  // AppSettings.
  auto parsed = parse_settings_file(R"({"totalRedacted": 12})");
  ASSERT_TRUE(parsed.ok());
  AppSettings expected;
  expected.totalRedacted = 12;
  EXPECT_EQ(parsed.value(), expected);
}

TEST(AppSettingsFile, UnknownKeysAreSkipped) {
  // The unknown values here are an object holding an array, and a null; both are skipped and the
  // known key still applies.
  auto parsed = parse_settings_file(R"({"review": false, "theme": {"dark": [1, 2]}, "x": null})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed.value().review);
}

class InvalidSettingsFile : public ::testing::TestWithParam<const char*> {};

TEST_P(InvalidSettingsFile, IsRejectedWhole) { EXPECT_FALSE(parse_settings_file(GetParam()).ok()) << GetParam(); }

// Each document breaks one rule: a duplicate key; a count that is negative, fractional, written as
// a float (even 1.0), past 4294967295, or a string; a number or null where a bool belongs; a root
// that is not an object; trailing text; an unclosed object.
INSTANTIATE_TEST_SUITE_P(Documents, InvalidSettingsFile,
                         ::testing::Values(R"({"enabled": true, "enabled": false})",
                                           R"({"totalPrompts": -1})",
                                           R"({"totalPrompts": 1.5})",
                                           R"({"totalPrompts": 1.0})",
                                           R"({"totalPrompts": 4294967296})",
                                           R"({"totalPrompts": 18446744073709551616})",
                                           R"({"totalPrompts": "3"})",
                                           R"({"enabled": 1})",
                                           R"({"enabled": null})",
                                           R"([true])",
                                           R"({"enabled": true} trailing)",
                                           "{\"enabled\": true"));

}  // namespace
}  // namespace nw
