#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/ReplicatedExtension.h"
#include "Platform/Mutex.h"

namespace qm::fp {

// Plays the system's role toward one extension instance, in process: walks containers page by page,
// follows the working set's changes, keeps a replica of every item it was told of, fetches contents
// and sends the user's creations, changes and deletions. It checks what the system relies on and
// records every breach in violations():
// - every request completes exactly once, within the time-out;
// - observers may call back into the extension while it reports (no lock of it is held then);
// - an updated item's parent is already known or is the root container;
// - identifiers pass the extension's own identifier check, when one is given;
// - an item whose size or date changed has a new content version;
// - a handed-over file lies in the domain's temporary folder and is as long as promised.
class SystemHost {
 public:
  SystemHost(ReplicatedExtension& extension, std::filesystem::path temporaryDirectory,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Accepts the identifiers the extension could have made; others are violations.
  void setIdentifierCheck(std::function<bool(const ItemIdentifier&)> check) { identifierCheck_ = std::move(check); }
  // Call back into the extension from inside observer reports (on by default).
  void setProbeCallbacks(bool probe) { probeCallbacks_ = probe; }
  // Check that updated items' parents are known (on by default; off for a host that starts midway).
  void setCheckParents(bool check) { checkParents_ = check; }

  // Every page of the container, from an initial page to the last; the items join the replica.
  // Throws the Error the listing finished with.
  std::vector<Item> listContainer(const ItemIdentifier& container);
  // The root, then every folder below it, depth first.
  void walkTree();
  // Lists the working set and takes its current anchor.
  void startWorkingSet();
  // Asks for changes from the stored anchor until no more are coming. An expired anchor starts the
  // working set again (anchorExpired() then says so). Throws any other Error.
  void syncChanges();
  // Whether the last syncChanges() found its anchor expired and listed the working set again.
  bool anchorExpired() const { return anchorExpired_; }
  // One change enumeration from the stored anchor, applied to the replica; returns `moreComing`.
  bool enumerateChangesOnce();

  Item lookUp(const ItemIdentifier& identifier);
  // The bytes of the whole file, read from the file the extension handed over (which is then removed).
  std::string fetchContents(const ItemIdentifier& identifier, std::optional<ItemVersion> version = std::nullopt);
  struct Partial {
    std::string bytes;  // the bytes of `range` only
    ByteRange range;
    Item item;
    std::uint64_t fileLength = 0;
  };
  Partial fetchPartialContents(const ItemIdentifier& identifier, const ItemVersion& version, ByteRange range,
                               std::uint64_t alignment, FetchContentsOptions::Bits options = 0);
  Item create(const Item& itemTemplate, const std::optional<std::filesystem::path>& contents,
              CreateItemOptions::Bits options = 0);
  Item modify(const Item& item, ItemFields::Bits changedFields,
              const std::optional<std::filesystem::path>& contents = std::nullopt);
  void remove(const ItemIdentifier& identifier, DeleteItemOptions::Bits options = 0);

  // The items the system knows, by identifier.
  std::map<ItemIdentifier, Item> replica() const;
  std::vector<std::string> violations() const;
  const std::optional<SyncAnchor>& anchor() const { return anchor_; }
  // Continues from an anchor kept elsewhere (a command run earlier).
  void setAnchor(SyncAnchor anchor) { anchor_ = std::move(anchor); }

  // Records a breach (also used by the host's own helpers).
  void violation(std::string text);
  void applyUpdates(const std::vector<Item>& items);
  void applyDeletions(const std::vector<ItemIdentifier>& identifiers);
  void probe();
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  void checkHandedOverFile(const std::filesystem::path& file, const std::string& what);

  ReplicatedExtension& extension_;
  const std::filesystem::path temporaryDirectory_;
  const std::chrono::milliseconds timeout_;
  std::function<bool(const ItemIdentifier&)> identifierCheck_;
  bool probeCallbacks_ = true;
  bool checkParents_ = true;
  std::optional<SyncAnchor> anchor_;
  bool anchorExpired_ = false;

  mutable Mutex mutex_;
  std::map<ItemIdentifier, Item> replica_ QM_GUARDED_BY(mutex_);
  std::vector<std::string> violations_ QM_GUARDED_BY(mutex_);
};

}  // namespace qm::fp
