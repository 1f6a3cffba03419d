// The storage key against a real Secret Service: the gnome-keyring that
// scripts/with-test-session.sh starts on the test session's private bus, its default
// collection unlocked. Every test leaves it unlocked, with the session's password and
// without the items it made, so the tests can run again in the same session.
//
// Where a test needs the user, a thread plays that part at the unlock dialog the service
// shows on the session's display, with the keyboard (through XTEST).
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include "child_process.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/macos/keychain_storage_key.hpp"
#include "platform/secret_service_keychain.hpp"
#include "temp_dir.hpp"
// Xlib last: its macros (Status, None, Bool) would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "x_window.hpp"
#undef Status

namespace nw::platform {
namespace {

using namespace std::chrono_literals;

// The password scripts/with-test-session.sh gives the session's login keyring (a here-string,
// so it ends in a newline, which nobody can type into a dialog).
constexpr const char* kSessionKeyringPassword = "nimbusward-test-session\n";
// The password the tests give it meanwhile, so the dialog can be answered with keys.
constexpr const char* kTypedPassword = "typedsecret";
constexpr const char* kUnlockDialogTitle = "Unlock Login Keyring";
constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";

// Calls a method of the Secret Service on the session bus; the reply, or null.
GVariant* call_secrets(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                       GVariant* parameters, const char* reply_type, std::string* failure) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kSecrets, path, interface, method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
                                                &error);
  if (reply == nullptr) {
    *failure = std::string(method) + ": " + (error != nullptr ? error->message : "no reply");
    g_clear_error(&error);
  }
  return reply;
}

// The session's login keyring, normally the default collection.
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

// Locks and unlocks the login keyring straight over D-Bus. Unlocking uses the keyring's
// password, as another program than the one waiting at the dialog could.
class SessionKeyring {
 public:
  SessionKeyring() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~SessionKeyring() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  SessionKeyring(const SessionKeyring&) = delete;
  SessionKeyring& operator=(const SessionKeyring&) = delete;

  // Points the "default" alias at `collection` ("/": no default collection at all).
  std::string set_default(const std::string& collection) {
    std::string failure;
    GVariant* reply = call_secrets(bus_, kSecretsPath, "org.freedesktop.Secret.Service", "SetAlias",
                                   g_variant_new("(so)", "default", collection.c_str()), "()", &failure);
    if (reply != nullptr) g_variant_unref(reply);
    return failure;
  }

  std::string lock() {
    std::string failure;
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", kLoginCollection);
    GVariant* reply = call_secrets(bus_, kSecretsPath, "org.freedesktop.Secret.Service", "Lock",
                                   g_variant_new("(ao)", &objects), "(aoo)", &failure);
    if (reply != nullptr) g_variant_unref(reply);
    return failure;
  }

  // Unlocks with `password` over D-Bus, as a user of another program could.
  std::string unlock(const std::string& password) {
    return with_master_session([&](const std::string& collection, const std::string& session, std::string* failure) {
      GVariant* reply = call_secrets(bus_, kSecretsPath, kGuiltRidden, "UnlockWithMasterPassword",
                                     g_variant_new("(o@(oayays))", collection.c_str(), secret(session, password)),
                                     "()", failure);
      if (reply != nullptr) g_variant_unref(reply);
    });
  }

  // Starts the session's prompter (the program that draws the service's dialogs) unless
  // it runs. Its start on demand sometimes fails in a fresh session, and the service then
  // closes its prompt as if the user had dismissed it; a few tries here avoid that.
  std::string start_prompter() {
    std::string failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
      failure.clear();
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
          g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 0u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
      if (reply != nullptr) {
        g_variant_unref(reply);
        return "";
      }
      failure = std::string("StartServiceByName: ") + (error != nullptr ? error->message : "no reply");
      g_clear_error(&error);
    }
    return failure;
  }

  std::string change_password(const std::string& from, const std::string& to) {
    return with_master_session([&](const std::string& collection, const std::string& session, std::string* failure) {
      GVariant* reply = call_secrets(
          bus_, kSecretsPath, kGuiltRidden, "ChangeWithMasterPassword",
          g_variant_new("(o@(oayays)@(oayays))", collection.c_str(), secret(session, from), secret(session, to)), "()",
          failure);
      if (reply != nullptr) g_variant_unref(reply);
    });
  }

 private:
  static constexpr const char* kGuiltRidden = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

  static GVariant* secret(const std::string& session, const std::string& password) {
    return g_variant_new("(o@ay@ays)", session.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
                         "text/plain");
  }

  // Runs `call` with the login keyring and a plain (unencrypted) session of this
  // connection, which carries the passwords; the first failure, or an empty text.
  template <typename Call>
  std::string with_master_session(Call call) {
    std::string failure;
    const std::string collection = kLoginCollection;
    GVariant* opened = call_secrets(bus_, kSecretsPath, "org.freedesktop.Secret.Service", "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)", &failure);
    if (opened == nullptr) return failure;
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    const std::string session_path = session;
    g_variant_unref(output);
    g_variant_unref(opened);
    call(collection, session_path, &failure);
    std::string closing;
    GVariant* closed = call_secrets(bus_, session_path.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr,
                                    "()", &closing);
    if (closed != nullptr) g_variant_unref(closed);
    return failure.empty() ? closing : failure;
  }

  GDBusConnection* bus_;
};

// Matches the keychain's items by service and account, whatever their schema's name.
const SecretSchema* any_generic_password() {
  static const SecretSchema schema = {
      "nimbusward.test.AnyGenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

void remove_item(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  while (secret_password_clear_sync(any_generic_password(), nullptr, &error, "service", service.c_str(), "account",
                                    account.c_str(), nullptr)) {
  }
  g_clear_error(&error);
}

// How many items the service holds for service and account, locked ones included.
int count_items(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GList* items = secret_service_search_sync(nullptr, any_generic_password(), attributes, SECRET_SEARCH_ALL, nullptr,
                                            &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_clear_error(&error);
    return -1;
  }
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

// Runs `work` on a thread of its own and waits at most `limit`: a call stuck on an unlock
// dialog that nobody answers fails the test instead of hanging it (its thread is left).
template <typename T, typename Work>
std::optional<T> within(std::chrono::seconds limit, Work work) {
  auto result = std::make_shared<std::promise<T>>();
  auto future = result->get_future();
  std::thread([result, work = std::move(work)]() mutable { result->set_value(work()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Presses and releases each key (X keysym names: "a", "Return", "Escape") on the display.
bool press_keys(const std::vector<std::string>& keys) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  bool pressed = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  for (const auto& key : keys) {
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(key.c_str()));
    if (!pressed || code == 0) {
      pressed = false;
      break;
    }
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return pressed;
}

// Whether a top-level window of that title is on the display and mapped.
bool dialog_shown(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window window = test::detail::find_titled(display, DefaultRootWindow(display), title);
  XWindowAttributes attributes{};
  const bool shown = window != 0 && XGetWindowAttributes(display, window, &attributes) != 0 &&
                     attributes.map_state == IsViewable;
  XCloseDisplay(display);
  return shown;
}

// What the user does at the unlock dialog.
enum class Answer {
  TypePassword,      // types the keyring's password and presses Return
  Dismiss,           // presses Escape
  UnlockElsewhere,   // unlocks the keyring with another program, then closes the dialog
};

// The user: waits for the unlock dialog and answers it once it is there; `trouble` says
// afterwards whether that went as planned (no dialog at all is trouble too).
class User {
 public:
  User(SessionKeyring& keyring, Answer answer)
      : thread_([this, &keyring, answer] {
          dialog_seen_ = test::eventually([] { return dialog_shown(kUnlockDialogTitle); }, std::chrono::seconds(15));
          if (!dialog_seen_) return;
          // The dialog takes the keyboard once it is drawn; keys sent before that are lost.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          std::vector<std::string> keys;
          if (answer == Answer::TypePassword) {
            for (const char c : std::string(kTypedPassword)) keys.emplace_back(1, c);
            keys.emplace_back("Return");
          } else {
            if (answer == Answer::UnlockElsewhere) unlocked_elsewhere_ = keyring.unlock(kTypedPassword);
            keys.emplace_back("Escape");
          }
          keys_pressed_ = press_keys(keys);
        }) {}
  ~User() { join(); }
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Empty when the user did what was planned; else what went wrong.
  std::string trouble() {
    join();
    if (!dialog_seen_) return "no unlock dialog was shown";
    if (!keys_pressed_) return "the keys could not be pressed";
    return unlocked_elsewhere_;
  }

 private:
  bool dialog_seen_ = false;
  bool keys_pressed_ = false;
  std::string unlocked_elsewhere_;
  std::thread thread_;
};

class SecretServiceStorageKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // A run that ended half-way may have left the typed password in place.
    ASSERT_EQ(keyring_.set_default(kLoginCollection), "");
    if (keyring_.unlock(kSessionKeyringPassword) != "") ASSERT_EQ(keyring_.unlock(kTypedPassword), "");
    else ASSERT_EQ(keyring_.change_password(kSessionKeyringPassword, kTypedPassword), "");
    remove_item(kStorageKeyService, kStorageKeyAccount);
  }
  void TearDown() override {
    EXPECT_EQ(keyring_.set_default(kLoginCollection), "");
    EXPECT_EQ(keyring_.unlock(kTypedPassword), "");
    EXPECT_EQ(keyring_.change_password(kTypedPassword, kSessionKeyringPassword), "");
    remove_item(kStorageKeyService, kStorageKeyAccount);
    remove_item(kStorageKeyService, unique_account_);
  }

  // Locks the keyring and checks that nobody could read the key now.
  void lock() {
    ASSERT_EQ(keyring_.lock(), "");
    SecretServiceKeychain keychain;
    const auto read = keychain.find_generic_password(kStorageKeyService, kStorageKeyAccount, false);
    ASSERT_TRUE(read.status == KeychainStatus::InteractionNotAllowed || read.status == KeychainStatus::NotFound)
        << read.error;
  }

  // The application's two look-ups, as set-up and its "keychain-key" thread make them.
  std::optional<Result<storage_key::Key>> silent_start() {
    return within<Result<storage_key::Key>>(10s, [platform = platform_, dir = dir_.path()] {
      return platform->storage_key(dir);
    });
  }
  std::optional<Result<storage_key::Key>> prompt_answered_with(Answer answer) {
    // The service shows one dialog at a time: one still closing turns the next away.
    EXPECT_TRUE(test::eventually([] { return !dialog_shown(kUnlockDialogTitle); }, 10s));
    EXPECT_EQ(keyring_.start_prompter(), "");
    User user(keyring_, answer);
    auto key = within<Result<storage_key::Key>>(30s, [platform = platform_, dir = dir_.path()] {
      return platform->storage_key_prompt(dir);
    });
    EXPECT_EQ(user.trouble(), "");
    return key;
  }

  std::vector<std::uint8_t> stored_bytes() {
    SecretServiceKeychain keychain;
    return keychain.find_generic_password(kStorageKeyService, kStorageKeyAccount, false).data;
  }

  SessionKeyring keyring_;
  test::TempDir dir_;
  std::shared_ptr<LinuxPlatform> platform_ = make_linux_platform();
  // An account no other run uses.
  const std::string unique_account_ =
      "storage-key-test-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
};

TEST_F(SecretServiceStorageKey, CreatedOnceThenReadBackThenLockedNeedsTheUser) {
  SecretServiceKeychain keychain;
  const auto before = keychain.find_generic_password(kStorageKeyService, kStorageKeyAccount, false);
  ASSERT_EQ(before.status, KeychainStatus::NotFound) << before.error;

  auto created = read_or_create_storage_key(keychain);
  ASSERT_TRUE(created.ok()) << created.error();
  auto read_again = read_or_create_storage_key(keychain);
  ASSERT_TRUE(read_again.ok()) << read_again.error();
  EXPECT_EQ(read_again.value(), created.value());
  auto stored = keychain.find_generic_password(kStorageKeyService, kStorageKeyAccount, false);
  EXPECT_EQ(stored.data.size(), 32u);

  ASSERT_EQ(keyring_.lock(), "");
  auto locked = within<Result<storage_key::Key>>(10s, [] {
    SecretServiceKeychain keychain;
    return read_or_create_storage_key(keychain);
  });
  ASSERT_TRUE(locked.has_value()) << "the read without interaction waited for the user";
  ASSERT_FALSE(locked->ok());
  EXPECT_EQ(locked->error(), "keychain interaction required");
}

TEST_F(SecretServiceStorageKey, LockedCollectionWithoutTheKeyNeedsTheUserAndGetsNothingNew) {
  ASSERT_EQ(keyring_.lock(), "");

  auto key = within<Result<storage_key::Key>>(10s, [] {
    SecretServiceKeychain keychain;
    return read_or_create_storage_key(keychain);
  });
  ASSERT_TRUE(key.has_value()) << "creating the key raised an unlock dialog";
  ASSERT_FALSE(key->ok());
  EXPECT_EQ(key->error(), "keychain interaction required");

  const std::vector<std::uint8_t> bytes(32, 7);
  auto write = within<KeychainWrite>(10s, [account = unique_account_, bytes] {
    SecretServiceKeychain keychain;
    return keychain.add_generic_password(kStorageKeyService, account, bytes);
  });
  ASSERT_TRUE(write.has_value()) << "adding an item raised an unlock dialog";
  EXPECT_EQ(write->status, KeychainStatus::InteractionNotAllowed) << write->error;

  ASSERT_EQ(keyring_.unlock(kTypedPassword), "");
  SecretServiceKeychain keychain;
  for (const auto& account : {std::string(kStorageKeyAccount), unique_account_}) {
    EXPECT_EQ(keychain.find_generic_password(kStorageKeyService, account, false).status, KeychainStatus::NotFound)
        << account;
  }
}

// A keyring still locked at start-up on a machine that never had the key: the silent
// look-up cannot tell and creates nothing; the prompt unlocks, creates the one key, and
// from then on the key is the same, silently while unlocked, through the prompt when not.
TEST_F(SecretServiceStorageKey, LockedFromColdThePromptUnlocksAndCreatesTheKeyOnce) {
  lock();
  auto silent = silent_start();
  ASSERT_TRUE(silent.has_value()) << "the silent look-up waited for the user";
  ASSERT_FALSE(silent->ok());
  EXPECT_EQ(silent->error(), "keychain interaction required");
  EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 0);

  auto prompted = prompt_answered_with(Answer::TypePassword);
  ASSERT_TRUE(prompted.has_value()) << "the prompt never ended";
  ASSERT_TRUE(prompted->ok()) << prompted->error();
  const auto key = prompted->value();
  EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 1);
  EXPECT_EQ(stored_bytes(), std::vector<std::uint8_t>(key.begin(), key.end()));
  // What the sidecar is handed.
  const auto text = storage_key::to_hex(key);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;

  auto next_start = silent_start();
  ASSERT_TRUE(next_start.has_value());
  ASSERT_TRUE(next_start->ok()) << next_start->error();
  EXPECT_EQ(next_start->value(), key);

  lock();
  auto locked_start = silent_start();
  ASSERT_TRUE(locked_start.has_value());
  ASSERT_FALSE(locked_start->ok());
  EXPECT_EQ(locked_start->error(), "keychain interaction required");
  auto prompted_again = prompt_answered_with(Answer::TypePassword);
  ASSERT_TRUE(prompted_again.has_value());
  ASSERT_TRUE(prompted_again->ok()) << prompted_again->error();
  EXPECT_EQ(prompted_again->value(), key);
  EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 1);
}

struct DialogCase {
  const char* name;
  Answer answer;
  const char* error;  // empty: a key results
};
void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

class SecretServiceDialog : public SecretServiceStorageKey, public ::testing::WithParamInterface<DialogCase> {};

// Whatever route the user takes, the keyring's state afterwards decides; a dialog closed
// on a keyring left locked yields an error and no item.
TEST_P(SecretServiceDialog, TheKeyringsStateAfterTheDialogDecides) {
  const auto& c = GetParam();
  lock();
  auto prompted = prompt_answered_with(c.answer);
  ASSERT_TRUE(prompted.has_value()) << "the prompt never ended";
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(prompted->ok()) << prompted->error();
    EXPECT_EQ(stored_bytes(), std::vector<std::uint8_t>(prompted->value().begin(), prompted->value().end()));
    EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 1);
  } else {
    ASSERT_FALSE(prompted->ok());
    EXPECT_EQ(prompted->error(), c.error);
    EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SecretServiceDialog,
    ::testing::Values(DialogCase{"Dismissed", Answer::Dismiss, "Keychain read failed: The keychain was not unlocked."},
                      DialogCase{"UnlockedElsewhereThenClosed", Answer::UnlockElsewhere, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A key of the wrong length is reported through the prompt too, and stays as it is.
TEST_F(SecretServiceStorageKey, AWrongLengthKeyBehindTheLockIsReportedAndLeftAlone) {
  const std::vector<std::uint8_t> short_key(31, 5);
  SecretServiceKeychain keychain;
  ASSERT_TRUE(keychain.add_generic_password(kStorageKeyService, kStorageKeyAccount, short_key).stored());
  lock();
  auto silent = silent_start();
  ASSERT_TRUE(silent.has_value());
  ASSERT_FALSE(silent->ok());
  EXPECT_EQ(silent->error(), "keychain interaction required");

  auto prompted = prompt_answered_with(Answer::TypePassword);
  ASSERT_TRUE(prompted.has_value());
  ASSERT_FALSE(prompted->ok());
  EXPECT_EQ(prompted->error(), "the Keychain storage key holds 31 bytes, expected 32");
  EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 1);
  EXPECT_EQ(stored_bytes(), short_key);
}

// Without a default keyring there is nowhere to create the key, and no dialog for that;
// a key kept in another keyring is still unlocked and read.
TEST_F(SecretServiceStorageKey, WithoutADefaultKeyringAKeyElsewhereIsReadAndNoneIsCreated) {
  ASSERT_EQ(keyring_.set_default("/"), "");
  auto nothing = within<Result<storage_key::Key>>(10s, [platform = platform_, dir = dir_.path()] {
    return platform->storage_key_prompt(dir);
  });
  ASSERT_TRUE(nothing.has_value()) << "the prompt waited without a dialog to answer";
  ASSERT_FALSE(nothing->ok());
  EXPECT_EQ(nothing->error(), "Keychain write failed: There is no default keyring.");
  EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 0);

  ASSERT_EQ(keyring_.set_default(kLoginCollection), "");
  auto created = silent_start();
  ASSERT_TRUE(created.has_value() && created->ok());
  ASSERT_EQ(keyring_.set_default("/"), "");
  lock();
  auto prompted = prompt_answered_with(Answer::TypePassword);
  ASSERT_TRUE(prompted.has_value()) << "the prompt never ended";
  ASSERT_TRUE(prompted->ok()) << prompted->error();
  EXPECT_EQ(prompted->value(), created->value());
  EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 1);
}

}  // namespace
}  // namespace nw::platform
