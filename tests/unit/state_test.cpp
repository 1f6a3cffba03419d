// The snapshot the dashboard asks for: every part, in its order.
#include <gtest/gtest.h>

#include "state.hpp"
#include "supervision_fixture.hpp"
#include "temp_dir.hpp"

namespace nw {
namespace {

// Each test starts from the supervision fixture's runtime_, platform_ and launcher_, which the
// backend below is built from.
class Snapshot : public test::SupervisionFixture {};

TEST_F(Snapshot, MembersInOrderWithTheRankFollowingTheCloakedTotal) {
  test::TempDir dir;
  auto settings = SettingsStore::load(dir.path());
  settings->update([](AppSettings& s) {
    s.totalRedacted = 10;
    s.totalPrompts = 5000;  // moves no rank
  });
  sidecar::SidecarConfig sidecar_config;
  auto sidecar = std::make_shared<sidecar::Sidecar>(sidecar_config);
  sidecar->set_status(sidecar::SidecarStatus::error("no node"));
  // Marks the fixture's platform as running, which the snapshot reports as chatgpt.running.
  platform_->running = true;
  launcher();
  const Backend backend{settings, sidecar, launcher_, platform_};

  // snapshot returns an awaitable, so the fixture's runtime runs it to completion before any JSON
  // check.
  const auto taken = runtime_.block_on(snapshot(backend));
  // ordered_json keeps members in written order, so the key list checks the snapshot's order as
  // well as its members.
  const auto json = nlohmann::ordered_json(taken);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "sidecar", "chatgpt", "rank", "needsAccessibility",
                                            "launchAtLoginSupported", "os"}));
  EXPECT_EQ(json["settings"]["totalRedacted"], 10);
  // An error status serialises as exactly two members, status then message.
  EXPECT_EQ(json["sidecar"], (nlohmann::ordered_json{{"status", "error"}, {"message", "no node"}}));
  EXPECT_EQ(json["chatgpt"]["running"], true);
  // Checked against ranks::resolve(10), so it follows the ladder's definition rather than a fixed
  // row.
  EXPECT_EQ(json["rank"], nlohmann::ordered_json(ranks::resolve(10)));
  EXPECT_EQ(json["needsAccessibility"], false);
  EXPECT_EQ(json["launchAtLoginSupported"], false);
  EXPECT_EQ(json["os"], "linux");
}

}  // namespace
}  // namespace nw
