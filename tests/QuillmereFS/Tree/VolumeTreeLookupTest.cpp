#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "QuillmereKit/Model/CloudError.h"
#include "tests/QuillmereFS/Tree/TreeFixture.h"

namespace qm::fs::treetest {
namespace {

// Folder Big (README.txt, "Café.txt" written decomposed, and `fillers` more files) and folder Other
// (o.txt), both listed, in one Google Drive account.
struct LookupScene : TreeFixture::Scratch {
  explicit LookupScene(std::size_t fillers) {
    account = addAccount();
    InMemoryProvider& r = remote(account);
    big = r.addFolder("Big", r.rootFolder());
    other = r.addFolder("Other", r.rootFolder());
    readme = r.addFile("README.txt", big, "r");
    r.addFile("Cafe\xCC\x81.txt", big, "c");
    for (std::size_t i = 0; i < fillers; ++i) r.addFile("file " + std::to_string(i) + ".txt", big, "f");
    oFile = r.addFile("o.txt", other, "o");
    relist(accountFolder(account));
    bigNode = nodeOf(big);
    otherNode = nodeOf(other);
    relist(bigNode);
    relist(otherNode);
  }

  // README.txt renamed to Moved.txt in Other on the service, and Other listed again (Big is not).
  void moveReadmeToOtherRemotely() {
    CloudItem moved = readme;
    moved.name = "Moved.txt";
    moved.parentIDs = {other.remoteID};
    remote(account).put(moved);
    relist(otherNode);
  }

  // The name of the child currently found under `text` in the folder, as a lookup of `text` finds it,
  // or "" for none.
  std::string found(const NodePtr& folder, const std::string& text) {
    TreeLock::Guard guard(tree().lock());
    const NodePtr node = tree().currentChild(folder, NameKey(text), guard, text);
    return node ? node->name : "";
  }

  // Whether the folder's answers, for every listed name in two spellings and for names that are not
  // there, are those of a walk of its list.
  void expectInStepWithAWalk(const NodePtr& folder) {
    TreeLock::Guard guard(tree().lock());
    std::vector<std::string> texts = {"missing.txt", "", "FILE 0.TXT (2)"};
    for (const NodePtr& child : *folder->children) {
      texts.push_back(child->name);
      std::string upper = child->name;
      for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      texts.push_back(upper);
    }
    for (const std::string& text : texts) {
      const NameKey key(text);
      ASSERT_EQ(tree().currentChild(folder, key, guard), ChildNameIndex::firstMatch(*folder->children, key, guard))
          << text;
      ASSERT_EQ(tree().currentChild(folder, key, guard, text),
                ChildNameIndex::firstMatch(*folder->children, key, guard, text))
          << text;
    }
  }

  NodePtr addNewFile(const std::string& name) {
    TreeLock::Guard guard(tree().lock());
    return tree().addNewFile(name, account.id, bigNode, guard);
  }

  CloudAccount account;
  CloudItem big, other, readme, oFile;
  NodePtr bigNode, otherNode;
};

// Every edit of a list, or of a listed child's name, in a short folder (walked) and in a long one
// (indexed; the index is built before the edit, so the edit has to keep it in step or make it stale).
TEST(VolumeTreeLookupTest, LookupsAnswerTheExactNameElseTheFirstChildWithItsKeyAfterEveryEdit) {
  using Lookups = std::vector<std::pair<std::string, std::string>>;  // looked-up text, name found ("" none)
  struct Case {
    const char* name;
    std::function<void(LookupScene&)> edit;
    Lookups inBig, inOther;
  };
  const Case cases[] = {
      {"as listed", [](LookupScene&) {},
       {{"README.txt", "README.txt"}, {"readme.TXT", "README.txt"}, {"CAF\xC3\x89.txt", "Cafe\xCC\x81.txt"},
        {"missing.txt", ""}, {"", ""}},
       {{"O.TXT", "o.txt"}, {"readme.txt", ""}}},
      {"two new files with one name key: the exact name, else the first in list order",
       [](LookupScene& s) {
         s.addNewFile("dup.txt");
         s.addNewFile("DUP.txt");
       },
       {{"Dup.Txt", "dup.txt"}, {"DUP.txt", "DUP.txt"}, {"dup.txt", "dup.txt"}}, {}},
      {"the first of two is renamed in place",
       [](LookupScene& s) {
         const NodePtr first = s.addNewFile("dup.txt");
         s.addNewFile("DUP.txt");
         EXPECT_EQ(s.tree().move(first, s.bigNode, s.bigNode, "renamed.txt", {}), "renamed.txt");
       },
       {{"dup.txt", "DUP.txt"}, {"RENAMED.txt", "renamed.txt"}}, {}},
      {"the first of two is removed",
       [](LookupScene& s) {
         const NodePtr first = s.addNewFile("dup.txt");
         s.addNewFile("DUP.txt");
         TreeLock::Guard guard(s.tree().lock());
         s.tree().remove(first, s.bigNode, guard);
       },
       {{"dup.txt", "DUP.txt"}}, {}},
      {"an adopted item",
       [](LookupScene& s) {
         const CloudItem item{.accountID = s.account.id, .provider = s.account.provider, .remoteID = "n1",
                              .name = "Readme.txt"};
         EXPECT_EQ(s.tree().adopt(item, s.bigNode).name, "Readme (2).txt");
       },
       {{"readme (2).TXT", "Readme (2).txt"}, {"readme.txt", "README.txt"}}, {}},
      {"moved out, and moved in onto a taken name",
       [](LookupScene& s) {
         s.tree().move(s.nodeOf(s.readme), s.bigNode, s.otherNode, "README.txt", {});
         s.tree().move(s.nodeOf(s.oFile), s.otherNode, s.bigNode, "File 1.TXT", {});
       },
       {{"readme.txt", ""}, {"o.txt", ""}, {"file 1.txt", "file 1.txt"}, {"file 1 (2).txt", "File 1 (2).TXT"}},
       {{"readme.txt", "README.txt"}, {"o.txt", ""}}},
      {"a listing replaced the list with a renamed child",
       [](LookupScene& s) {
         CloudItem renamed = s.readme;
         renamed.name = "Guide.txt";
         s.remote(s.account).put(renamed);
         s.relist(s.bigNode);
       },
       {{"readme.txt", ""}, {"GUIDE.txt", "Guide.txt"}}, {}},
      {"a listing of another folder moved and renamed a child that Big still lists",
       [](LookupScene& s) { s.moveReadmeToOtherRemotely(); },
       // Big is not listed again yet: its list still holds the node, under the node's new name.
       {{"readme.txt", ""}, {"moved.txt", "Moved.txt"}}, {{"MOVED.TXT", "Moved.txt"}}},
      {"renamed into a folder whose list still holds it",
       [](LookupScene& s) {
         s.moveReadmeToOtherRemotely();
         EXPECT_EQ(s.found(s.bigNode, "moved.txt"), "Moved.txt");
         s.tree().move(s.nodeOf(s.readme), s.otherNode, s.bigNode, "Back.txt", {});
       },
       {{"moved.txt", ""}, {"back.txt", "Back.txt"}}, {{"moved.txt", ""}, {"back.txt", ""}}},
  };
  for (const std::size_t fillers : {std::size_t{3}, VolumeTree::kIndexedFolderSize}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(fillers) + " more children");
      LookupScene s(fillers);
      EXPECT_EQ(s.found(s.bigNode, "file 1.txt"), "file 1.txt");
      EXPECT_EQ(s.found(s.otherNode, "o.txt"), "o.txt");
      c.edit(s);
      for (const auto& [text, name] : c.inBig) EXPECT_EQ(s.found(s.bigNode, text), name) << text;
      for (const auto& [text, name] : c.inOther) EXPECT_EQ(s.found(s.otherNode, text), name) << text;
      s.expectInStepWithAWalk(s.bigNode);
      s.expectInStepWithAWalk(s.otherNode);
    }
  }
}

// Two names whose keys differ but share the index's hash: each finds itself, in either order.
TEST(VolumeTreeLookupTest, NamesSharingAHashFindThemselves) {
  std::unordered_map<std::uint32_t, std::string> seen;
  std::string first, second;
  for (int i = 0; second.empty(); ++i) {
    const std::string name = "c" + std::to_string(i) + ".txt";
    const auto [it, added] = seen.emplace(ChildNameIndex::hash(NameKey(name)), name);
    if (!added) {
      first = it->second;
      second = name;
    }
  }
  ASSERT_NE(NameKey(first), NameKey(second));
  LookupScene s(VolumeTree::kIndexedFolderSize);
  const NodePtr a = s.addNewFile(first);
  EXPECT_EQ(s.found(s.bigNode, second), "");
  const NodePtr b = s.addNewFile(second);
  EXPECT_EQ(s.found(s.bigNode, first), first);
  EXPECT_EQ(s.found(s.bigNode, second), second);
  {
    TreeLock::Guard guard(s.tree().lock());
    s.tree().remove(a, s.bigNode, guard);
  }
  EXPECT_EQ(s.found(s.bigNode, first), "");
  EXPECT_EQ(s.found(s.bigNode, second), second);
  s.expectInStepWithAWalk(s.bigNode);
}

// child() answers what a walk of children()'s answer gives, with the same listings and errors.
TEST(VolumeTreeLookupTest, ChildFollowsTheFreshnessRulesOfChildren) {
  struct Case {
    const char* name;
    // Prepares the node of the account's folder Docs (holding a.txt) to look in.
    std::function<NodePtr(TreeFixture&, const CloudAccount&, const CloudItem& docs)> prepare;
    std::string found;  // the name found for "b.txt": "" for none, "error" when the lookup threw
    int listings;       // listings of Docs that the lookup made
  };
  const auto docsNode = [](TreeFixture& f, const CloudAccount& account, const CloudItem& docs) {
    f.relist(f.accountFolder(account));
    const NodePtr node = f.nodeOf(docs);
    f.relist(node);
    return node;
  };
  const auto failListings = [](TreeFixture& f, const CloudAccount& account) {
    f.remote(account).setListHook([](const CloudItem& folder) {
      if (folder.name == "Docs") throw CloudError::offline();
    });
  };
  const Case cases[] = {
      {"fresh: the list as it is, no listing",
       [&](TreeFixture& f, const CloudAccount& account, const CloudItem& docs) { return docsNode(f, account, docs); },
       "", 0},
      {"stale: the list as it is, and a listing",
       [&](TreeFixture& f, const CloudAccount& account, const CloudItem& docs) {
         const NodePtr node = docsNode(f, account, docs);
         f.clock_->advance(VolumeTree::kFreshSeconds);
         return node;
       },
       "", 1},
      {"never listed: waits for the listing",
       [&](TreeFixture& f, const CloudAccount& account, const CloudItem& docs) {
         f.relist(f.accountFolder(account));
         return f.nodeOf(docs);
       },
       "B.txt", 1},
      {"a failed listing with a list: the list",
       [&](TreeFixture& f, const CloudAccount& account, const CloudItem& docs) {
         f.relist(f.accountFolder(account));
         const NodePtr node = f.nodeOf(docs);
         {
           TreeLock::Guard guard(f.tree().lock());
           f.tree().addNewFile("b.TXT", account.id, node, guard);
         }
         failListings(f, account);
         return node;
       },
       "b.TXT", 0},
      {"a failed listing without a list: the error",
       [&](TreeFixture& f, const CloudAccount& account, const CloudItem& docs) {
         f.relist(f.accountFolder(account));
         failListings(f, account);
         return f.nodeOf(docs);
       },
       "error", 0},
  };
  for (const Case& c : cases) {
    for (const bool walk : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (walk ? ", children() walked" : ", child()"));
      TreeFixture::Scratch f;
      const CloudAccount account = f.addAccount();
      InMemoryProvider& r = f.remote(account);
      const CloudItem docs = r.addFolder("Docs", r.rootFolder());
      r.addFile("a.txt", docs, "a");
      const NodePtr folder = c.prepare(f, account, docs);
      // Added after the preparing listings: only a listing made by the lookup shows it.
      r.addFile("B.txt", docs, "b");
      const auto docsListings = [&] {
        const auto calls = r.calls();
        return std::count(calls.begin(), calls.end(), "list Docs");
      };
      const auto listingsBefore = docsListings();
      const NameKey key("b.txt");
      std::string found;
      try {
        if (walk) {
          const std::vector<NodePtr> children = f.tree().children(folder);
          TreeLock::Guard guard(f.tree().lock());
          const NodePtr node = ChildNameIndex::firstMatch(children, key, guard);
          found = node ? node->name : "";
        } else {
          found = f.tree().child(folder, key).name;
        }
      } catch (const CloudError&) {
        found = "error";
      }
      f.waitForListing(folder);
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(docsListings() - listingsBefore, c.listings);
    }
  }
}

}  // namespace
}  // namespace qm::fs::treetest
