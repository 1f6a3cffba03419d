/*
 * Tests emit_if_changed, which compares a previous and a current settings snapshot and reports
 * through an EmitEvent callback. The fixture's recorder captures each call's name and payload in
 * order, so tests check both which events fire and their sequence. A change to a switch such as
 * enabled alone sends nothing. A change in any of the three totals sends a stats event with
 * cloaked, uncloaked, prompts and rank. A change of resolved rank, upward or downward, then adds a
 * rank-up event carrying the new ladder row.
 */
#include "stats.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nw::stats {
namespace {

struct Emitted {
  std::string name;
  nlohmann::ordered_json payload;
};

class EmitIfChanged : public ::testing::Test {
 public:
  // Static and public so the parameter list can build values outside any test body; fields not set
  // keep AppSettings defaults.
  static AppSettings totals(std::uint32_t redacted, std::uint32_t uncloaked = 0, std::uint32_t prompts = 0) {
    AppSettings s;
    s.totalRedacted = redacted;
    s.totalUncloaked = uncloaked;
    s.totalPrompts = prompts;
    return s;
  }

 protected:
  // The lambda captures this, so it must not outlive the fixture; each call appends to events_ in
  // arrival order.
  EmitEvent recorder() {
    return [this](std::string_view name, const nlohmann::ordered_json& payload) {
      events_.push_back({std::string(name), payload});
    };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }

  std::vector<Emitted> events_;
};

TEST_F(EmitIfChanged, UnchangedTotalsEmitNothingEvenWhenSwitchesDiffer) {
  auto previous = totals(5, 1, 2);
  auto current = previous;
  current.enabled = false;
  emit_if_changed(recorder(), previous, current);
  EXPECT_TRUE(events_.empty());
}

struct OneTotal {
  const char* name;
  AppSettings current;
};
// Gives each parameter a readable name in failure output.
void PrintTo(const OneTotal& c, std::ostream* os) { *os << c.name; }

class OneTotalChanged : public EmitIfChanged, public ::testing::WithParamInterface<OneTotal> {};

TEST_P(OneTotalChanged, SendsStatsWithoutRankUp) {
  const auto& current = GetParam().current;
  emit_if_changed(recorder(), totals(5, 1, 2), current);
  ASSERT_THAT(names(), ::testing::ElementsAre("stats"));
  const nlohmann::ordered_json expected{{"cloaked", current.totalRedacted},
                                        {"uncloaked", current.totalUncloaked},
                                        {"prompts", current.totalPrompts},
                                        {"rank", ranks::resolve(current.totalRedacted)}};
  // Compared as dump() strings, so member order matters as well as values.
  EXPECT_EQ(events_[0].payload.dump(), expected.dump());
}

INSTANTIATE_TEST_SUITE_P(Totals, OneTotalChanged,
                         ::testing::Values(OneTotal{"Cloaked", EmitIfChanged::totals(6, 1, 2)},
                                           OneTotal{"Uncloaked", EmitIfChanged::totals(5, 2, 2)},
                                           OneTotal{"Prompts", EmitIfChanged::totals(5, 1, 3)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Going from 9 to 10 crosses into ladder row 1, so rank-up follows stats and carries kLadder[1].
TEST_F(EmitIfChanged, CrossingAThresholdSendsStatsThenTheNewRow) {
  emit_if_changed(recorder(), totals(9), totals(10));
  ASSERT_THAT(names(), ::testing::ElementsAre("stats", "rank-up"));
  EXPECT_EQ(events_[1].payload, nlohmann::ordered_json(ranks::kLadder[1]));
}

TEST_F(EmitIfChanged, WithinARankSendsStatsOnly) {
  emit_if_changed(recorder(), totals(10), totals(12));
  EXPECT_THAT(names(), ::testing::ElementsAre("stats"));
}

TEST_F(EmitIfChanged, FallingTotalsAnnounceTheLowerRank) {
  emit_if_changed(recorder(), totals(60, 3, 9), totals(0));
  ASSERT_THAT(names(), ::testing::ElementsAre("stats", "rank-up"));
  EXPECT_EQ(events_[0].payload["cloaked"], 0);
  EXPECT_EQ(events_[0].payload["uncloaked"], 0);
  EXPECT_EQ(events_[0].payload["prompts"], 0);
  EXPECT_EQ(events_[1].payload["name"], "Initiate");
}

}  // namespace
}  // namespace nw::stats
