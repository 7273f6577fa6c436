/*
 * Stores, reads, replaces and deletes secrets as libsecret items. Each operation follows the same
 * path: it checks the key, takes the mutex, connects to the service and searches for matching
 * items, then acts on what the search found. Outcomes travel as KeychainStatus codes, into which
 * GLib errors are translated, while smart pointers release the GLib objects. Locked items and a
 * locked default collection are reported before anything is written or deleted, because no unlock
 * is requested anywhere here.
 */
#include "Platform/Keychain/SecretServiceBackend.h"

#include <vector>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "Platform/Keychain/KeychainStatus.h"
#include "Platform/Mutex.h"

namespace qm {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// Owns the GError that a GLib call may set. GLib expects the slot to be null on entry, so each
// call gets a fresh one, inside loops too.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
};

// Needs no null check, since unique_ptr runs its deleter only for a non-null pointer.
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Maps a failed call's error to a status. A null error, meaning the call failed without saying
// why, still yields a failure code and never success.
std::int32_t statusFor(const GError* error) {
  if (error == nullptr) return KeychainStatus::internalComponent;
  // Codes are only unique within their domain, so the domain is compared before the code is read.
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED: return KeychainStatus::interactionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT: return KeychainStatus::itemNotFound;
      case SECRET_ERROR_ALREADY_EXISTS: return KeychainStatus::duplicateItem;
      default: return KeychainStatus::internalComponent;
    }
  }
  // Bus errors and timeouts mean the service could not be reached or did not answer, which says
  // nothing about the item itself.
  if (error->domain == G_DBUS_ERROR) return KeychainStatus::notAvailable;
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT) return KeychainStatus::notAvailable;
  return KeychainStatus::internalComponent;
}

// D-Bus carries attribute values and labels as UTF-8 strings without NUL.
bool isDBusString(const std::string& text) {
  // The strings are later passed on with c_str(), which ends at the first NUL: "ab\0cd" would
  // otherwise search for "ab" and could match another item.
  return text.find('\0') == std::string::npos && g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// An absent access group is valid but a present, empty one is not: attributesFor stores "" for an
// absent group, so an empty one would match the legacy items. Service and account may be empty.
bool isValidKey(const SecretItemKey& key) {
  return isDBusString(key.service) && isDBusString(key.account) &&
         (!key.accessGroup || (!key.accessGroup->empty() && isDBusString(*key.accessGroup)));
}

// Every item found for one key, each holding its own reference.
using ItemList = std::vector<GRef<SecretItem>>;

}  // namespace

struct SecretServiceBackend::Impl {
  std::string schemaName;
  SecretSchema schema{};
  // Serialises the calls: each holds it for its whole exchange with the service.
  Mutex mutex;

  // The schema keeps a bare pointer into schemaName, so that string must neither change nor move
  // while the Impl lives. The backend holds the Impl through a unique_ptr, which keeps its address
  // fixed.
  explicit Impl(std::string name) : schemaName(std::move(name)) {
    schema.name = schemaName.c_str();
    // Without flags libsecret matches the schema name as well as the attributes, so items stored
    // under a different schema name are not found.
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list; a new attribute must go before it.
    schema.attributes[3] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  // The table points into `key`, which must outlive it. Legacy items carry an empty group, so a
  // search for one never finds the other.
  static std::unique_ptr<GHashTable, HashTableUnref> attributesFor(const SecretItemKey& key) {
    // Created without destroy functions, so releasing the table frees none of the borrowed
    // strings.
    std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(key.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(key.account.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("accessGroup"),
                        const_cast<char*>(key.accessGroup ? key.accessGroup->c_str() : ""));
    return table;
  }

  // Returns null and sets `status` on failure; on success `status` is left as it was.
  static GRef<SecretService> connect(std::int32_t& status) {
    ErrorSlot slot;
    GRef<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, slot.out()));
    // Errors outside libsecret's own domain all become notAvailable here. An I/O error other than
    // a timeout would be internalComponent through statusFor, but at this stage it means there is
    // no service to talk to.
    if (!service) status = slot.error != nullptr && slot.error->domain == SECRET_ERROR ? statusFor(slot.error)
                                                                                        : KeychainStatus::notAvailable;
    return service;
  }

  // Searches without unlocking anything, so the search itself can never ask the user.
  std::int32_t find(SecretService* service, const SecretItemKey& key, ItemList& items) QM_REQUIRES(mutex) {
    ErrorSlot slot;
    const auto attributes = attributesFor(key);
    // SECRET_SEARCH_ALL asks for every match, where the default is a single one; update and remove
    // rely on this to reach duplicates.
    GList* found = secret_service_search_sync(service, &schema, attributes.get(), SECRET_SEARCH_ALL, nullptr, slot.out());
    if (slot.error != nullptr) return statusFor(slot.error);
    // Each GRef takes over the reference its node carries, so g_list_free below must release only
    // the nodes and not the items.
    for (GList* node = found; node != nullptr; node = node->next) items.emplace_back(static_cast<SecretItem*>(node->data));
    g_list_free(found);
    // An empty result is not an error to libsecret, so it is turned into itemNotFound here. On
    // success the callers can rely on at least one item.
    return items.empty() ? KeychainStatus::itemNotFound : KeychainStatus::success;
  }

  static bool anyLocked(const ItemList& items) {
    for (const auto& item : items) {
      if (secret_item_get_locked(item.get())) return true;
    }
    return false;
  }

  // Passing the length explicitly lets the secret contain NUL bytes; libsecret would measure the
  // text itself only for a negative length.
  static std::unique_ptr<SecretValue, ValueUnref> valueOf(std::string_view data) {
    return std::unique_ptr<SecretValue, ValueUnref>(
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream"));
  }
};

SecretServiceBackend::SecretServiceBackend(std::string schemaName) : impl_(std::make_unique<Impl>(std::move(schemaName))) {}

SecretServiceBackend::~SecretServiceBackend() = default;

SecretReadResult SecretServiceBackend::read(const SecretItemKey& key) {
  if (!isValidKey(key)) return {KeychainStatus::param, std::nullopt};
  // Declared before the service and the items, so it is destroyed after them and their references
  // are dropped while the mutex is still held.
  MutexLock lock(impl_->mutex);
  std::int32_t status = KeychainStatus::success;
  const auto service = Impl::connect(status);
  if (!service) return {status, std::nullopt};
  ItemList items;
  if (status = impl_->find(service.get(), key, items); status != KeychainStatus::success) return {status, std::nullopt};
  // With several copies only the first is read; find has ensured that there is one.
  SecretItem* item = items.front().get();
  if (secret_item_get_locked(item)) return {KeychainStatus::interactionNotAllowed, std::nullopt};
  ErrorSlot slot;
  // The search did not ask for secrets to be loaded, so the item has none until this call fetches
  // it.
  if (!secret_item_load_secret_sync(item, nullptr, slot.out())) return {statusFor(slot.error), std::nullopt};
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
  if (!value) return {KeychainStatus::interactionNotAllowed, std::nullopt};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // The bytes belong to `value`, so they are copied out before it is released; the length keeps
  // embedded NULs.
  return {KeychainStatus::success, std::string(bytes, length)};
}

std::int32_t SecretServiceBackend::update(const SecretItemKey& key, std::string_view data) {
  if (!isValidKey(key)) return KeychainStatus::param;
  MutexLock lock(impl_->mutex);
  std::int32_t status = KeychainStatus::success;
  const auto service = Impl::connect(status);
  if (!service) return status;
  ItemList items;
  if (status = impl_->find(service.get(), key, items); status != KeychainStatus::success) return status;
  // Checked for all copies before the first write, so a locked one cannot leave the set half
  // updated.
  if (Impl::anyLocked(items)) return KeychainStatus::interactionNotAllowed;
  const auto value = Impl::valueOf(data);
  // Another program may have stored a second copy; every copy gets the bytes, so no read sees old ones.
  for (const auto& item : items) {
    ErrorSlot slot;
    // Stops at the first failure; copies earlier in the list already hold the new bytes.
    if (!secret_item_set_secret_sync(item.get(), value.get(), nullptr, slot.out())) return statusFor(slot.error);
  }
  return KeychainStatus::success;
}

std::int32_t SecretServiceBackend::add(const SecretItemKey& key, std::string_view data,
                                       const SecretItemAttributes& attributes) {
  if (!isValidKey(key) || !isDBusString(attributes.label)) return KeychainStatus::param;
  MutexLock lock(impl_->mutex);
  std::int32_t status = KeychainStatus::success;
  const auto service = Impl::connect(status);
  if (!service) return status;
  ItemList items;
  status = impl_->find(service.get(), key, items);
  // A match ends the add without touching the stored secret. If any match is locked the answer is
  // interactionNotAllowed, the same one update would give for that key.
  if (status == KeychainStatus::success) {
    return Impl::anyLocked(items) ? KeychainStatus::interactionNotAllowed : KeychainStatus::duplicateItem;
  }
  // Only itemNotFound may continue; after a failed search it is unknown whether the item exists.
  if (status != KeychainStatus::itemNotFound) return status;

  ErrorSlot aliasSlot;
  const GRef<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, aliasSlot.out()));
  // A null collection has two meanings: with an error the lookup failed, without one no default
  // collection is set.
  if (aliasSlot.error != nullptr) return statusFor(aliasSlot.error);
  // Creating a collection would ask the user for a password.
  if (!collection) return KeychainStatus::noDefaultKeychain;
  if (secret_collection_get_locked(collection.get())) return KeychainStatus::interactionNotAllowed;

  const auto table = Impl::attributesFor(key);
  const auto value = Impl::valueOf(data);
  ErrorSlot slot;
  // Replacing settles a race with another process's add of the same item in the service itself.
  const GRef<SecretItem> created(secret_item_create_sync(collection.get(), &impl_->schema, table.get(),
                                                         attributes.label.c_str(), value.get(),
                                                         SECRET_ITEM_CREATE_REPLACE, nullptr, slot.out()));
  if (!created) return statusFor(slot.error);
  return KeychainStatus::success;
}

std::int32_t SecretServiceBackend::remove(const SecretItemKey& key) {
  if (!isValidKey(key)) return KeychainStatus::param;
  MutexLock lock(impl_->mutex);
  std::int32_t status = KeychainStatus::success;
  const auto service = Impl::connect(status);
  if (!service) return status;
  ItemList items;
  if (status = impl_->find(service.get(), key, items); status != KeychainStatus::success) return status;
  // One locked copy refuses the whole removal, before any other copy is deleted.
  if (Impl::anyLocked(items)) return KeychainStatus::interactionNotAllowed;
  for (const auto& item : items) {
    ErrorSlot slot;
    // A failure ends the loop with earlier copies already gone; calling again finds only those
    // that remain.
    if (!secret_item_delete_sync(item.get(), nullptr, slot.out())) return statusFor(slot.error);
  }
  return KeychainStatus::success;
}

}  // namespace qm
