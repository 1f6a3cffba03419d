// The storage key against a real Secret Service: the gnome-keyring that
// scripts/with-test-session.sh starts on the test session's private bus, its default
// collection unlocked. Every test leaves it unlocked and without the items it made, so
// the tests can run again in the same session.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include "platform/macos/keychain_storage_key.hpp"
#include "platform/secret_service_keychain.hpp"

namespace nw::platform {
namespace {

using namespace std::chrono_literals;

// The password scripts/with-test-session.sh gives the session's login keyring (a here-string,
// so it ends in a newline).
constexpr const char* kSessionKeyringPassword = "nimbusward-test-session\n";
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

// Locks and unlocks the default collection straight over D-Bus. Unlocking uses the
// keyring's password, since the session has nobody to answer an unlock dialog.
class SessionKeyring {
 public:
  SessionKeyring() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~SessionKeyring() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  SessionKeyring(const SessionKeyring&) = delete;
  SessionKeyring& operator=(const SessionKeyring&) = delete;

  // The default collection's object path, or an empty text with `failure` set.
  std::string default_collection(std::string* failure) {
    GVariant* reply = call_secrets(bus_, kSecretsPath, "org.freedesktop.Secret.Service", "ReadAlias",
                                   g_variant_new("(s)", "default"), "(o)", failure);
    if (reply == nullptr) return {};
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string result = path;
    g_variant_unref(reply);
    if (result == "/") *failure = "the session has no default collection";
    return result == "/" ? std::string() : result;
  }

  std::string lock() {
    std::string failure;
    auto collection = default_collection(&failure);
    if (collection.empty()) return failure;
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", collection.c_str());
    GVariant* reply = call_secrets(bus_, kSecretsPath, "org.freedesktop.Secret.Service", "Lock",
                                   g_variant_new("(ao)", &objects), "(aoo)", &failure);
    if (reply != nullptr) g_variant_unref(reply);
    return failure;
  }

  std::string unlock() {
    std::string failure;
    auto collection = default_collection(&failure);
    if (collection.empty()) return failure;
    // A plain (unencrypted) session of this connection carries the password.
    GVariant* opened = call_secrets(bus_, kSecretsPath, "org.freedesktop.Secret.Service", "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)", &failure);
    if (opened == nullptr) return failure;
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    const std::string session_path = session;
    g_variant_unref(output);
    g_variant_unref(opened);

    const std::string password = kSessionKeyringPassword;
    GVariant* master = g_variant_new(
        "(o@ay@ays)", session_path.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    GVariant* reply = call_secrets(bus_, kSecretsPath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                   "UnlockWithMasterPassword",
                                   g_variant_new("(o@(oayays))", collection.c_str(), master), "()", &failure);
    if (reply != nullptr) g_variant_unref(reply);
    GVariant* closed = call_secrets(bus_, session_path.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr,
                                    "()", &failure);
    if (closed != nullptr) g_variant_unref(closed);
    return failure;
  }

 private:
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

class SecretServiceStorageKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(keyring_.unlock(), "");
    remove_item(kStorageKeyService, kStorageKeyAccount);
  }
  void TearDown() override {
    EXPECT_EQ(keyring_.unlock(), "");
    remove_item(kStorageKeyService, kStorageKeyAccount);
    remove_item(kStorageKeyService, unique_account_);
  }

  SessionKeyring keyring_;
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

  ASSERT_EQ(keyring_.unlock(), "");
  SecretServiceKeychain keychain;
  for (const auto& account : {std::string(kStorageKeyAccount), unique_account_}) {
    EXPECT_EQ(keychain.find_generic_password(kStorageKeyService, account, false).status, KeychainStatus::NotFound)
        << account;
  }
}

}  // namespace
}  // namespace nw::platform
