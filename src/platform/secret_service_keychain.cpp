#include "platform/secret_service_keychain.hpp"

#include <libsecret/secret.h>

namespace nw::platform {

namespace {

const SecretSchema* generic_password_schema() {
  static const SecretSchema schema = {
      "com.brightfen.nimbusward.desktop.GenericPassword",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

GHashTable* attributes_for(const std::string& service, const std::string& account) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return attributes;
}

KeychainRead failure(KeychainStatus status, std::string text) {
  KeychainRead read;
  read.status = status;
  read.error = std::move(text);
  return read;
}

KeychainRead take_error(GError* error) {
  auto read = failure(KeychainStatus::Failed, error != nullptr ? error->message : "unknown Secret Service error");
  g_clear_error(&error);
  return read;
}

// A locked item: without interaction we may not ask; with it, the user did not unlock.
KeychainRead locked_item(bool allow_interaction) {
  return allow_interaction ? failure(KeychainStatus::AuthFailed, "The keychain was not unlocked.")
                           : failure(KeychainStatus::InteractionNotAllowed, "User interaction is not allowed.");
}

}  // namespace

KeychainRead SecretServiceKeychain::find_generic_password(const std::string& service, const std::string& account,
                                                          bool allow_interaction) {
  GError* error = nullptr;
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (secrets == nullptr) return take_error(error);

  // Without interaction the search must not unlock (that may prompt); a locked item is
  // then reported as such before its secret is asked for.
  auto flags = allow_interaction ? static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS)
                                 : SECRET_SEARCH_NONE;
  GHashTable* attributes = attributes_for(service, account);
  GList* items = secret_service_search_sync(secrets, generic_password_schema(), attributes, flags, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    g_object_unref(secrets);
    return take_error(error);
  }

  KeychainRead read;
  if (items == nullptr) {
    read = failure(KeychainStatus::NotFound, "The specified item could not be found in the keychain.");
  } else {
    auto* item = SECRET_ITEM(items->data);
    if (secret_item_get_locked(item)) {
      read = locked_item(allow_interaction);
    } else {
      SecretValue* value = secret_item_get_secret(item);  // a new reference, or none yet
      if (value == nullptr && secret_item_load_secret_sync(item, nullptr, &error)) value = secret_item_get_secret(item);
      if (value == nullptr && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        // The cached "locked" flag can lag behind a lock made meanwhile: the service's
        // refusal is the answer that counts.
        g_clear_error(&error);
        read = locked_item(allow_interaction);
      } else if (value == nullptr) {
        read = error != nullptr ? take_error(error) : failure(KeychainStatus::Failed, "the item has no secret");
      } else {
        gsize length = 0;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
        read.status = KeychainStatus::Found;
        read.data.assign(bytes, bytes + length);
        secret_value_unref(value);
      }
    }
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(secrets);
  return read;
}

KeychainWrite SecretServiceKeychain::add_generic_password(const std::string& service, const std::string& account,
                                                          const std::vector<std::uint8_t>& data) {
  KeychainWrite write;
  GError* error = nullptr;
  // A service object of our own: the shared one may hold collection objects whose
  // "locked" flag lags behind the service.
  SecretService* secrets =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (secrets == nullptr) {
    write.error = take_error(error).error;
    return write;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error != nullptr) {
    write.error = take_error(error).error;
  } else if (collection == nullptr || secret_collection_get_locked(collection)) {
    // Creating a default collection or unlocking it both ask the user.
    write.status = KeychainStatus::InteractionNotAllowed;
    write.error = "User interaction is not allowed.";
  } else {
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                          static_cast<gssize>(data.size()), "application/octet-stream");
    GHashTable* attributes = attributes_for(service, account);
    const std::string label = "NimbusWard Desktop " + account;
    SecretItem* item = secret_item_create_sync(collection, generic_password_schema(), attributes, label.c_str(), value,
                                               SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
    g_hash_table_unref(attributes);
    secret_value_unref(value);
    if (item != nullptr) {
      write.status = KeychainStatus::Found;
      g_object_unref(item);
    } else if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
      // Locked between the look and the write.
      g_clear_error(&error);
      write.status = KeychainStatus::InteractionNotAllowed;
      write.error = "User interaction is not allowed.";
    } else {
      write.error = error != nullptr ? take_error(error).error : "the item could not be stored";
    }
  }
  if (collection != nullptr) g_object_unref(collection);
  g_object_unref(secrets);
  return write;
}

}  // namespace nw::platform
