#include "QuillmereFS/Tree/LostReply.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "Platform/ErrorText.h"
#include "Platform/TransportError.h"
#include "QuillmereFS/Tree/VolumeLog.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm::fs {
namespace {

// Runs `change`; on an error that leaves its end unknown, `settled` looks at the service once and says
// whether the change is in effect. A look that fails says nothing: the change's own error stands.
template <class Result>
Result settledByLooking(const std::function<Result()>& change, const std::function<std::optional<Result>()>& settled,
                        CloudError::Case repeatMeets, const std::string& what) {
  try {
    return change();
  } catch (...) {
    const auto error = std::current_exception();
    if (!LostReply::leavesEndUnknown(error, repeatMeets)) throw;
    std::optional<Result> found;
    try {
      found = settled();
    } catch (...) {
      std::rethrow_exception(error);
    }
    if (!found) std::rethrow_exception(error);
    logger().info(what + ": the reply was lost (" + errorText(error) + "), and the service shows it done");
    return std::move(*found);
  }
}

// A deletion by `remove`, settled: the item is gone.
void settledDeletion(CloudProvider& provider, const CloudItem& item, void (CloudProvider::*remove)(const CloudItem&)) {
  settledByLooking<bool>(
      [&] {
        (provider.*remove)(item);
        return true;
      },
      [&]() -> std::optional<bool> {
        if (provider.currentItem(item)) return std::nullopt;
        return true;
      },
      CloudError::Case::notFound, "delete " + item.name);
}

}  // namespace

bool LostReply::leavesEndUnknown(const std::exception_ptr& error, CloudError::Case repeatMeets) {
  if (!error || isCancellation(error)) return false;
  try {
    std::rethrow_exception(error);
  } catch (const TransportError&) {
    return true;
  } catch (const CloudError& e) {
    switch (e.kind()) {
      case CloudError::Case::offline:
      case CloudError::Case::invalidResponse:
        return true;
      case CloudError::Case::http:
        return e.status() >= 500;
      default:
        return e.kind() == repeatMeets;
    }
  } catch (...) {
  }
  return false;
}

void LostReply::deleteItem(CloudProvider& provider, const CloudItem& item) {
  settledDeletion(provider, item, &CloudProvider::deleteItem);
}

void LostReply::deleteIfUnchanged(CloudProvider& provider, const CloudItem& item) {
  settledDeletion(provider, item, &CloudProvider::deleteIfUnchanged);
}

CloudItem LostReply::move(CloudProvider& provider, const CloudItem& item, const CloudItem& destination) {
  return settledByLooking<CloudItem>(
      [&] { return provider.move(item, destination); },
      [&]() -> std::optional<CloudItem> {
        auto now = provider.currentItem(item);
        if (!now) return std::nullopt;
        const auto& parents = now->parentIDs;
        const bool inDestination = std::find(parents.begin(), parents.end(), destination.remoteID) != parents.end();
        // Parents are ids or paths, as each service states them, and the top folder may go by another
        // name than the one the destination has: an item that left its folder went where it was sent.
        if (!inDestination && parents == item.parentIDs) return std::nullopt;
        return now;
      },
      CloudError::Case::conflict, "move " + item.name);
}

CloudItem LostReply::rename(CloudProvider& provider, const CloudItem& item, const std::string& newName) {
  return settledByLooking<CloudItem>(
      [&] { return provider.rename(item, newName); },
      [&]() -> std::optional<CloudItem> {
        auto now = provider.currentItem(item);
        if (!now || now->name != newName) return std::nullopt;
        return now;
      },
      CloudError::Case::conflict, "rename " + item.name + " to " + newName);
}

CloudItem LostReply::createFolder(CloudProvider& provider, const std::string& name, const CloudItem& parent) {
  return settledByLooking<CloudItem>(
      [&] { return provider.createFolder(name, parent); },
      [&]() -> std::optional<CloudItem> {
        for (CloudItem& child : provider.listAll(parent)) {
          if (child.isFolder && child.name == name) return std::move(child);
        }
        return std::nullopt;
      },
      CloudError::Case::conflict, "create folder " + name);
}

}  // namespace qm::fs
