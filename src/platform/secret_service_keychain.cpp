#include "platform/secret_service_keychain.hpp"

#include <optional>

#include <libsecret/secret.h>

namespace nw::platform {

namespace {

// Plain calls only; the unlock prompt itself waits for the user without a limit.
constexpr int kCallTimeoutMs = 25'000;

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

// Asks the service itself: a collection object's cached "locked" flag is not refreshed
// after an unlock, not even one through our own prompt.
std::optional<bool> locked_now(SecretCollection* collection, GError** error) {
  GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(collection), "org.freedesktop.DBus.Properties.Get",
                                           g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error);
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> locked;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  g_variant_unref(reply);
  return locked;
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
    write.error = collection == nullptr ? "There is no default keyring." : "User interaction is not allowed.";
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

KeychainUnlock SecretServiceKeychain::unlock_with_prompt() {
  KeychainUnlock outcome;
  GError* error = nullptr;
  SecretService* secrets =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
  if (secrets == nullptr) {
    outcome.error = take_error(error).error;
    return outcome;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  std::optional<bool> locked;
  if (collection != nullptr && error == nullptr) locked = locked_now(collection, &error);
  if (locked.value_or(false)) {
    GList* objects = g_list_append(nullptr, collection);
    // The count it returns is not the answer: a dismissed dialog after an unlock made
    // elsewhere still leaves the collection unlocked.
    secret_service_unlock_sync(secrets, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    if (error == nullptr) locked = locked_now(collection, &error);
  }

  if (error != nullptr) {
    outcome.error = take_error(error).error;
  } else if (collection == nullptr) {
    // Nothing to unlock; an item elsewhere can still be read.
    outcome.status = KeychainStatus::NotFound;
    outcome.error = "There is no default keyring.";
  } else if (!locked.has_value()) {
    outcome.error = "the keychain did not say whether it is locked";
  } else if (*locked) {
    outcome.status = KeychainStatus::AuthFailed;
    outcome.error = "The keychain was not unlocked.";
  } else {
    outcome.status = KeychainStatus::Found;
  }
  if (collection != nullptr) g_object_unref(collection);
  g_object_unref(secrets);
  return outcome;
}

}  // namespace nw::platform
