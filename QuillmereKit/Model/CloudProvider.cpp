/*
 * Supplies default behaviour for providers and the helpers they share. Several defaults give
 * nothing or throw unsupported, while claimedFile(), currentItem() and deleteIfUnchanged() are
 * built on the virtual fetchItem(), list() and deleteItem(), so a provider overrides them where
 * its service can do more. createInSeries() walks a series of names through the callbacks of
 * NameSeries, taking a conflict as the signal to try the next name and letting every other error
 * through.
 */
#include "QuillmereKit/Model/CloudProvider.h"

#include "Platform/Logger.h"
#include "Platform/Task.h"
#include "QuillmereKit/Model/AppGroup.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {

void CloudProvider::setStarred(const CloudItem&, bool) {
  throw CloudError::unsupported(std::string(displayName(account().provider)) + " doesn't support starring.");
}

std::vector<CloudItem> CloudProvider::recentFiles(int) { return {}; }

std::vector<CloudItem> CloudProvider::remotelyStarredItems() { return {}; }

std::optional<std::string> CloudProvider::newFileID() { return std::nullopt; }

std::optional<ContentHash> CloudProvider::newFileAttemptHash(const std::filesystem::path&) { return std::nullopt; }

std::optional<CloudItem> CloudProvider::claimedFile(const CloudItem& folder, const NewFileClaim& claim) {
  // With an id the folder is not listed, and the item found must still match the claim. Only
  // notFound counts as absent; other errors pass on, so a failed lookup is not mistaken for an
  // empty place.
  if (claim.remoteID) {
    try {
      CloudItem item = fetchItem(*claim.remoteID);
      if (claim.names(item)) return item;
    } catch (const CloudError& error) {
      if (error.kind() != CloudError::Case::notFound) throw;
    }
    return std::nullopt;
  }
  for (CloudItem& item : listAll(folder)) {
    if (claim.names(item)) return std::move(item);
  }
  return std::nullopt;
}

void CloudProvider::deleteIfUnchanged(const CloudItem& item) { deleteItem(item); }

std::optional<CloudItem> CloudProvider::currentItem(const CloudItem& item) {
  try {
    return fetchItem(item.remoteID);
  } catch (const CloudError& error) {
    if (error.kind() != CloudError::Case::notFound) throw;
  }
  return std::nullopt;
}

std::string CloudProvider::markedName(const std::string& name, const std::string& mark) {
  const auto dot = name.rfind('.');
  // A leading dot starts no extension: with the mark "(2)", ".env" becomes ".env (2)", while
  // "a.tar.gz" becomes "a.tar (2).gz".
  if (dot == std::string::npos || dot == 0) return name + " " + mark;
  return name.substr(0, dot) + " " + mark + name.substr(dot);
}

CloudItem CloudProvider::createInSeries(const NameSeries& series, const std::optional<NewFileClaim>& earlier,
                                        const BeforeCreate& beforeCreate) {
  const auto telling = [&beforeCreate](const std::string& sent) {
    BeforeLastByte beforeLastByte;
    if (beforeCreate) {
      // The name is copied because this function outlives the lambda call that makes it;
      // beforeCreate is held by reference, so the result must not be called after createInSeries()
      // returns. Without a beforeCreate the result is an empty function, which must be tested
      // before it is called.
      beforeLastByte = [&beforeCreate, sent](const std::optional<ContentHash>& digest) { beforeCreate(sent, digest); };
    }
    return beforeLastByte;
  };
  // Stays 0 when there is no earlier claim or its name is not in the series; the walk then simply
  // starts at the first name.
  int claimed = 0;
  for (int n = 1; earlier && claimed == 0 && n <= kNameSeriesLength; ++n) {
    if (series.name(n) == earlier->name) claimed = n;
  }
  if (claimed > 0) {
    try {
      return series.settleClaimed(earlier->name, telling(earlier->name));
    } catch (const CloudError& error) {
      if (error.kind() != CloudError::Case::conflict) throw;
    }
  }
  std::optional<CloudError> taken;
  for (int n = 1; n <= kNameSeriesLength; ++n) {
    // This name has already met its conflict above. With claimed at 2 the order is 2, 1, 3 and so
    // on to 10.
    if (n == claimed) continue;
    const std::string sent = series.name(n);
    try {
      return series.create(sent, telling(sent));
    } catch (const CloudError& error) {
      if (error.kind() != CloudError::Case::conflict) throw;
      taken = error;
    }
  }
  // The caller sees the conflict of the last name tried.
  throw taken.value_or(CloudError::conflict("An item with that name already exists."));
}

std::vector<CloudItem> CloudProvider::listAll(const CloudItem& folder) {
  std::vector<CloudItem> result;
  std::optional<std::string> token;
  for (;;) {
    Task::checkCancellation();
    CloudPage page = list(folder, token);
    result.insert(result.end(), std::make_move_iterator(page.items.begin()),
                  std::make_move_iterator(page.items.end()));
    // The missing token ends the loop, not an empty page, since a page without items may still
    // have a successor.
    if (!page.nextPageToken) return result;
    token = std::move(page.nextPageToken);
  }
}

void CloudProvider::logSkippedEntries(std::string_view where, const std::vector<std::string>& reasons) const {
  static const Logger logger(std::string(kAppGroupIdentifierPrefix), "listing");
  for (const std::string& reason : reasons) {
    logger.error(std::string(displayName(account().provider)) + ": skipped an entry of " + std::string(where) + ": " +
                 reason);
  }
}

bool CloudProvider::canCopy(const CloudItem& item) const {
  return capabilities().contains(item.isFolder ? ProviderCapabilities::copyFolders : ProviderCapabilities::copyFiles);
}

}  // namespace qm
