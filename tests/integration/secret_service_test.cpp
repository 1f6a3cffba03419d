// The storage key against a real Secret Service: the gnome-keyring that
// scripts/with-test-session.sh starts on the test session's private bus.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/macos/keychain_storage_key.hpp"
#include "platform/secret_service_keychain.hpp"

namespace nw::platform {
namespace {

bool lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (service == nullptr) {
    g_clear_error(&error);
    return false;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool locked = false;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) > 0;
    g_list_free(objects);
    g_object_unref(collection);
  }
  g_clear_error(&error);
  g_object_unref(service);
  return locked;
}

TEST(SecretServiceStorageKey, CreatedOnceThenReadBackThenLockedNeedsTheUser) {
  SecretServiceKeychain keychain;
  const auto before = keychain.find_generic_password(kStorageKeyService, kStorageKeyAccount, false);
  ASSERT_EQ(before.status, KeychainStatus::NotFound) << "a fresh session's keyring holds no key; " << before.error;

  auto created = read_or_create_storage_key(keychain);
  ASSERT_TRUE(created.ok()) << created.error();
  auto read_again = read_or_create_storage_key(keychain);
  ASSERT_TRUE(read_again.ok()) << read_again.error();
  EXPECT_EQ(read_again.value(), created.value());
  auto stored = keychain.find_generic_password(kStorageKeyService, kStorageKeyAccount, false);
  EXPECT_EQ(stored.data.size(), 32u);

  ASSERT_TRUE(lock_default_collection());
  auto locked = read_or_create_storage_key(keychain);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error(), "keychain interaction required");
}

}  // namespace
}  // namespace nw::platform
