/*
 * Checks the tree's local edits, which are adopting an item, moving, removing and adding a new
 * file. Each test builds a fresh scene, applies an edit and reads back the names, lists,
 * generations and listing times that it should leave. Edits without a guard parameter are called
 * with the tree lock free; those with one run under the caller's guard. The later tests cover what
 * nodes derive from their items: link files, sizes, cache keys, remote parents and ids.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "tests/QuillmereFS/Tree/TreeFixture.h"

namespace qm::fs::treetest {
namespace {

// Folders A (a.txt, b.txt) and B (x.txt) listed, U never listed, in one Google Drive account.
struct EditScene : TreeFixture::Scratch {
  EditScene(ProviderKind kind = ProviderKind::googleDrive) {
    account = addAccount(kind);
    InMemoryProvider& r = remote(account);
    const CloudItem top = r.rootFolder();
    a = r.addFolder("A", top);
    b = r.addFolder("B", top);
    u = r.addFolder("U", top);
    aFile = r.addFile("a.txt", a, "aaa");
    r.addFile("b.txt", a, "b");
    r.addFile("x.txt", b, "x");
    accountNode = accountFolder(account);
    // Listing the root prefetches the account folder in the background: let that listing end first,
    // so that it never lands among the calls a test counts.
    EXPECT_TRUE(eventually([&] {
      TreeLock::Guard guard(tree().lock());
      return accountNode->listedAt.has_value();
    }));
    relist(accountNode);
    folderA = nodeOf(a);
    folderB = nodeOf(b);
    folderU = nodeOf(u);
    // A and B get lists, U deliberately none, for the edits that must leave an unlisted folder
    // without one.
    relist(folderA);
    relist(folderB);
    fileA = nodeOf(aFile);
  }
  CloudItem newItem(const std::string& id, const std::string& name, bool folder = false) const {
    return CloudItem{.accountID = account.id, .provider = account.provider, .remoteID = id, .name = name,
                     .isFolder = folder};
  }

  CloudAccount account;
  CloudItem a, b, u, aFile;
  NodePtr accountNode, folderA, folderB, folderU, fileA;
};

// Each case gives the name the edit returns, how far the generations of A and B advance, and both
// lists afterwards.
TEST(VolumeTreeEditsTest, EditsChangeGenerationsNamesAndListsAsTheirRulesSay) {
  struct Case {
    const char* name;
    std::function<std::string(EditScene&)> edit;  // returns the resulting name
    std::string expectedName;
    int deltaA, deltaB;
    std::vector<std::string> listA, listB;
  };
  // Names clash without regard to case, and the number goes before the extension: A.TXT next to
  // a.txt becomes A (2).TXT. Renaming within A counts twice, once for leaving and once for
  // entering, and puts the node at the end of the list; its own old name is no clash.
  const Case cases[] = {
      {"adopt into a listed folder", [](EditScene& s) { return s.tree().adopt(s.newItem("n1", "A.TXT"), s.folderA).name; },
       "A (2).TXT", 1, 0, {"a.txt", "b.txt", "A (2).TXT"}, {"x.txt"}},
      // A listing may have placed the item there first (a created folder, an upload that lands).
      {"adopt an item its folder lists already", [](EditScene& s) { return s.tree().adopt(s.aFile, s.folderA).name; },
       "a.txt", 0, 0, {"a.txt", "b.txt"}, {"x.txt"}},
      {"adopt into an unlisted folder",
       [](EditScene& s) {
         const auto adopted = s.tree().adopt(s.newItem("n2", "n.txt"), s.folderU);
         EXPECT_EQ(s.nodeOf(s.newItem("n2", "")), adopted.node);  // registered all the same
         EXPECT_FALSE(s.folderU->children);
         return adopted.name;
       },
       "n.txt", 0, 0, {"a.txt", "b.txt"}, {"x.txt"}},
      {"rename within the folder", [](EditScene& s) { return s.tree().move(s.fileA, s.folderA, s.folderA, "A.txt", {}); },
       "A.txt", 2, 0, {"b.txt", "A.txt"}, {"x.txt"}},
      {"move onto a taken name", [](EditScene& s) { return s.tree().move(s.fileA, s.folderA, s.folderB, "X.TXT", {}); },
       "X (2).TXT", 1, 1, {"b.txt"}, {"x.txt", "X (2).TXT"}},
      {"move with a cleaned name", [](EditScene& s) { return s.tree().move(s.fileA, s.folderA, s.folderB, "p/q", {}); },
       "p-q", 1, 1, {"b.txt"}, {"x.txt", "p-q"}},
      {"move into an unlisted folder",
       [](EditScene& s) {
         const auto name = s.tree().move(s.fileA, s.folderA, s.folderU, "a.txt", {});
         TreeLock::Guard guard(s.tree().lock());
         EXPECT_EQ(s.fileA->parent.lock(), s.folderU);
         EXPECT_FALSE(s.folderU->children);
         return name;
       },
       "a.txt", 1, 0, {"b.txt"}, {"x.txt"}},
      {"remove from its folder",
       [](EditScene& s) {
         TreeLock::Guard guard(s.tree().lock());
         s.tree().remove(s.fileA, s.folderA, guard);
         // The node object outlives its removal for those who still hold it, marked as removed and
         // no longer found by item id.
         EXPECT_TRUE(s.fileA->removed);
         EXPECT_FALSE(s.tree().node(s.aFile.id(), guard));
         return s.fileA->name;
       },
       "a.txt", 1, 0, {"b.txt"}, {"x.txt"}},
      // Through a stale list: the folder it is placed in loses it too.
      {"remove from a folder it is not in",
       [](EditScene& s) {
         TreeLock::Guard guard(s.tree().lock());
         // B never held the file, so its generation stays; A loses it and counts up by one.
         s.tree().remove(s.fileA, s.folderB, guard);
         EXPECT_TRUE(s.fileA->removed);
         EXPECT_FALSE(s.tree().node(s.aFile.id(), guard));
         return s.fileA->name;
       },
       "a.txt", 1, 0, {"b.txt"}, {"x.txt"}},
      {"move of a node removed while the move was under way",
       [](EditScene& s) {
         {
           TreeLock::Guard guard(s.tree().lock());
           s.tree().remove(s.fileA, s.folderA, guard);
         }
         // Returns the name asked for but puts the node in neither list: A's one step comes from
         // the removal, and B stays untouched.
         return s.tree().move(s.fileA, s.folderA, s.folderB, "moved.txt", {});
       },
       "moved.txt", 1, 0, {"b.txt"}, {"x.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditScene s;
    const auto genA = s.generation(s.folderA);
    const auto genB = s.generation(s.folderB);
    EXPECT_EQ(c.edit(s), c.expectedName);
    EXPECT_EQ(s.generation(s.folderA), genA + c.deltaA);
    EXPECT_EQ(s.generation(s.folderB), genB + c.deltaB);
    EXPECT_EQ(s.childNames(s.folderA), c.listA);
    EXPECT_EQ(s.childNames(s.folderB), c.listB);
  }
}

TEST(VolumeTreeEditsTest, MovingWithNewFolderMetadataForgetsTheListing) {
  EditScene s;
  const NodePtr folder = s.folderB;
  CloudItem moved = s.b;
  moved.name = "B2";
  // The item given wins over the name argument, so the folder becomes B2 and not "ignored".
  s.tree().move(folder, s.accountNode, s.folderA, "ignored", moved);
  TreeLock::Guard guard(s.tree().lock());
  // A folder that moved with new metadata has to be listed again, while the folder it moved into
  // keeps its listing time.
  EXPECT_FALSE(folder->listedAt);
  EXPECT_EQ(folder->name, "B2");
  EXPECT_EQ(*folder->kind.item(), moved);
  EXPECT_TRUE(s.folderA->listedAt);

  // A file item, or no item, leaves listedAt alone; a given item replaces the kind even when staged.
  guard.unlock();
  {
    // The inner guard ends before move, which is called with the lock free. A staged size of 0
    // still counts as set, unlike an empty optional.
    TreeLock::Guard g(s.tree().lock());
    s.fileA->stagedSize = 0;
  }
  CloudItem renamedFile = s.aFile;
  renamedFile.name = "z.txt";
  EXPECT_EQ(s.tree().move(s.fileA, s.folderA, s.folderA, "other", renamedFile), "z.txt");
  guard.relock();
  EXPECT_EQ(*s.fileA->kind.item(), renamedFile);
  EXPECT_TRUE(s.folderA->listedAt);
}

TEST(VolumeTreeEditsTest, NewFilesAreAppendedAsGivenAndGiveAFolderAList) {
  EditScene s;
  TreeLock::Guard guard(s.tree().lock());
  const auto before = s.folderU->generation;
  // No cleaning here: the colon stays, while move turns p/q into p-q.
  const NodePtr node = s.tree().addNewFile("Weird:Name", s.account.id, s.folderU, guard);
  EXPECT_EQ(node->name, "Weird:Name");
  EXPECT_TRUE(node->kind.isNewFile());
  EXPECT_EQ(node->createdAt, s.clock_->now());
  EXPECT_EQ(*s.folderU->children, std::vector<NodePtr>{node});
  // The folder now has a list but no listing time, so it still counts as one the service was never
  // asked about.
  EXPECT_FALSE(s.folderU->listedAt);
  EXPECT_EQ(s.folderU->generation, before + 1);
  EXPECT_GT(node->id, s.fileA->id);
}

TEST(VolumeTreeEditsTest, LinkFileOfAWorkspaceDocument) {
  EditScene s;
  CloudItem doc = s.newItem("d1", "Plan");
  // This type together with the web address makes the document a link file with the extension
  // .webloc.
  doc.mimeType = "application/vnd.google-apps.document";
  doc.webURL = "https://docs.example.com/d/1?a=1&b=<2>";
  const auto adopted = s.tree().adopt(doc, s.folderA);
  EXPECT_EQ(adopted.name, "Plan.webloc");
  TreeLock::Guard guard(s.tree().lock());
  // Compared byte for byte: the ampersand and angle brackets of the address must come out as XML
  // entities.
  const std::string golden =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>URL</key>\n"
      "\t<string>https://docs.example.com/d/1?a=1&amp;b=&lt;2&gt;</string>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(adopted.node->synthesizedContent(guard), golden);
  EXPECT_EQ(adopted.node->fileSize(guard), golden.size());

  // A URL that XML cannot carry gives no link file (and so no size).
  adopted.node->kind.item()->webURL = "https://x.example/\x01";
  // U+0001 is not allowed in XML 1.0, even as a character reference. The item was changed in
  // place, and the content follows it at the next call.
  EXPECT_FALSE(adopted.node->synthesizedContent(guard));
  EXPECT_EQ(adopted.node->fileSize(guard), 0u);
  // A Workspace folder is no document.
  adopted.node->kind.item()->webURL = "https://x.example/";
  adopted.node->kind.item()->isFolder = true;
  EXPECT_FALSE(adopted.node->synthesizedContent(guard));
}

TEST(VolumeTreeEditsTest, FileSizeAndCacheKey) {
  EditScene s;
  const std::string uuid = s.account.id.uuidString();
  struct Case {
    const char* name;
    std::function<void(CloudItem&)> shape;
    bool staged;
    std::uint64_t size;
    std::string key;
  };
  // Key fields are account, remote id, size, time, first hash and revision, split by bars. A
  // missing size is -1, which keeps it apart from size 0; other missing fields are empty. A whole
  // second is written with .0, ABC appears as abc, and the second hash is left out. Staging
  // changes the size reported, here to 7, but not the key, which keeps the item's 3.
  const Case cases[] = {
      {"size 10, nothing else", [](CloudItem& i) { i.size = 10; }, false, 10, uuid + "|r|10|||"},
      {"no size", [](CloudItem&) {}, false, 0, uuid + "|r|-1|||"},
      {"size 0", [](CloudItem& i) { i.size = 0; }, false, 0, uuid + "|r|0|||"},
      {"whole seconds", [](CloudItem& i) { i.modifiedAt = Date::fromUnixSeconds(1700000000); }, false, 0,
       uuid + "|r|-1|1700000000.0||"},
      {"fraction", [](CloudItem& i) { i.modifiedAt = Date::fromUnixSeconds(1700000000.25); }, false, 0,
       uuid + "|r|-1|1700000000.25||"},
      {"first hash",
       [](CloudItem& i) {
         i.size = 3;
         i.hashes = {ContentHash::make(HashAlgorithm::md5, "ABC"), ContentHash::make(HashAlgorithm::sha1, "def")};
       },
       false, 3, uuid + "|r|3||abc|"},
      {"revision", [](CloudItem& i) { i.revision = "015f"; }, false, 0, uuid + "|r|-1|||015f"},
      {"staged", [](CloudItem& i) { i.size = 3; }, true, 7, uuid + "|r|3|||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudItem item = s.newItem("r", "f.txt");
    c.shape(item);
    // Every case adopts the same remote id into A, so the key has to follow the item handed over
    // last.
    const NodePtr node = s.tree().adopt(item, s.folderA).node;
    TreeLock::Guard guard(s.tree().lock());
    // Set or cleared explicitly, so no case takes over the staged size of another.
    if (c.staged) {
      node->stagedSize = 7;
    } else {
      node->stagedSize.reset();
    }
    EXPECT_EQ(node->fileSize(guard), c.size);
    EXPECT_EQ(node->cacheKey(guard), c.key);
  }
  TreeLock::Guard guard(s.tree().lock());
  const NodePtr newFile = s.tree().addNewFile("n", s.account.id, s.folderA, guard);
  // A new file has no item on the service to build a key from; the account folder has no key
  // either.
  EXPECT_FALSE(newFile->cacheKey(guard));
  EXPECT_EQ(newFile->fileSize(guard), 0u);
  EXPECT_FALSE(s.accountNode->cacheKey(guard));
}

TEST(VolumeTreeEditsTest, RemoteParentByKindAndService) {
  for (const ProviderKind kind : {ProviderKind::googleDrive, ProviderKind::dropbox}) {
    SCOPED_TRACE(std::string(displayName(kind)));
    EditScene s(kind);
    InMemoryProvider& r = s.remote(s.account);
    const auto callsBefore = r.calls().size();

    const auto ofAccount = s.tree().remoteParent(s.accountNode);
    EXPECT_EQ(ofAccount.folder, r.rootFolder());
    EXPECT_EQ(ofAccount.provider.get(), &r);

    // The service's current state differs from the stored item: only Dropbox fetches it.
    CloudItem current = s.a;
    current.path = "/moved/A";
    r.put(current);
    const auto ofFolder = s.tree().remoteParent(s.folderA);
    // Google Drive gets the stored item back with its old path; Dropbox gets the one just put, at
    // /moved/A.
    EXPECT_EQ(ofFolder.folder, kind == ProviderKind::dropbox ? current : s.a);
    EXPECT_EQ(r.calls().size(), callsBefore) << ::testing::PrintToString(r.calls());  // no listing or other call

    const auto errorOf = [&](const NodePtr& node) {
      try {
        s.tree().remoteParent(node);
      } catch (const std::system_error& e) {
        return e.code().value();
      }
      // Reached only when no system error was thrown, so that a missing error fails the
      // comparison.
      return 0;
    };
    NodePtr newFile;
    {
      TreeLock::Guard guard(s.tree().lock());
      newFile = s.tree().addNewFile("n", s.account.id, s.folderA, guard);
    }
    EXPECT_EQ(errorOf(s.fileA), ENOTDIR);
    EXPECT_EQ(errorOf(newFile), ENOTDIR);
    EXPECT_EQ(errorOf(s.tree().root()), EPERM);
  }
}

TEST(VolumeTreeEditsTest, IdsAndItemKeys) {
  EditScene s;
  const CloudAccount other = s.addAccount();
  CloudItem same = s.aFile;
  // Same remote id under another account: the two together identify a node, so this must not find
  // fileA.
  same.accountID = other.id;
  const NodePtr otherNode = s.tree().adopt(same, s.folderB).node;
  EXPECT_NE(otherNode, s.fileA);
  EXPECT_EQ(s.tree().root()->id, VolumeTree::kRootID);
  // The account folder is the first node made after the root.
  EXPECT_EQ(s.accountNode->id, VolumeTree::kFirstNodeID);
  EXPECT_EQ(s.nodeOf(s.aFile), s.fileA);
  EXPECT_EQ(s.nodeOf(same), otherNode);
}

}  // namespace
}  // namespace qm::fs::treetest
