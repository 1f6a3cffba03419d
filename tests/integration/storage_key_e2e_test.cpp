// The storage key in the real application on Linux, from a login keyring that is locked
// at start-up and has never held the key. The application must not wait for the user: its
// sidecar starts without the key, and a thread of its own asks through the Secret
// Service's unlock dialog. Once the user unlocks, the key is created and the sidecar is
// started again, once, with the key on its standard input; the next start reads the same
// key without asking.
//
// The application runs from a copy of its installed tree whose sidecar is the fake one,
// which records its variables and standard input. The test plays the user at the dialog
// with the keyboard, on the test session's display, against the session's gnome-keyring.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "platform/macos/keychain_storage_key.hpp"
#include "staged_application.hpp"
#include "temp_dir.hpp"
// Last: it brings Xlib, whose macros would rename what the headers above declare.
#include "session_keyring.hpp"

namespace nw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::kStorageKeyAccount;
using platform::kStorageKeyService;
using test::eventually;
using test::read_file;

// What each fake sidecar of one run of the application recorded, one entry per process.
std::vector<json> sidecar_records(const fs::path& folder) {
  std::vector<json> records;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".json") continue;  // not the half-written ".tmp"
    auto record = json::parse(read_file(entry.path()), nullptr, false);
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

int health_checks(const json& record) {
  int count = 0;
  for (const auto& request : record.value("requests", json::array())) count += request.value("path", "") == "/health";
  return count;
}

std::string text_of(const json& record, const char* name) {
  const auto value = record.value(name, json());
  return value.is_string() ? value.get<std::string>() : "(none)";
}

// Has read its standard input to the end and answered the application's health check.
bool serving(const json& record) { return record.value("stdin", json()).is_string() && health_checks(record) > 0; }

std::string key_variable(const json& record) {
  return text_of(record.value("env", json::object()), "NIMBUSWARD_KEY_STDIN");
}

// The last line of what the sidecar read (the key comes after anything else handed over).
std::string last_line(const std::string& text) {
  if (text.empty() || text.back() != '\n') return "(no complete line)";
  const auto body = text.substr(0, text.size() - 1);
  const auto cut = body.rfind('\n');
  return cut == std::string::npos ? body : body.substr(cut + 1);
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool has_thread(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    auto comm = read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

// The key item's secret straight from the service, as lowercase hex; empty when none.
std::string stored_key_hex() {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(test::any_generic_password(), nullptr, &error, "service",
                                                          kStorageKeyService, "account", kStorageKeyAccount, nullptr);
  g_clear_error(&error);
  if (value == nullptr) return "";
  gsize length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(secret_value_get(value, &length));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (gsize i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xf];
  }
  secret_value_unref(value);
  return hex;
}

class StorageKeyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(keyring_.prepare(), "");
    test::remove_item(kStorageKeyService, kStorageKeyAccount);
    const auto staged = test::stage_application(NIMBUSWARD_BINARY, PAGES_SOURCE_DIR, dir_ / "app", "");
    ASSERT_EQ(staged.error, "");
    fs::create_directories(staged.application.resources() / "sidecar");
    fs::copy_file(FAKE_SIDECAR_SCRIPT, staged.application.resources() / "sidecar" / "server.mjs");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "config");
  }
  void TearDown() override {
    // Unlocked, the session's password, and no key left for the next test.
    EXPECT_EQ(keyring_.restore(), "");
    EXPECT_EQ(keyring_.locked(), std::optional<bool>(false));
    test::remove_item(kStorageKeyService, kStorageKeyAccount);
    EXPECT_EQ(test::count_items(kStorageKeyService, kStorageKeyAccount), 0);
  }

  // One run of the application; its sidecars record into `run`, its output goes to run/app.log.
  std::unique_ptr<test::ChildProcess> launch(const fs::path& run, const std::vector<std::string>& args) {
    fs::create_directories(run);
    const bool quitting = args == std::vector<std::string>{"--quit"};
    return std::make_unique<test::ChildProcess>(
        (dir_ / "app" / "bin" / "nimbusward-desktop").string(), args,
        std::map<std::string, std::string>{
            {"HOME", (dir_ / "home").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            // No browser to show ChatGPT in: ChatGPT is not installed.
            {"NIMBUSWARD_BROWSER", "nimbusward-test-no-such-browser"},
            {"FAKE_SIDECAR_RECORD", (run / "sidecar").string()},
            {"NIMBUSWARD_LOG", "info,nimbusward_desktop_lib=debug"},
        },
        quitting ? std::nullopt : std::optional<std::string>((run / "app.log").string()));
  }

  void quit(const fs::path& run, test::ChildProcess& app) {
    auto quitting = launch(run, {"--quit"});
    EXPECT_EQ(quitting->wait_exit(15s), std::optional<int>(0));
    EXPECT_EQ(app.wait_exit(15s), std::optional<int>(0)) << log(run);
  }

  // The first record that `wanted` accepts, once one does within `limit`.
  template <typename Wanted>
  std::optional<json> wait_for_sidecar(const fs::path& run, Wanted wanted, std::chrono::milliseconds limit = 30s) {
    std::optional<json> found;
    eventually(
        [&] {
          for (auto& record : sidecar_records(run)) {
            if (wanted(record)) {
              found = std::move(record);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  std::optional<json> record_of(const fs::path& run, pid_t pid) {
    for (auto& record : sidecar_records(run)) {
      if (record.value("pid", 0) == pid) return record;
    }
    return std::nullopt;
  }

  static std::string log(const fs::path& run) { return read_file(run / "app.log"); }

  test::SessionKeyring keyring_;
  test::TempDir dir_;
};

TEST_F(StorageKeyEndToEnd, LockedKeyringWithoutTheKeyAsksOnceRestartsTheSidecarWithTheKeyThenReadsItSilently) {
  ASSERT_EQ(keyring_.lock(), "");
  ASSERT_EQ(keyring_.locked(), std::optional<bool>(true));
  ASSERT_EQ(test::count_items(kStorageKeyService, kStorageKeyAccount), 0);
  // The service shows one dialog at a time: one still closing turns the next away.
  ASSERT_TRUE(eventually([] { return !test::dialog_shown(test::kUnlockDialogTitle); }, 10s));
  ASSERT_EQ(keyring_.start_prompter(), "");

  const auto first = dir_ / "first-run";
  auto app = launch(first, {"--background"});
  ASSERT_TRUE(app->started());

  // Before the user answers: the sidecar serves without the key, and the application's
  // own thread is the one waiting at the dialog.
  ASSERT_TRUE(eventually([] { return test::dialog_shown(test::kUnlockDialogTitle); }, 30s)) << log(first);
  const auto keyless = wait_for_sidecar(first, serving);
  ASSERT_TRUE(keyless) << log(first);
  EXPECT_EQ(sidecar_records(first).size(), 1u);
  EXPECT_EQ(key_variable(*keyless), "(none)");
  EXPECT_TRUE(has_thread(app->pid(), "keychain-key"));
  EXPECT_EQ(test::count_items(kStorageKeyService, kStorageKeyAccount), 0) << "created before the user unlocked";
  EXPECT_EQ(keyring_.locked(), std::optional<bool>(true));

  {
    test::User user(keyring_, test::Answer::TypePassword);
    ASSERT_EQ(user.trouble(), "");
  }

  // The user unlocked: one 32-byte key, and a sidecar that read it as its last line.
  const auto keyed =
      wait_for_sidecar(first, [](const json& record) { return key_variable(record) == "1" && serving(record); });
  ASSERT_TRUE(keyed) << log(first);
  EXPECT_EQ(keyring_.locked(), std::optional<bool>(false));
  EXPECT_EQ(test::count_items(kStorageKeyService, kStorageKeyAccount), 1);
  const auto key = stored_key_hex();
  ASSERT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << "stored: " << key;
  EXPECT_EQ(last_line(text_of(*keyed, "stdin")), key);
  // The key is one line more than a sidecar reads anyway, and only the keyed one has it.
  EXPECT_EQ(line_count(text_of(*keyed, "stdin")), line_count(text_of(*keyless, "stdin")) + 1);
  EXPECT_EQ(text_of(*keyless, "stdin").find(key), std::string::npos);

  // The keyless sidecar is gone, the asking thread is done, and the keyed sidecar keeps
  // serving without another restart.
  const auto keyless_pid = keyless->value("pid", 0);
  const auto keyed_pid = keyed->value("pid", 0);
  EXPECT_NE(keyless_pid, keyed_pid);
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(keyless_pid)); }, 10s));
  EXPECT_TRUE(eventually([&] { return !has_thread(app->pid(), "keychain-key"); }, 10s));
  EXPECT_TRUE(eventually([&] {
    const auto record = record_of(first, keyed_pid);
    return record && health_checks(*record) >= 3;
  })) << log(first);
  quit(first, *app);
  EXPECT_EQ(sidecar_records(first).size(), 2u)
      << "the sidecar was started other than once without and once with the key";

  // Next start, keyring unlocked: the first sidecar already has the same key, nobody is asked.
  const auto second = dir_ / "second-run";
  auto again = launch(second, {"--background"});
  ASSERT_TRUE(again->started());
  const auto started = wait_for_sidecar(second, serving);
  ASSERT_TRUE(started) << log(second);
  EXPECT_EQ(key_variable(*started), "1");
  EXPECT_EQ(last_line(text_of(*started, "stdin")), key);
  EXPECT_EQ(line_count(text_of(*started, "stdin")), line_count(text_of(*keyed, "stdin")));
  EXPECT_TRUE(eventually([&] {
    const auto record = record_of(second, started->value("pid", 0));
    return record && health_checks(*record) >= 3;
  })) << log(second);
  EXPECT_FALSE(test::dialog_shown(test::kUnlockDialogTitle));
  quit(second, *again);
  EXPECT_EQ(sidecar_records(second).size(), 1u) << "the sidecar was restarted";
  EXPECT_EQ(test::count_items(kStorageKeyService, kStorageKeyAccount), 1);
  EXPECT_EQ(stored_key_hex(), key);
}

}  // namespace
}  // namespace nw
