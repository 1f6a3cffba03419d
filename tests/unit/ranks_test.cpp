#include "ranks.hpp"

#include <gtest/gtest.h>

namespace nw::ranks {
namespace {

struct Boundary {
  std::uint32_t total;
  std::uint64_t index;
  const char* name;
  double progress;
  std::uint32_t remaining;
};
void PrintTo(const Boundary& c, std::ostream* os) { *os << "total " << c.total; }

class ResolveBoundary : public ::testing::TestWithParam<Boundary> {};

TEST_P(ResolveBoundary, PlacesTheTotalOnTheLadder) {
  const auto& c = GetParam();
  auto resolved = resolve(c.total);
  EXPECT_EQ(resolved.index, c.index);
  EXPECT_EQ(resolved.rank.name, c.name);
  EXPECT_EQ(resolved.rank.tier, c.index + 1);
  EXPECT_DOUBLE_EQ(resolved.progress, c.progress);
  EXPECT_EQ(resolved.remaining, c.remaining);
  EXPECT_EQ(resolved.total, c.total);
  EXPECT_EQ(resolved.isMax, c.index == 8);
  EXPECT_EQ(resolved.next.has_value(), c.index < 8);
  if (resolved.next) {
    EXPECT_EQ(*resolved.next, kLadder[c.index + 1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Totals, ResolveBoundary,
                         ::testing::Values(Boundary{0, 0, "Initiate", 0.0, 10},
                                           Boundary{9, 0, "Initiate", 0.9, 1},
                                           Boundary{10, 1, "Apprentice Cloaker", 0.0, 40},
                                           Boundary{49, 1, "Apprentice Cloaker", 39.0 / 40.0, 1},
                                           Boundary{2500, 6, "007 Level Cloaking", 0.0, 3500},
                                           Boundary{14999, 7, "Cloak Grandmaster", 8999.0 / 9000.0, 1},
                                           Boundary{15000, 8, "Privacy Legend", 1.0, 0},
                                           Boundary{4294967295u, 8, "Privacy Legend", 1.0, 0}));

TEST(RankJson, FieldsInOrderWithColoursAsDecimals) {
  EXPECT_EQ(nlohmann::ordered_json(kLadder[0]).dump(),
            R"({"tier":1,"name":"Initiate","threshold":0,"ring0":10265519,"ring1":7041664,"accent":9741240})");
}

TEST(ResolvedJson, BelowTheTopCarriesNextInOrder) {
  auto json = nlohmann::ordered_json(resolve(9));
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rank", "index", "next", "progress", "remaining", "isMax", "total"}));
  EXPECT_EQ(json["next"]["name"], "Apprentice Cloaker");
}

TEST(ResolvedJson, AtTheTopLeavesNextOut) {
  auto json = nlohmann::ordered_json(resolve(4294967295u));
  EXPECT_FALSE(json.contains("next"));
  EXPECT_EQ(json.dump(),
            R"({"rank":{"tier":9,"name":"Privacy Legend","threshold":15000,"ring0":16569165,"ring1":16020150,)"
            R"("accent":16096779},"index":8,"progress":1.0,"remaining":0,"isMax":true,"total":4294967295})");
}

}  // namespace
}  // namespace nw::ranks
