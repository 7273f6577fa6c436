#include "QuillmereFileProvider/DropboxPathIndex.h"

#include "Platform/Json.h"
#include "Platform/TextCase.h"
#include "QuillmereKit/Model/ServiceDescriptor.h"
#include "QuillmereKit/State/LocalStore.h"

namespace qm {
namespace {

// The file is an object keyed by account UUID, each holding an object of lower-cased path -> id.
// Entries of any other shape are dropped rather than failing the whole file.
std::map<Uuid, DropboxPathIndex::PathMap> decode(const Json& document) {
  std::map<Uuid, DropboxPathIndex::PathMap> result;
  if (!document.is_object()) return result;
  for (const auto& [key, inner] : document.items()) {
    const auto account = Uuid::parse(key);
    if (!account || !inner.is_object()) continue;
    auto& paths = result[*account];
    for (const auto& [path, id] : inner.items())
      if (id.is_string()) paths[path] = id.get<std::string>();
  }
  return result;
}

Json encode(const std::map<Uuid, DropboxPathIndex::PathMap>& map) {
  Json document = Json::object();
  for (const auto& [account, paths] : map) {
    Json inner = Json::object();
    for (const auto& [path, id] : paths) inner[path] = id;
    document[account.uuidString()] = std::move(inner);
  }
  return document;
}

}  // namespace

DropboxPathIndex::DropboxPathIndex() {
  const auto document = LocalStore::load<Json>(std::string(fileName));
  MutexLock lock(lock_);
  if (document) map_ = decode(*document);
}

void DropboxPathIndex::record(const CloudItem& item) {
  if (!ServiceDescriptor::of(item.provider).parentsNamedByPath || !item.path) return;
  const std::string key = unicodeLowercased(*item.path);
  MutexLock lock(lock_);
  auto& paths = map_[item.accountID];
  const auto it = paths.find(key);
  if (it != paths.end() && it->second == item.remoteID) return;
  paths[key] = item.remoteID;
  dirty_ = true;
}

std::optional<std::string> DropboxPathIndex::lookup(const Uuid& account, std::string_view path) const {
  const std::string key = unicodeLowercased(path);
  MutexLock lock(lock_);
  const auto paths = map_.find(account);
  if (paths == map_.end()) return std::nullopt;
  const auto it = paths->second.find(key);
  if (it == paths->second.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> DropboxPathIndex::removeSubtree(const Uuid& account, std::string_view path) {
  const std::string key = unicodeLowercased(path);
  const std::string prefix = key + "/";
  std::vector<std::string> removed;
  MutexLock lock(lock_);
  const auto paths = map_.find(account);
  if (paths == map_.end()) return removed;
  auto& inner = paths->second;
  // Keys below `key` sort right after it, before any sibling such as key + "b".
  for (auto it = inner.lower_bound(key); it != inner.end();) {
    if (it->first == key || it->first.starts_with(prefix)) {
      removed.push_back(it->second);
      it = inner.erase(it);
    } else if (it->first.starts_with(key)) {
      ++it;  // a sibling such as "/ab" or "/a b" sorts among the children: keep looking
    } else {
      break;
    }
  }
  if (!removed.empty()) dirty_ = true;
  return removed;
}

void DropboxPathIndex::removeAccount(const Uuid& account) {
  MutexLock lock(lock_);
  if (map_.erase(account) > 0) dirty_ = true;
}

bool DropboxPathIndex::containsID(const Uuid& account, const std::string& remoteID) const {
  MutexLock lock(lock_);
  const auto paths = map_.find(account);
  if (paths == map_.end()) return false;
  for (const auto& [path, id] : paths->second)
    if (id == remoteID) return true;
  return false;
}

void DropboxPathIndex::save() {
  MutexLock lock(lock_);
  if (!dirty_) return;
  // A failed write is logged by the store; the map is written again after the next change.
  LocalStore::save(encode(map_), std::string(fileName));
  dirty_ = false;
}

bool DropboxPathIndex::isDirty() const {
  MutexLock lock(lock_);
  return dirty_;
}

}  // namespace qm
