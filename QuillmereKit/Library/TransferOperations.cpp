/*
 * Transfers trees by first listing the source and then handling its files one by one, with
 * cancellation checked before each. Relative paths joined by "/" tie the two sides together: the
 * walks produce them, and ensureFolder turns them into remote folders through a cache that holds
 * the top folder under "". Copies run on the service where it can do them, and otherwise pass
 * through a staging folder on disk. Progress counts files, not bytes, so a small file advances it
 * as much as a large one.
 */
#include "QuillmereKit/Library/TransferOperations.h"

#include <deque>
#include <sys/stat.h>

#include "Platform/FileIO.h"
#include "Platform/Task.h"
#include "Platform/Uuid.h"
#include "QuillmereKit/Model/FileNaming.h"
#include "QuillmereKit/State/LocalStore.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

void report(const FractionProgress& progress, double fraction) {
  if (progress) progress(fraction);
}

std::string joined(const std::string& parent, const std::string& component) {
  return parent.empty() ? component : parent + "/" + component;
}

fs::path below(const fs::path& root, const std::string& relative) {
  return relative.empty() ? root : root / relative;
}

enum class EntryType { file, folder, other };

// lstat-based, so a symlink is neither a regular file nor a folder.
EntryType entryType(const fs::path& path) {
  // An entry that cannot be examined, for instance because it has just vanished, counts as other
  // and is left out of both local listings.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return EntryType::other;
  if (S_ISREG(st.st_mode)) return EntryType::file;
  if (S_ISDIR(st.st_mode)) return EntryType::folder;
  return EntryType::other;
}

// Visits every entry below `root` that is not hidden, parents before children, without following
// symlinks or entering hidden folders. Unreadable folders are passed over.
template <class Visit>
void walk(const fs::path& root, const std::string& relative, const Visit& visit) {
  std::error_code ec;
  // The error code keeps a folder that cannot be opened from throwing, so the rest of the walk
  // goes on.
  fs::directory_iterator it(below(root, relative), ec);
  if (ec) return;
  std::vector<std::string> subfolders;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    const EntryType type = entryType(entry.path());
    visit(entry.path(), relative, type);
    if (type == EntryType::folder) subfolders.push_back(joined(relative, name));
  }
  // Descending only after the whole folder has been visited gives the parents-first order.
  for (const auto& sub : subfolders) walk(root, sub, visit);
}

void stagedCopy(const CloudItem& item, CloudProvider& from, CloudProvider& to, const CloudItem& folder,
                const std::function<void(double)>& staged) {
  // The random name gives each copy a folder of its own, so equal file names in different
  // transfers do not meet.
  const fs::path staging = LocalStore::cacheDirectory() / "Transfers" / Uuid::random().uuidString();
  createDirectories(staging);
  try {
    const fs::path local = from.download(item, staging, false, [&](double f) { staged(f * 0.5); });
    to.upload(local, local.filename().string(), folder, [&](double f) { staged(0.5 + f * 0.5); });
  } catch (...) {
    // The staged file is removed on failure and cancellation too, before the error goes on to the
    // caller.
    TransferOperations::removeStagingFolder(staging);
    throw;
  }
  TransferOperations::removeStagingFolder(staging);
}

}  // namespace

TransferOperations::Tree TransferOperations::remoteTree(const CloudItem& folder, CloudProvider& provider) {
  Tree tree;
  // First in, first out: a folder is recorded before its children are listed, which gives Tree its
  // parents-first order.
  std::deque<std::pair<CloudItem, std::string>> queue{{folder, ""}};
  while (!queue.empty()) {
    Task::checkCancellation();
    // Moved out before pop_front destroys the entry; the listing below still needs both parts.
    auto [current, path] = std::move(queue.front());
    queue.pop_front();
    for (auto& child : provider.listAll(current)) {
      if (child.isFolder) {
        // Cleaned names cannot contain "/" or be "." or "..", so a relative path stays below the target.
        const std::string childPath = joined(path, FileNaming::sanitize(child.name));
        tree.folders.push_back({childPath});
        queue.emplace_back(std::move(child), childPath);
      } else {
        tree.files.push_back({std::move(child), path});
      }
    }
  }
  return tree;
}

std::vector<TransferOperations::LocalFile> TransferOperations::localFiles(const fs::path& folder) {
  std::vector<LocalFile> files;
  walk(folder, "", [&](const fs::path& path, const std::string& relativeDirectory, EntryType type) {
    if (type == EntryType::file) files.push_back({path, relativeDirectory});
  });
  return files;
}

std::vector<std::string> TransferOperations::localFolders(const fs::path& folder) {
  std::vector<std::string> folders;
  walk(folder, "", [&](const fs::path& path, const std::string& relativeDirectory, EntryType type) {
    if (type == EntryType::folder) folders.push_back(joined(relativeDirectory, path.filename().string()));
  });
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Returns the folder for a relative path, creating missing parents first. For "a/b" with only ""
// cached, it creates "a", then "b" inside it, and caches both. The cache must already hold "",
// because that is where the recursion ends; without it the call would never return. Folders whose
// cleaned paths are equal end up as one.
CloudItem TransferOperations::ensureFolder(const std::string& path, FolderCache& cache, CloudProvider& provider) {
  if (const auto it = cache.find(path); it != cache.end()) return it->second;
  const auto slash = path.rfind('/');
  const std::string parentPath = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const CloudItem parent = ensureFolder(parentPath, cache, provider);
  CloudItem created = provider.createFolder(name, parent);
  cache.emplace(path, created);
  return created;
}

void TransferOperations::removeStagingFolder(const fs::path& folder) {
  // A failed cleanup is not reported, so it neither replaces the transfer's own error nor spoils a
  // finished copy.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

fs::path TransferOperations::downloadFolder(const CloudItem& folder, CloudProvider& provider, const fs::path& into,
                                            const FractionProgress& progress) {
  const fs::path target = FileNaming::uniqueURL(into, folder.name);
  createDirectories(target);
  const Tree tree = remoteTree(folder, provider);
  // Folders are made up front, parents first, so those without files appear in the result as well.
  for (const auto& dir : tree.folders) createDirectories(target / dir.relativePath);
  const double count = tree.files.empty() ? 1.0 : static_cast<double>(tree.files.size());
  for (size_t i = 0; i < tree.files.size(); ++i) {
    Task::checkCancellation();
    const auto& file = tree.files[i];
    const double done = static_cast<double>(i);
    // With 4 files, the third (i = 2) at half way reports 0.125 + 0.5 = 0.625.
    provider.download(file.item, below(target, file.relativeDirectory), false,
                      [&](double f) { report(progress, f / count + done / count); });
    report(progress, (done + 1) / count);
  }
  return target;
}

CloudItem TransferOperations::upload(const fs::path& local, CloudProvider& provider, const CloudItem& destination,
                                     const FractionProgress& progress) {
  // "Photos/" names the folder "Photos" as "Photos" does: the last component that is not empty.
  fs::path trimmed = local;
  while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  const std::string name = trimmed.filename().string();
  // Anything that is not a folder itself is passed to the provider as a single upload, with the
  // provider's progress unscaled.
  if (entryType(local) != EntryType::folder) return provider.upload(local, name, destination, progress);

  const std::vector<LocalFile> files = localFiles(local);
  const double count = files.empty() ? 1.0 : static_cast<double>(files.size());
  FolderCache cache{{"", provider.createFolder(name, destination)}};
  for (size_t i = 0; i < files.size(); ++i) {
    Task::checkCancellation();
    const double done = static_cast<double>(i);
    const CloudItem parent = ensureFolder(files[i].relativeDirectory, cache, provider);
    provider.upload(files[i].url, files[i].url.filename().string(), parent,
                    [&](double f) { report(progress, f / count + done / count); });
    report(progress, (done + 1) / count);
  }
  // Folders that hold files are cached by now and cost no request; this adds the ones without any,
  // such as an empty "a/b".
  for (const auto& path : localFolders(local)) ensureFolder(path, cache, provider);
  return cache.at("");
}

void TransferOperations::copy(const CloudItem& item, CloudProvider& from, CloudProvider& to,
                              const CloudItem& destination, const FractionProgress& progress) {
  const bool sameAccount = from.account().id == to.account().id;
  // One request copies the item, even a whole folder, when both sides are the same account and the
  // service can do it.
  if (sameAccount && from.canCopy(item)) {
    from.copy(item, destination);
    report(progress, 1.0);
    return;
  }
  if (!item.isFolder) {
    stagedCopy(item, from, to, destination, [&](double h) { report(progress, h); });
    return;
  }
  // The source is listed before the target folder is created. If the destination lies inside the
  // source, the new folder is therefore not part of the listing and is not copied into itself.
  const Tree tree = remoteTree(item, from);
  FolderCache cache{{"", to.createFolder(item.name, destination)}};
  for (const auto& dir : tree.folders) ensureFolder(dir.relativePath, cache, to);
  const double count = static_cast<double>(tree.files.size());
  // A folder that cannot be copied as a whole may still have its files copied on the service, one
  // at a time, without staging.
  const bool copyOnService = sameAccount && from.capabilities().contains(ProviderCapabilities::copyFiles);
  for (size_t i = 0; i < tree.files.size(); ++i) {
    Task::checkCancellation();
    const double done = static_cast<double>(i);
    const CloudItem folder = ensureFolder(tree.files[i].relativeDirectory, cache, to);
    if (copyOnService) {
      from.copy(tree.files[i].item, folder);
      report(progress, (done + 1) / count);
    } else {
      stagedCopy(tree.files[i].item, from, to, folder, [&](double h) { report(progress, (h + done) / count); });
    }
  }
  // Also completes the progress for a tree without files, where the loop reports nothing.
  report(progress, 1.0);
}

}  // namespace qm
