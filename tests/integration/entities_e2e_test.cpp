// A custom entity in the real application with the real sidecar: added in the
// dashboard's card, saved by the sidecar in its sealed store, and listed again after
// both were quit and started anew.
//
// The application runs from a copy of its installed tree (the bundled sidecar, pages
// with one extra script). That script fills in and saves the card's form the way a user
// would, and writes what the card lists to the console, which reaches the log.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "staged_application.hpp"
#include "temp_dir.hpp"

namespace nw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::ChildProcess;
using test::eventually;
using test::read_file;
using test::write_file;

constexpr const char* kEntity = "Project Falcon";

// The watching script with `entity` to add, or none to only watch.
void place_probe(const fs::path& pages, const std::optional<std::string>& entity) {
  auto script = read_file(ENTITY_PROBE_SCRIPT);
  const std::string line = "const ADD = null;";
  const auto at = script.find(line);
  ASSERT_NE(at, std::string::npos);
  if (entity) script.replace(at, line.size(), "const ADD = " + json(*entity).dump() + ";");
  write_file(pages / "entity-probe.js", script);
}

class EntitiesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto staged = test::stage_application(NIMBUSWARD_BINARY, PAGES_SOURCE_DIR, dir_ / "app", "entity-probe.js");
    ASSERT_EQ(staged.error, "");
    // The sidecar as built: the reference one.
    fs::create_directory_symlink(fs::path(NIMBUSWARD_BINARY).parent_path().parent_path() / "share" /
                                     "nimbusward-desktop" / "sidecar",
                                 staged.application.resources() / "sidecar");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "config");
    // An organisation policy that sets nothing still makes the installation managed,
    // which is what shows the advanced settings with the card.
    write_file(dir_ / "policy.json", "{}");
  }

  std::map<std::string, std::string> environment() const {
    return {
        {"HOME", (dir_ / "home").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"NIMBUSWARD_BROWSER", "nimbusward-test-no-such-browser"},  // ChatGPT is not installed
        {"NIMBUSWARD_POLICY", (dir_ / "policy.json").string()},
        {"NIMBUSWARD_LOG", "info,nimbusward_desktop_lib=debug"},
    };
  }

  std::unique_ptr<ChildProcess> launch(const std::string& log_name) {
    log_ = dir_ / log_name;
    return std::make_unique<ChildProcess>((dir_ / "app" / "bin" / "nimbusward-desktop").string(),
                                          std::vector<std::string>{}, environment(), log_.string());
  }

  void quit(ChildProcess& app) {
    ChildProcess second((dir_ / "app" / "bin" / "nimbusward-desktop").string(), {"--quit"}, environment());
    EXPECT_EQ(second.wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(app.wait_exit(20s), std::optional<int>(0)) << read_file(log_);
  }

  // The last thing the watching script reported.
  json card_shows() const {
    static const std::regex kLine(R"(entity-probe: ([^\n]*))");
    const auto text = read_file(log_);
    std::string last;
    for (std::sregex_iterator it(text.begin(), text.end(), kLine), end; it != end; ++it) last = (*it)[1];
    return json::parse(last, nullptr, false);
  }

  bool card_lists(const std::string& value) const {
    const auto shown = card_shows();
    if (!shown.is_object() || !shown.contains("entries") || !shown["entries"].is_array()) return false;
    for (const auto& entry : shown["entries"]) {
      if (entry == value) return true;
    }
    return false;
  }

  fs::path pages() const { return dir_ / "app" / "share" / "nimbusward-desktop" / "pages"; }
  fs::path sealed_entities() const {
    return dir_ / "config" / "com.brightfen.nimbusward.desktop" / "entities.sealed";
  }

  test::TempDir dir_;
  fs::path log_;
};

TEST_F(EntitiesEndToEnd, AnEntityAddedInTheCardIsKeptByTheSidecarAcrossARestartOfBoth) {
  place_probe(pages(), std::string("Project  Falcon"));  // two spaces: saved with one
  auto app = launch("first.log");
  ASSERT_TRUE(app->started());
  EXPECT_TRUE(eventually([&] { return card_lists(kEntity); }, 60s)) << card_shows().dump() << "\n" << read_file(log_);
  EXPECT_EQ(card_shows().value("note", "?"), "") << card_shows().dump();

  // Kept in the sidecar's store, sealed with the key from the keychain: not in the clear.
  ASSERT_TRUE(eventually([&] { return fs::exists(sealed_entities()); }, 10s));
  EXPECT_EQ(read_file(sealed_entities()).find("Falcon"), std::string::npos);
  quit(*app);

  place_probe(pages(), std::nullopt);
  auto again = launch("second.log");
  ASSERT_TRUE(again->started());
  EXPECT_TRUE(eventually([&] { return card_lists(kEntity); }, 60s)) << card_shows().dump() << "\n" << read_file(log_);
  quit(*again);
}

}  // namespace
}  // namespace nw
