/*
 * Carries out keychain operations as blocking libsecret calls and reaches them through a
 * process-wide slot whose backend can be replaced. A public call goes to the function held in the
 * slot; in the Secret Service backend that function opens the service, searches by attributes and
 * only then reads, stores or deletes. The search keeps three outcomes apart (failed, nothing
 * found, items found), and the status numbers are chosen from them. Library errors are cleared
 * where they occur and reach the caller only as a refusal.
 */
#include "platform/keychain.h"

#include <cstdlib>
#include <filesystem>
#include <libsecret/secret.h>
#include <memory>
#include <optional>
#include <utility>

namespace murmlet::platform {

namespace {

// Matched by attributes alone, so that items another program stored with the same service and
// account (secret-tool, for one) are ours too.
const SecretSchema& generic_password_schema() {
  // The entry with the null name ends the attribute list, and static storage keeps the schema
  // alive for every later call.
  static const SecretSchema schema = {
      "org.murmlet.GenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return schema;
}

// g_object_unref takes an untyped pointer, so one deleter serves every GObject type. unique_ptr
// never runs a deleter on null, so failed calls need no guard.
struct GObjectRelease {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPointer = std::unique_ptr<T, GObjectRelease>;

struct HashTableRelease {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
// The list owns a reference to each item as well as its own nodes; both are released here, so an
// item taken from the list must not outlive it.
struct ItemListRelease {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
// SecretValue is reference counted but is not a GObject, hence a deleter of its own.
struct ValueRelease {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Whether a session bus can be reached without starting one: GLib would otherwise try to launch
// a bus of its own, which is no keyring.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An address that is set but empty counts as unset, and the socket check below decides.
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  // With an error code, a missing or unreadable path gives false instead of an exception. For
  // XDG_RUNTIME_DIR=/run/user/1000 the path tested is /run/user/1000/bus.
  std::error_code ignored;
  return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ignored);
}

// The shared Secret Service proxy with its transfer session, when the default collection exists
// and is unlocked. A failure drops the shared proxy, so that the next call starts afresh.
GObjectPointer<SecretService> open_unlocked_service() {
  if (!session_bus_configured()) return nullptr;
  // The three calls below share this variable. GLib wants it null on entry, so each failure clears
  // it before leaving.
  GError* error = nullptr;
  // A lost session bus must end keychain access, not the program.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  } else {
    g_clear_error(&error);
    return nullptr;
  }
  GObjectPointer<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) {
    g_clear_error(&error);
    return nullptr;
  }
  GObjectPointer<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (!collection) {
    // A null collection without an error means that no default collection exists: the proxy still
    // works and is kept. The flag is taken first because clearing the error also nulls the
    // pointer.
    const bool failed = error != nullptr;
    g_clear_error(&error);
    if (failed) secret_service_disconnect();
    return nullptr;
  }
  // A locked collection is refused at once; nothing here asks the user to unlock it.
  if (secret_collection_get_locked(collection.get())) return nullptr;
  return service;
}

std::unique_ptr<GHashTable, HashTableRelease> item_attributes(const KeychainQuery& query) {
  return std::unique_ptr<GHashTable, HashTableRelease>(secret_attributes_build(
      &generic_password_schema(), "service", query.service.c_str(), "account", query.account.c_str(), nullptr));
}

// The items with the query's attributes, locked ones included; none on a failure.
std::optional<std::unique_ptr<GList, ItemListRelease>> search_items(SecretService* service, const KeychainQuery& query,
                                                                    bool load_secrets) {
  auto attributes = item_attributes(query);
  // Without SECRET_SEARCH_ALL only one match would come back, and removal needs them all. Secrets
  // are loaded only on request, so checks for existence never fetch them.
  const int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(service, &generic_password_schema(), attributes.get(),
                                            static_cast<SecretSearchFlags>(flags), nullptr, &error);
  // A null list is GLib's empty list, so only the error tells a failure from no match. Callers
  // therefore test twice: `!items` is a failed search, `!*items` is a search that found nothing.
  if (error != nullptr) {
    g_clear_error(&error);
    g_list_free_full(items, g_object_unref);
    secret_service_disconnect();
    return std::nullopt;
  }
  return std::unique_ptr<GList, ItemListRelease>(items);
}

KeychainStatus store_item(SecretService* service, const KeychainQuery& query, std::string_view data) {
  auto attributes = item_attributes(query);
  // The length is passed explicitly, so data with zero bytes inside is stored whole: "a\0b" goes
  // in as 3 bytes.
  std::unique_ptr<SecretValue, ValueRelease> value(
      secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
  GError* error = nullptr;
  // The service name doubles as the item's visible label.
  const gboolean stored =
      secret_service_store_sync(service, &generic_password_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                query.service.c_str(), value.get(), nullptr, &error);
  if (!stored) {
    g_clear_error(&error);
    return kKeychainInteractionNotAllowed;
  }
  return kKeychainSuccess;
}

// The Secret Service replaces an item whose attributes are equal, so an add looks first and
// answers a duplicate as the keychain does.
KeychainStatus secret_service_add(const KeychainQuery& query, std::string_view data) {
  auto service = open_unlocked_service();
  if (!service) return kKeychainInteractionNotAllowed;
  auto items = search_items(service.get(), query, false);
  if (!items) return kKeychainInteractionNotAllowed;
  // A locked item counts as a duplicate too, since the search returns it.
  if (*items) return kKeychainDuplicateItem;
  return store_item(service.get(), query, data);
}

KeychainStatus secret_service_update(const KeychainQuery& query, std::string_view data) {
  auto service = open_unlocked_service();
  if (!service) return kKeychainInteractionNotAllowed;
  auto items = search_items(service.get(), query, false);
  if (!items) return kKeychainInteractionNotAllowed;
  // Storing would create a missing item, so absence has to be answered before store_item runs.
  if (!*items) return kKeychainItemNotFound;
  return store_item(service.get(), query, data);
}

std::expected<std::string, KeychainStatus> secret_service_copy_data(const KeychainQuery& query) {
  auto service = open_unlocked_service();
  if (!service) return std::unexpected(kKeychainInteractionNotAllowed);
  auto items = search_items(service.get(), query, true);
  if (!items) return std::unexpected(kKeychainInteractionNotAllowed);
  // The next statement reads the first node, so an empty list must end here. When several items
  // match, the first one supplies the data.
  if (!*items) return std::unexpected(kKeychainItemNotFound);
  // A locked item comes back without its secret.
  std::unique_ptr<SecretValue, ValueRelease> value(secret_item_get_secret(SECRET_ITEM(items->get()->data)));
  if (!value) return std::unexpected(kKeychainInteractionNotAllowed);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Copies by length, keeping zero bytes, before `value` releases the memory behind `bytes`.
  return std::string(bytes, length);
}

KeychainStatus secret_service_copy_attributes(const KeychainQuery& query) {
  auto service = open_unlocked_service();
  if (!service) return kKeychainInteractionNotAllowed;
  auto items = search_items(service.get(), query, false);
  if (!items) return kKeychainInteractionNotAllowed;
  return *items ? kKeychainSuccess : kKeychainItemNotFound;
}

KeychainStatus secret_service_remove(const KeychainQuery& query) {
  auto service = open_unlocked_service();
  if (!service) return kKeychainInteractionNotAllowed;
  auto items = search_items(service.get(), query, false);
  if (!items) return kKeychainInteractionNotAllowed;
  if (!*items) return kKeychainItemNotFound;
  // Deletes every match and stops at the first failure without undoing anything: if the second of
  // three fails, the first is gone, the other two remain and the caller gets a refusal.
  for (GList* entry = items->get(); entry != nullptr; entry = entry->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(entry->data), nullptr, &error)) {
      g_clear_error(&error);
      return kKeychainInteractionNotAllowed;
    }
  }
  return kKeychainSuccess;
}

}  // namespace

KeychainBackend secret_service_keychain_backend() {
  // The designators must follow the order in which KeychainBackend declares its fields.
  return KeychainBackend{
      .add = secret_service_add,
      .update = secret_service_update,
      .copy_data = secret_service_copy_data,
      .copy_attributes = secret_service_copy_attributes,
      .remove = secret_service_remove,
  };
}

ProcessSlot<KeychainBackend>& keychain_backend_slot() {
  // Built on first use, which C++ makes safe when threads arrive together, and returned by
  // reference so that all callers share one slot.
  static ProcessSlot<KeychainBackend> slot{secret_service_keychain_backend()};
  return slot;
}

KeychainStatus keychain_add(const KeychainQuery& query, std::string_view data) {
  // The slot is consulted on every call, here and in the functions below, rather than a backend
  // being remembered.
  return keychain_backend_slot().get().add(query, data);
}
KeychainStatus keychain_update(const KeychainQuery& query, std::string_view data) {
  return keychain_backend_slot().get().update(query, data);
}
std::expected<std::string, KeychainStatus> keychain_copy_data(const KeychainQuery& query) {
  return keychain_backend_slot().get().copy_data(query);
}
KeychainStatus keychain_copy_attributes(const KeychainQuery& query) {
  return keychain_backend_slot().get().copy_attributes(query);
}
KeychainStatus keychain_remove(const KeychainQuery& query) { return keychain_backend_slot().get().remove(query); }

}  // namespace murmlet::platform
