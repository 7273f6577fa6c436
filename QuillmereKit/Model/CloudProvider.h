#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereKit/Model/AccountProfile.h"
#include "QuillmereKit/Model/ChangeBatch.h"
#include "QuillmereKit/Model/CloudAccount.h"
#include "QuillmereKit/Model/CloudItem.h"
#include "QuillmereKit/Model/CloudPage.h"
#include "QuillmereKit/Model/NewFileClaim.h"
#include "QuillmereKit/Model/ProviderCapabilities.h"
#include "QuillmereKit/Model/StorageQuota.h"

namespace qm {

class RangeReadable;

// A share of bytes transferred, 0 to 1. May be called from any thread.
using FractionProgress = std::function<void(double)>;
// The number of files found so far. May be called from any thread.
using CountProgress = std::function<void(int)>;

// The contract every cloud service implements and every caller uses. One provider serves one account
// for its whole life; every operation may run concurrently with any other. Operations block the
// calling thread and throw CloudError (or a cancellation or transport error) on failure.
class CloudProvider {
 public:
  virtual ~CloudProvider() = default;

  virtual const CloudAccount& account() const = 0;
  virtual ProviderCapabilities capabilities() const = 0;
  virtual CloudItem rootFolder() const = 0;
  virtual AccountProfile fetchProfile() = 0;
  virtual StorageQuota fetchQuota() = 0;
  virtual CloudPage list(const CloudItem& folder, const std::optional<std::string>& pageToken) = 0;
  virtual std::vector<CloudItem> search(const std::string& query) = 0;
  virtual CloudItem createFolder(const std::string& name, const CloudItem& parent) = 0;
  virtual CloudItem rename(const CloudItem& item, const std::string& newName) = 0;
  virtual CloudItem move(const CloudItem& item, const CloudItem& destination) = 0;
  virtual std::optional<CloudItem> copy(const CloudItem& item, const CloudItem& destination) = 0;
  virtual void deleteItem(const CloudItem& item) = 0;
  // Default: fails with unsupported ("<service> doesn't support starring.").
  virtual void setStarred(const CloudItem& item, bool starred);
  virtual std::filesystem::path download(const CloudItem& item, const std::filesystem::path& folder, bool forPreview,
                                         const FractionProgress& progress) = 0;
  virtual CloudItem upload(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                           const FractionProgress& progress) = 0;
  // An id that uploadNewFile() can create a file with, fixed before the first attempt to create it;
  // none where the service tells a folder's files apart by their names alone. Default: none.
  virtual std::optional<std::string> newFileID();
  // The digest by which this service names a file's content, of `file` as it is now. None where
  // newFileID() gives ids instead, or when the file cannot be read. Default: none.
  virtual std::optional<ContentHash> newFileAttemptHash(const std::filesystem::path& file);
  // Told before each request of uploadNewFile() that may create the file or write its bytes at a name:
  // that name, exactly as sent, and where the service takes no id the digest of the bytes the request
  // carries. It runs before the request's last byte leaves (a service makes the file only once it has
  // them all), so that its caller can keep the claim on disk first; a throw ends the attempt there.
  using BeforeCreate = std::function<void(const std::string& name, const std::optional<ContentHash>& digest)>;
  // BeforeCreate of one request, its name known.
  using BeforeLastByte = std::function<void(const std::optional<ContentHash>& digest)>;
  // Creates a new file as upload() does, except that it can be repeated: after an attempt whose end
  // is unknown (a process that ended, a reply lost) a repeat makes no second file, however and
  // whenever that attempt's request ends, even after the repeat, and the file ends up holding the
  // bytes of the last call. With `remoteID` (of newFileID()) the file is created under that id, and
  // an id already taken is this file, whose content is replaced unless it holds these bytes already.
  // Without it the name decides, strictly: a name taken by any other file, even one holding the same
  // bytes, gives the next free name of a fixed series, never a name the service picks; but the file
  // at the name that `earlier` claims, holding one of its digests, is this file, and gets these bytes
  // (unless it holds them already) only if it is unchanged since it was looked at. Where the service
  // gives ids, a call without one (a record of an older version) is upload().
  virtual CloudItem uploadNewFile(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                                  const std::optional<std::string>& remoteID,
                                  const std::optional<NewFileClaim>& earlier, const BeforeCreate& beforeCreate,
                                  const FractionProgress& progress) = 0;
  // The file that `claim` names in `folder` (NewFileClaim::names), when it is there; none when its
  // place is empty or holds anything else. Its `revision` guards the next step on it, where the
  // service has one (replaceContents() and deleteIfUnchanged() are then refused with a conflict once
  // another device changed it). Default: the id fetched, or the folder listed.
  virtual std::optional<CloudItem> claimedFile(const CloudItem& folder, const NewFileClaim& claim);
  // deleteItem(), refused with a conflict when the file changed since `item` was looked at, where the
  // service can tell by its `revision`. Default: deleteItem().
  virtual void deleteIfUnchanged(const CloudItem& item);
  virtual std::vector<CloudItem> enumerateAllFiles(const CountProgress& progress) = 0;
  // Default: empty, whatever the limit.
  virtual std::vector<CloudItem> recentFiles(int limit);
  // Default: empty.
  virtual std::vector<CloudItem> remotelyStarredItems();
  virtual CloudItem fetchItem(const std::string& remoteID) = 0;
  // The item as the service holds it now, looked up by its id; none when it is gone from the user's
  // files (deleted, or moved to the service's trash). Default: fetchItem(), none when not found.
  virtual std::optional<CloudItem> currentItem(const CloudItem& item);
  virtual std::string rootParentID() = 0;
  virtual CloudItem replaceContents(const CloudItem& item, const std::filesystem::path& file,
                                    const FractionProgress& progress) = 0;
  virtual std::string latestChangeToken() = 0;
  virtual ChangeBatch changes(const std::string& token) = 0;

  // The provider's range-reading conformance, or null when it has none. Callers test it here
  // instead of casting.
  virtual RangeReadable* asRangeReadable() { return nullptr; }
  // Called before the items the user picked in the host application are fetched (for services whose
  // table entry says items are picked there), so that each is placed where it now belongs. Default:
  // nothing.
  virtual void prepareToFetchPickedItems() {}

  // Every child of the folder, page after page; checks for cancellation before each page.
  std::vector<CloudItem> listAll(const CloudItem& folder);
  // Whether the service can copy this item itself.
  bool canCopy(const CloudItem& item) const;

 protected:
  // How many names of the series uploadNewFile() tries before it gives the conflict to its caller.
  static constexpr int kNameSeriesLength = 10;
  // `name` with " <mark>" before its extension: "a (2).txt".
  static std::string markedName(const std::string& name, const std::string& mark);

  // The walk of uploadNewFile() where the service takes no ids: the name `earlier` claims first (its
  // request may land yet, and a request anywhere else would start the claim afresh there, forgetting
  // what that one sent), then the other names of the series; anything else at a name is someone
  // else's. Each step throws a conflict when its name is not this file's to take.
  struct NameSeries {
    std::function<std::string(int n)> name;  // the n-th name, from 1
    std::function<CloudItem(const std::string& name, const BeforeLastByte&)> settleClaimed;
    std::function<CloudItem(const std::string& name, const BeforeLastByte&)> create;
  };
  static CloudItem createInSeries(const NameSeries& series, const std::optional<NewFileClaim>& earlier,
                                  const BeforeCreate& beforeCreate);

  // One error line for each entry of a listing or change page that is left out (`reasons`: why, never
  // quoting the reply); `where` names the folder listed or the feed.
  void logSkippedEntries(std::string_view where, const std::vector<std::string>& reasons) const;
};

}  // namespace qm
