/*
 * Checks that SystemHost, which plays the system's side towards an extension, notices when the
 * extension breaks the rules. A scripted extension misbehaves on demand, a test drives it through
 * the host's calls, and the host collects each breach as text in violations(). The tests then look
 * for a piece of that text, or for an empty list where the behaviour is allowed. Parent checks and
 * callback probes are switched off where they would add breaches of their own.
 */
#include "Platform/FileProvider/SystemHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/Mutex.h"
#include "tests/support/TempDir.h"

namespace qm::fp {
namespace {

// An extension whose behaviour each test scripts: lookups complete zero, one or two times, listings
// report a chosen item, optionally while holding a lock that the working-set listing needs.
class ScriptedExtension : public ReplicatedExtension {
 public:
  int lookupCompletions = 1;
  // The parent is an identifier the host has never been told of, so a listing trips the parent
  // check unless a test turns that off.
  Item reported{.itemIdentifier = "child", .parentItemIdentifier = "nowhere", .contentType = UTType::data()};
  bool holdLockWhileReporting = false;
  std::filesystem::path handedOver;  // the file fetchContents hands over
  Mutex lock;

  // Serves both kinds of listing: the working set needs the extension's lock and reports nothing,
  // while other containers report the one scripted item.
  class Listing : public Enumerator {
   public:
    explicit Listing(ScriptedExtension& e, bool workingSet) : e_(e), workingSet_(workingSet) {}
    void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page) override {
      if (workingSet_) {
        // Blocks for as long as another thread holds the lock, which is how a report made under it
        // comes to light. It is let go before the observer is called, so this listing doesn't
        // itself report under a lock.
        MutexLock hold(e_.lock);  // the listing needs the extension's lock
        hold.unlock();
        observer->finishEnumeratingUpToPage(std::nullopt);
        return;
      }
      if (e_.holdLockWhileReporting) {
        // Held across the report only; the scope ends before the listing is finished.
        MutexLock hold(e_.lock);
        observer->didEnumerateItems({e_.reported});
      } else {
        observer->didEnumerateItems({e_.reported});
      }
      observer->finishEnumeratingUpToPage(std::nullopt);
    }
    void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) override {
      // "a" is the one anchor accepted, matching currentSyncAnchor. Others are answered as
      // expired, which makes the host start over.
      if (anchor != bytesOf("a")) {
        return observer->finishEnumeratingWithError(Error::fileProvider(FileProviderErrorCode::syncAnchorExpired));
      }
      observer->finishEnumeratingChangesUpToSyncAnchor(anchor, false);
    }
    void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) override {
      completion(bytesOf("a"));
    }
    void invalidate() override {}

   private:
    ScriptedExtension& e_;
    bool workingSet_;
  };

  void invalidate() override {}
  std::shared_ptr<Progress> itemForIdentifier(const ItemIdentifier& id, ItemCompletion completion) override {
    // The completions run before the call returns: none, one or two of them as the test asks.
    for (int i = 0; i < lookupCompletions; ++i) completion(Item{.itemIdentifier = id}, std::nullopt);
    return Progress::withTotalUnitCount(1);
  }
  std::shared_ptr<Enumerator> enumeratorForContainerItemIdentifier(const ItemIdentifier& container) override {
    return std::make_shared<Listing>(*this, container == kWorkingSetContainerItemIdentifier);
  }
  std::shared_ptr<Progress> fetchContents(const ItemIdentifier&, const std::optional<ItemVersion>&,
                                          ContentsCompletion completion) override {
    completion(handedOver, Item{.itemIdentifier = "x", .parentItemIdentifier = "nowhere"}, std::nullopt);
    return Progress::withTotalUnitCount(100);
  }
  // No test here creates, modifies or deletes items, so these three return null and never call
  // their completion.
  std::shared_ptr<Progress> createItem(const Item&, ItemFields::Bits, const std::optional<std::filesystem::path>&,
                                       CreateItemOptions::Bits, ChangeCompletion) override {
    return nullptr;
  }
  std::shared_ptr<Progress> modifyItem(const Item&, const ItemVersion&, ItemFields::Bits,
                                       const std::optional<std::filesystem::path>&, std::uint32_t,
                                       ChangeCompletion) override {
    return nullptr;
  }
  std::shared_ptr<Progress> deleteItem(const ItemIdentifier&, const ItemVersion&, DeleteItemOptions::Bits,
                                       DeleteCompletion) override {
    return nullptr;
  }
};

bool contains(const std::vector<std::string>& violations, const std::string& piece) {
  for (const auto& v : violations)
    if (v.find(piece) != std::string::npos) return true;
  return false;
}

// A doubled completion is recorded but the lookup still returns. With none there is no item to
// return, so the host throws as well as recording the breach.
TEST(SystemHostTest, ACompletionMustComeExactlyOnce) {
  testing::TempDir dir;
  ScriptedExtension extension;
  SystemHost host(extension, dir.path(), std::chrono::milliseconds(200));
  extension.lookupCompletions = 2;
  host.lookUp("x");
  EXPECT_TRUE(contains(host.violations(), "more than once"));
  extension.lookupCompletions = 0;
  EXPECT_THROW(host.lookUp("y"), Error);
  EXPECT_TRUE(contains(host.violations(), "no completion"));
}

TEST(SystemHostTest, ReportsAreCheckedAsTheyArrive) {
  testing::TempDir dir;
  // Outlives the host's probe, which finishes on a thread of its own once the lock is free.
  static ScriptedExtension extension;
  SystemHost host(extension, dir.path(), std::chrono::milliseconds(500));
  // Rejects the scripted item's identifier and accepts the rest.
  host.setIdentifierCheck([](const ItemIdentifier& id) { return id != "child"; });
  host.listContainer(std::string(kRootContainerItemIdentifier));
  EXPECT_TRUE(contains(host.violations(), "parent of child is unknown"));
  EXPECT_TRUE(contains(host.violations(), "unparsable identifier child"));
  // The same listing without the lock must not raise this breach, so the one expected below comes
  // from the lock alone.
  EXPECT_FALSE(contains(host.violations(), "held a lock"));

  extension.holdLockWhileReporting = true;
  host.listContainer(std::string(kRootContainerItemIdentifier));
  EXPECT_TRUE(contains(host.violations(), "held a lock"));
}

// The item's version is never touched, so each listing reports the same one. A new date on a
// folder passes, but a data item whose size goes from 1 to 2 under that version is a breach.
TEST(SystemHostTest, ChangedContentsNeedANewContentVersion) {
  testing::TempDir dir;
  ScriptedExtension extension;
  SystemHost host(extension, dir.path());
  host.setCheckParents(false);
  host.setProbeCallbacks(false);
  extension.reported.documentSize = 1;
  host.listContainer(std::string(kRootContainerItemIdentifier));
  extension.reported.contentType = UTType::folder();
  extension.reported.contentModificationDate = Date(5);
  host.listContainer(std::string(kRootContainerItemIdentifier));  // a folder's date may move
  EXPECT_TRUE(host.violations().empty());
  extension.reported.contentType = UTType::data();
  extension.reported.documentSize = 2;
  host.listContainer(std::string(kRootContainerItemIdentifier));
  EXPECT_TRUE(contains(host.violations(), "changed under the same content version"));
}

// The extension refuses "old" as expired, so the host lists again and takes over the current
// anchor "a". The second sync starts from "a" and is accepted, so the flag describes the latest
// sync, not the host's whole life.
TEST(SystemHostTest, SaysWhenAnExpiredAnchorMadeItListTheWorkingSetAgain) {
  testing::TempDir dir;
  ScriptedExtension extension;
  SystemHost host(extension, dir.path());
  host.setAnchor(bytesOf("old"));
  host.syncChanges();
  EXPECT_TRUE(host.anchorExpired());
  EXPECT_EQ(host.anchor(), bytesOf("a"));
  host.syncChanges();
  EXPECT_FALSE(host.anchorExpired());
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
  // Set outright, so the mode doesn't depend on the umask of the run.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(SystemHostTest, HandedOverFilesMustLieInTheTemporaryFolderAndAreRemovedWithTheirFolder) {
  testing::TempDir dir;
  // A subfolder of the test's own folder, so that a file beside it is outside the temporary
  // folder.
  const auto temporary = dir.path() / "temporary";
  std::filesystem::create_directory(temporary);
  ScriptedExtension extension;
  SystemHost host(extension, temporary);
  // The item handed over with the contents names an unknown parent too, which would spoil the
  // empty list expected below.
  host.setCheckParents(false);
  host.setProbeCallbacks(false);

  // The extension downloads into a folder of its own in the temporary folder: both go once taken.
  extension.handedOver = temporary / "3F2504E0-4F89-41D3-9A0C-0305E82C3301" / "report.txt";
  writeFile(extension.handedOver, "bytes");
  EXPECT_EQ(host.fetchContents("x"), "bytes");
  EXPECT_TRUE(host.violations().empty());
  // An empty folder shows that the download's own subfolder went too, not just the file in it.
  EXPECT_TRUE(std::filesystem::is_empty(temporary));

  // A file outside the temporary folder is a breach and stays where it is.
  extension.handedOver = dir.path() / "elsewhere.txt";
  writeFile(extension.handedOver, "mine");
  // The breach doesn't stop the fetch: the bytes are still read and returned.
  EXPECT_EQ(host.fetchContents("x"), "mine");
  EXPECT_TRUE(contains(host.violations(), "outside the temporary folder"));
  EXPECT_TRUE(std::filesystem::exists(extension.handedOver));
}

}  // namespace
}  // namespace qm::fp
