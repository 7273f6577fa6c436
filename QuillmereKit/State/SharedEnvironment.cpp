#include "QuillmereKit/State/SharedEnvironment.h"

#include <map>
#include <memory>
#include <vector>
#include <unistd.h>

#include "Platform/BundleInfo.h"
#include "Platform/Logger.h"
#include "Platform/Mutex.h"
#include "Platform/Notifications/DirectoryNotifier.h"
#include "Platform/PlatformDirs.h"

namespace qm {
namespace {

std::optional<std::string> infoIdentifier(std::string_view key) {
  const Json info = BundleInfo::main();
  const auto it = info.find(key);
  return SharedEnvironment::validatedIdentifier(it == info.end() ? Json() : *it);
}

bool isContainerName(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

const Logger& logger() {
  static const Logger log(std::string(kAppGroupIdentifierPrefix), "notify");
  return log;
}

struct Notifiers {
  Mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<DirectoryNotifier>> byFolder QM_GUARDED_BY(mutex);
};

// One notifier per folder, kept for the life of the process: registrations end only when the
// program stops observing. Deliberately never destroyed: background writers may still post while the
// process exits.
Notifiers& notifiers() {
  static auto* const instance = new Notifiers;
  return *instance;
}

std::shared_ptr<DirectoryNotifier> notifierFor(const std::filesystem::path& folder) {
  Notifiers& open = notifiers();
  MutexLock lock(open.mutex);
  if (const auto it = open.byFolder.find(folder); it != open.byFolder.end()) return it->second;
  try {
    auto notifier = DirectoryNotifier::open(folder);
    open.byFolder.emplace(folder, notifier);
    return notifier;
  } catch (const std::exception& e) {
    logger().error(std::string("notifications unavailable: ") + e.what());
    return nullptr;
  }
}

}  // namespace

std::optional<std::string> SharedEnvironment::validatedIdentifier(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  if (text.empty()) return std::nullopt;
  if (text.find("$(") != std::string::npos) return std::nullopt;
  if (text.starts_with(kAppGroupIdentifierPrefix)) return std::nullopt;
  return text;
}

std::optional<std::string> SharedEnvironment::appGroupID() { return infoIdentifier(kAppGroupIDKey); }

std::optional<std::string> SharedEnvironment::keychainAccessGroup() { return infoIdentifier(kKeychainAccessGroupKey); }

std::optional<std::filesystem::path> SharedEnvironment::groupContainer() {
  const auto id = appGroupID();
  if (!id || !isContainerName(*id)) return std::nullopt;
  return PlatformDirs::dataHome() / std::string(kAppGroupIdentifierPrefix) / "group-containers" / *id;
}

std::optional<std::filesystem::path> SharedEnvironment::sharedDataFolder() {
  const auto container = groupContainer();
  if (!container) return std::nullopt;
  return *container / "Library" / "Application Support" / "Quillmere";
}

std::filesystem::path SharedEnvironment::notificationDirectory() {
  const std::string name = std::string(kAppGroupIdentifierPrefix) + ".notifications";
  if (const auto runtime = PlatformDirs::runtimeDir()) return *runtime / name;
  return PlatformDirs::tempDirectory() / (name + "-" + std::to_string(::geteuid()));
}

void SharedEnvironment::post(std::string_view name) {
  if (const auto notifier = notifierFor(notificationDirectory())) notifier->post(name);
}

std::int32_t SharedEnvironment::observe(const std::string& name, std::function<void()> handler) {
  const auto notifier = notifierFor(notificationDirectory());
  return notifier ? notifier->observe(name, std::move(handler)) : 0;
}

void SharedEnvironment::stopObserving() {
  std::vector<std::shared_ptr<DirectoryNotifier>> all;
  {
    Notifiers& open = notifiers();
    MutexLock lock(open.mutex);
    for (const auto& [folder, notifier] : open.byFolder) all.push_back(notifier);
  }
  // Outside the lock: a handler that is running may post, which looks its notifier up.
  for (const auto& notifier : all) notifier->stop();
}

}  // namespace qm
