#include "QuillmereKit/Auth/KeychainStore.h"

#include "Platform/BundleInfo.h"
#include "Platform/Keychain/FileSecretBackend.h"
#include "Platform/Keychain/SecretServiceBackend.h"
#include "Platform/Logger.h"
#include "Platform/Mutex.h"
#include "Platform/PlatformDirs.h"
#include "QuillmereKit/Model/AppGroup.h"
#include "QuillmereKit/State/SharedEnvironment.h"

namespace qm {
namespace {

// The backend a test put in place of the configured one.
struct InjectedBackend {
  Mutex mutex;
  std::shared_ptr<SecretBackend> backend QM_GUARDED_BY(mutex);
};

InjectedBackend& injectedBackend() {
  static InjectedBackend injected;
  return injected;
}

const Logger& logger() {
  static const Logger log(std::string(kAppGroupIdentifierPrefix), "keychain");
  return log;
}

// One keychain operation's view: the backend and the access group, read once so that the group
// read, the legacy read and the migration all agree.
struct Context {
  std::shared_ptr<SecretBackend> backend;
  std::optional<std::string> accessGroup;

  static Context current() { return {KeychainStore::backend(), SharedEnvironment::keychainAccessGroup()}; }

  SecretItemKey groupKey(const std::string& account) const { return {KeychainStore::service(), account, accessGroup}; }
  SecretItemKey legacyKey(const std::string& account) const { return {KeychainStore::service(), account, std::nullopt}; }

  void set(std::string_view data, const std::string& account) const {
    const auto key = groupKey(account);
    std::int32_t status = backend->update(key, data);
    if (status == KeychainStatus::itemNotFound) {
      const SecretItemAttributes attributes{"Quillmere (" + account + ")", SecretAccessibility::afterFirstUnlock};
      status = backend->add(key, data, attributes);
      // Another process created the item between our update and add: our bytes are newer, so they
      // replace its bytes rather than being lost.
      if (status == KeychainStatus::duplicateItem) status = backend->update(key, data);
    }
    if (status != KeychainStatus::success) throw KeychainError(status);
  }
};

std::filesystem::path fileStoreFolder() {
  return PlatformDirs::dataHome() / std::string(kAppGroupIdentifierPrefix) / "keychain";
}

std::shared_ptr<SecretBackend> secretServiceBackend() {
  static const auto backend =
      std::make_shared<SecretServiceBackend>(std::string(kAppGroupIdentifierPrefix) + ".Keychain");
  return backend;
}

}  // namespace

KeychainError::KeychainError(std::int32_t status)
    : status_(status),
      description_("Keychain error: " +
                   KeychainStatus::message(status).value_or("OSStatus " + std::to_string(status))) {}

std::string KeychainError::caseDescription() const { return "status(" + std::to_string(status_) + ")"; }

std::string KeychainStore::service() { return std::string(kAppGroupIdentifierPrefix) + ".Quillmere"; }

std::shared_ptr<SecretBackend> KeychainStore::backend() {
  {
    auto& injected = injectedBackend();
    MutexLock lock(injected.mutex);
    if (injected.backend) return injected.backend;
  }
  if (BundleInfo::string(std::string(kBackendInfoKey)) == kSecretServiceBackend) return secretServiceBackend();
  return std::make_shared<FileSecretBackend>(fileStoreFolder());
}

void KeychainStore::setBackendForTesting(std::shared_ptr<SecretBackend> backend) {
  auto& injected = injectedBackend();
  MutexLock lock(injected.mutex);
  injected.backend = std::move(backend);
}

void KeychainStore::set(std::string_view data, const std::string& account) { Context::current().set(data, account); }

std::optional<std::string> KeychainStore::data(const std::string& account) {
  const auto context = Context::current();
  auto group = context.backend->read(context.groupKey(account));
  if (group.status == KeychainStatus::success) return std::move(group.data);
  if (group.status != KeychainStatus::itemNotFound) throw KeychainError(group.status);
  if (!context.accessGroup) return std::nullopt;

  // An item written before the access group was configured: move it into the group.
  auto legacy = context.backend->read(context.legacyKey(account));
  if (legacy.status != KeychainStatus::success || !legacy.data) return std::nullopt;
  try {
    context.set(*legacy.data, account);
  } catch (const KeychainError& error) {
    Logger::plain("Quillmere: keychain migration of " + account + " failed: " + error.caseDescription());
    return std::move(legacy.data);
  }
  context.backend->remove(context.legacyKey(account));
  return std::move(legacy.data);
}

void KeychainStore::remove(const std::string& account) {
  const auto context = Context::current();
  const auto removeOne = [&](const SecretItemKey& key) {
    const auto status = context.backend->remove(key);
    // A missing item is what removal wants; anything else leaves a secret behind, which must be seen.
    if (status != KeychainStatus::success && status != KeychainStatus::itemNotFound) {
      logger().error("removing the keychain item " + account + " failed: " + KeychainError(status).caseDescription());
    }
  };
  removeOne(context.groupKey(account));
  if (context.accessGroup) removeOne(context.legacyKey(account));
}

}  // namespace qm
