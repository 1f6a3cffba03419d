/*
 * Checks the rank ladder and resolve() against a hand-written copy of the nine rows. One test pins
 * every row of kLadder. A parameterised test feeds resolve() the totals on both sides of each
 * threshold and compares the tier, progress, remaining points and next rank. Two JSON tests pin
 * the key order and values that nlohmann::ordered_json produces for a Rank and for a resolved
 * total.
 */
#include "ranks.hpp"

#include <gtest/gtest.h>

namespace nw::ranks {
namespace {

// The ladder as the product defines it, written out independently of kLadder.
constexpr Rank kExpectedLadder[9] = {
    {1, "Initiate", 0, 0x9CA3AF, 0x6B7280, 0x94A3B8},
    {2, "Apprentice Cloaker", 10, 0xF59E0B, 0xB45309, 0xD97706},
    {3, "Shadow Adept", 50, 0xE2E8F0, 0x94A3B8, 0xCBD5E1},
    {4, "Phantom Agent", 150, 0xFDE68A, 0xB8860B, 0xF59E0B},
    {5, "Cipher Sentinel", 400, 0x5EEAD4, 0x0D7377, 0x14B8A6},
    {6, "Master of Disguise", 1000, 0xC4B5FD, 0x7C3AED, 0x8B5CF6},
    {7, "007 Level Cloaking", 2500, 0x93C5FD, 0x1D4ED8, 0x3B82F6},
    {8, "Cloak Grandmaster", 6000, 0xFCA5A5, 0xB91C1C, 0xEF4444},
    {9, "Privacy Legend", 15000, 0xFCD34D, 0xF472B6, 0xF59E0B},
};

// Comparing row by row, with the index streamed into the failure message, points at the first row
// that differs instead of failing on the whole array.
TEST(Ladder, HasTheNineRowsInOrder) {
  ASSERT_EQ(kLadder.size(), 9u);
  for (std::size_t i = 0; i < kLadder.size(); ++i) {
    EXPECT_EQ(kLadder[i], kExpectedLadder[i]) << "row " << i;
  }
}

// One expected outcome of resolve(). The tier is 1-based, and progress and remaining are measured
// towards the next threshold.
struct Boundary {
  std::uint32_t total;
  std::uint32_t tier;
  const char* name;
  double progress;
  std::uint32_t remaining;
};
// Lets gtest name each case by its total instead of printing the struct as raw bytes.
void PrintTo(const Boundary& c, std::ostream* os) { *os << "total " << c.total; }

class ResolveBoundary : public ::testing::TestWithParam<Boundary> {};

TEST_P(ResolveBoundary, PlacesTheTotalOnTheLadder) {
  const auto& c = GetParam();
  // Tiers start at 1 while ladder rows and resolved.index start at 0, so tier 3 maps to row 2.
  const auto index = c.tier - 1;
  auto resolved = resolve(c.total);
  EXPECT_EQ(resolved.rank.name, c.name);
  EXPECT_EQ(resolved.rank, kExpectedLadder[index]);
  EXPECT_EQ(resolved.index, index);
  // Progress is (total - threshold) / (next threshold - threshold): total 49 in tier 2 gives
  // (49-10)/(50-10) = 39/40, and remaining is 50-49 = 1. The top tier has no next threshold, so it
  // reports 1.0 and 0.
  EXPECT_DOUBLE_EQ(resolved.progress, c.progress);
  EXPECT_EQ(resolved.remaining, c.remaining);
  EXPECT_EQ(resolved.total, c.total);
  // Only tier 9 counts as the top, and only below it is next filled, with the row that follows.
  EXPECT_EQ(resolved.isMax, c.tier == 9);
  if (c.tier < 9) {
    ASSERT_TRUE(resolved.next.has_value());
    EXPECT_EQ(*resolved.next, kExpectedLadder[index + 1]);
  } else {
    EXPECT_FALSE(resolved.next.has_value());
  }
}

// Each threshold T with T-1 beside it: the last total of a rank and the first of the next.
INSTANTIATE_TEST_SUITE_P(Totals, ResolveBoundary,
                         ::testing::Values(Boundary{0, 1, "Initiate", 0.0, 10},
                                           Boundary{9, 1, "Initiate", 0.9, 1},
                                           Boundary{10, 2, "Apprentice Cloaker", 0.0, 40},
                                           Boundary{49, 2, "Apprentice Cloaker", 39.0 / 40.0, 1},
                                           Boundary{50, 3, "Shadow Adept", 0.0, 100},
                                           Boundary{149, 3, "Shadow Adept", 99.0 / 100.0, 1},
                                           Boundary{150, 4, "Phantom Agent", 0.0, 250},
                                           Boundary{399, 4, "Phantom Agent", 249.0 / 250.0, 1},
                                           Boundary{400, 5, "Cipher Sentinel", 0.0, 600},
                                           Boundary{999, 5, "Cipher Sentinel", 599.0 / 600.0, 1},
                                           Boundary{1000, 6, "Master of Disguise", 0.0, 1500},
                                           Boundary{2499, 6, "Master of Disguise", 1499.0 / 1500.0, 1},
                                           Boundary{2500, 7, "007 Level Cloaking", 0.0, 3500},
                                           Boundary{5999, 7, "007 Level Cloaking", 3499.0 / 3500.0, 1},
                                           Boundary{6000, 8, "Cloak Grandmaster", 0.0, 9000},
                                           Boundary{14999, 8, "Cloak Grandmaster", 8999.0 / 9000.0, 1},
                                           Boundary{15000, 9, "Privacy Legend", 1.0, 0},
                                           Boundary{4294967295u, 9, "Privacy Legend", 1.0, 0}));

// ordered_json keeps keys in the order the Rank serializer writes them, and the colours come out
// as plain integers: 0x9CA3AF is 10265519.
TEST(RankJson, FieldsInOrderWithColoursAsDecimals) {
  EXPECT_EQ(nlohmann::ordered_json(kLadder[0]).dump(),
            R"({"tier":1,"name":"Initiate","threshold":0,"ring0":10265519,"ring1":7041664,"accent":9741240})");
}

// resolve(9) sits in tier 1, so next holds the tier-2 row and appears between index and progress.
TEST(ResolvedJson, BelowTheTopCarriesNextInOrder) {
  auto json = nlohmann::ordered_json(resolve(9));
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rank", "index", "next", "progress", "remaining", "isMax", "total"}));
  EXPECT_EQ(json["next"]["name"], "Apprentice Cloaker");
}

TEST(ResolvedJson, AtTheTopLeavesNextOut) {
  // The largest 32-bit total still resolves to the top tier. With no next rank the key is left out
  // entirely rather than written as null, and progress is printed as 1.0.
  auto json = nlohmann::ordered_json(resolve(4294967295u));
  EXPECT_FALSE(json.contains("next"));
  EXPECT_EQ(json.dump(),
            R"({"rank":{"tier":9,"name":"Privacy Legend","threshold":15000,"ring0":16569165,"ring1":16020150,)"
            R"("accent":16096779},"index":8,"progress":1.0,"remaining":0,"isMax":true,"total":4294967295})");
}

}  // namespace
}  // namespace nw::ranks
