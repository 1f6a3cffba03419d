#pragma once
// The test session's Secret Service (the gnome-keyring that scripts/with-test-session.sh
// starts on the session's private bus) driven as a user would: its login keyring locked
// and unlocked over D-Bus, its items counted and removed, and its unlock dialog on the
// session's display answered with the keyboard (through XTEST).
//
// While a test runs, the keyring's password is a typeable one (the session's own ends in
// a newline); SessionKeyring::prepare() and restore() switch it there and back.
//
// Include this header last among system headers: Xlib's macros (Status, None, Bool) would
// rename what other headers declare.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "child_process.hpp"
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "x_window.hpp"
#undef Status

namespace nw::test {

// The password scripts/with-test-session.sh gives the session's login keyring (a here-string,
// so it ends in a newline, which nobody can type into a dialog).
inline constexpr const char* kSessionKeyringPassword = "nimbusward-test-session\n";
// The password the tests give it meanwhile, so the dialog can be answered with keys.
inline constexpr const char* kTypedPassword = "typedsecret";
inline constexpr const char* kUnlockDialogTitle = "Unlock Login Keyring";
// The session's login keyring, normally the default collection.
inline constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

namespace keyring_detail {
inline constexpr const char* kSecrets = "org.freedesktop.secrets";
inline constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
inline constexpr const char* kGuiltRidden = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

// Calls a method of the Secret Service on the session bus; the reply, or null.
inline GVariant* call_secrets(GDBusConnection* bus, const char* path, const char* interface, const char* method,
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
}  // namespace keyring_detail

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

  // The login keyring as the default one, unlocked, with the typed password; the first
  // failure, or an empty text. A run that ended half-way may have left the typed password.
  std::string prepare() {
    if (auto failure = set_default(kLoginCollection); !failure.empty()) return failure;
    if (unlock(kSessionKeyringPassword).empty()) return change_password(kSessionKeyringPassword, kTypedPassword);
    return unlock(kTypedPassword);
  }
  // Back as the session had it: default, unlocked, the session's password.
  std::string restore() {
    if (auto failure = set_default(kLoginCollection); !failure.empty()) return failure;
    if (auto failure = unlock(kTypedPassword); !failure.empty()) return failure;
    return change_password(kTypedPassword, kSessionKeyringPassword);
  }

  // Points the "default" alias at `collection` ("/": no default collection at all).
  std::string set_default(const std::string& collection) {
    std::string failure;
    GVariant* reply =
        keyring_detail::call_secrets(bus_, keyring_detail::kSecretsPath, "org.freedesktop.Secret.Service", "SetAlias",
                                     g_variant_new("(so)", "default", collection.c_str()), "()", &failure);
    if (reply != nullptr) g_variant_unref(reply);
    return failure;
  }

  std::string lock() {
    std::string failure;
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", kLoginCollection);
    GVariant* reply = keyring_detail::call_secrets(bus_, keyring_detail::kSecretsPath, "org.freedesktop.Secret.Service",
                                                   "Lock", g_variant_new("(ao)", &objects), "(aoo)", &failure);
    if (reply != nullptr) g_variant_unref(reply);
    return failure;
  }

  // Whether the login keyring is locked now (read from the service, not remembered).
  std::optional<bool> locked() {
    std::string failure;
    GVariant* reply = keyring_detail::call_secrets(
        bus_, kLoginCollection, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)", &failure);
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool is_locked = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return is_locked;
  }

  // Unlocks with `password` over D-Bus, as a user of another program could.
  std::string unlock(const std::string& password) {
    return with_master_session([&](const std::string& collection, const std::string& session, std::string* failure) {
      GVariant* reply = keyring_detail::call_secrets(
          bus_, keyring_detail::kSecretsPath, keyring_detail::kGuiltRidden, "UnlockWithMasterPassword",
          g_variant_new("(o@(oayays))", collection.c_str(), secret(session, password)), "()", failure);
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
      GVariant* reply = keyring_detail::call_secrets(
          bus_, keyring_detail::kSecretsPath, keyring_detail::kGuiltRidden, "ChangeWithMasterPassword",
          g_variant_new("(o@(oayays)@(oayays))", collection.c_str(), secret(session, from), secret(session, to)), "()",
          failure);
      if (reply != nullptr) g_variant_unref(reply);
    });
  }

 private:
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
    GVariant* opened =
        keyring_detail::call_secrets(bus_, keyring_detail::kSecretsPath, "org.freedesktop.Secret.Service",
                                     "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)",
                                     &failure);
    if (opened == nullptr) return failure;
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    const std::string session_path = session;
    g_variant_unref(output);
    g_variant_unref(opened);
    call(collection, session_path, &failure);
    std::string closing;
    GVariant* closed = keyring_detail::call_secrets(bus_, session_path.c_str(), "org.freedesktop.Secret.Session",
                                                    "Close", nullptr, "()", &closing);
    if (closed != nullptr) g_variant_unref(closed);
    return failure.empty() ? closing : failure;
  }

  GDBusConnection* bus_;
};

// Matches the keychain's items by service and account, whatever their schema's name.
inline const SecretSchema* any_generic_password() {
  static const SecretSchema schema = {
      "nimbusward.test.AnyGenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

inline void remove_item(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  while (secret_password_clear_sync(any_generic_password(), nullptr, &error, "service", service.c_str(), "account",
                                    account.c_str(), nullptr)) {
  }
  g_clear_error(&error);
}

// How many items the service holds for service and account, locked ones included.
inline int count_items(const std::string& service, const std::string& account) {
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

// Presses and releases each key (X keysym names: "a", "Return", "Escape") on the display.
inline bool press_keys(const std::vector<std::string>& keys) {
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
inline bool dialog_shown(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window window = detail::find_titled(display, DefaultRootWindow(display), title);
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
          dialog_seen_ = eventually([] { return dialog_shown(kUnlockDialogTitle); }, std::chrono::seconds(15));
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

}  // namespace nw::test
