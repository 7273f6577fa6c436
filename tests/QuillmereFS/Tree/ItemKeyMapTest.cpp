// The tree's nodes by item key: lookups stay right whoever replaces a node's item (the key map keeps no
// copy of a key that is the node's own).

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/QuillmereFS/Tree/TreeFixture.h"

namespace qm::fs::treetest {
namespace {

// Folder A (f.txt, g.txt), listed, in one Google Drive account.
struct KeyScene : TreeFixture::Scratch {
  // Each folder is relisted before a node below it is looked up: the account folder before A, then
  // A before f.txt.
  KeyScene() {
    account = addAccount();
    InMemoryProvider& r = remote(account);
    a = r.addFolder("A", r.rootFolder());
    f = r.addFile("f.txt", a, "f");
    g = r.addFile("g.txt", a, "g");
    relist(accountFolder(account));
    folderA = nodeOf(a);
    relist(folderA);
    fileF = nodeOf(f);
  }
  // The item is taken by value, so the caller's stays as it was. Only the remote id differs in the
  // copy; account, provider and name are kept, which makes its id() another key for the same
  // account.
  CloudItem withID(CloudItem item, const std::string& remoteID) const {
    item.remoteID = remoteID;
    return item;
  }
  // Every entry of the map, as forEachItemNode shows it.
  std::map<std::string, NodePtr> entries() {
    TreeLock::Guard guard(tree().lock());
    std::map<std::string, NodePtr> all;
    // emplace refuses a key that is already there, so an entry shown twice fails the test instead
    // of silently overwriting the first.
    tree().forEachItemNode(
        guard, [&](const std::string& key, const NodePtr& node) { EXPECT_TRUE(all.emplace(key, node).second) << key; });
    return all;
  }

  CloudAccount account;
  // Items as first put on the remote. The edits below change copies, so f.id() remains the
  // original key of f.txt throughout a case.
  CloudItem a, f, g;
  NodePtr folderA, fileF;
};

TEST(ItemKeyMapTest, LookupsByKeyStayRightWhenANodesItemIsReplaced) {
  using Entries = std::map<std::string, NodePtr>;
  // A key that an edit leaves out of its result, other than those of A and g.txt, must be gone
  // from the map afterwards.
  struct Case {
    const char* name;
    // Replaces f.txt's item somehow; returns the entries expected besides those of A and g.txt.
    std::function<Entries(KeyScene&)> edit;
  };
  const Case cases[] = {
      {"relisting with a changed item",
       [](KeyScene& s) {
         CloudItem changed = s.f;
         changed.name = "F renamed.txt";
         changed.size = 12345;
         s.remote(s.account).put(changed);
         s.relist(s.folderA);
         TreeLock::Guard guard(s.tree().lock());
         EXPECT_EQ(s.fileF->name, "F renamed.txt");
         return Entries{{s.f.id(), s.fileF}};
       }},
      {"adoption of the same item again",
       [](KeyScene& s) {
         CloudItem again = s.f;
         again.name = "adopted.txt";
         // The name differs but the id does not, so adoption has to find the node already in the
         // tree.
         EXPECT_EQ(s.tree().adopt(again, s.folderA).node, s.fileF);
         return Entries{{s.f.id(), s.fileF}};
       }},
      {"move that brings an item of another id (the map stays as it was)",
       [](KeyScene& s) {
         // The node's item now has the id f-moved, yet the entry stays under the old key and a
         // lookup by the new one finds nothing.
         s.tree().move(s.fileF, s.folderA, s.folderA, "", s.withID(s.f, "f-moved"));
         return Entries{{s.f.id(), s.fileF}};
       }},
      {"upload that gives another id, entered by write-back",
       [](KeyScene& s) {
         const CloudItem uploaded = s.withID(s.f, "f-uploaded");
         TreeLock::Guard guard(s.tree().lock());
         // Assigning the kind enters no key by itself; setNode adds the second one, and the old
         // key keeps leading to the same node.
         s.fileF->kind = Node::Kind::item(uploaded);
         s.tree().setNode(s.fileF, uploaded.id(), guard);
         return Entries{{s.f.id(), s.fileF}, {uploaded.id(), s.fileF}};
       }},
      {"the same, then a listing that shows the new id only",
       [](KeyScene& s) {
         const CloudItem uploaded = s.withID(s.f, "f-uploaded");
         {
           // The guard has its own block so that the lock is released before relist.
           TreeLock::Guard guard(s.tree().lock());
           s.fileF->kind = Node::Kind::item(uploaded);
           s.tree().setNode(s.fileF, uploaded.id(), guard);
         }
         s.remote(s.account).erase(s.f.remoteID);
         s.remote(s.account).put(uploaded);
         s.relist(s.folderA);
         // A single f.txt shows that the listing matched the existing node by its new key and did
         // not add a second node beside it.
         EXPECT_EQ(s.childNames(s.folderA), (std::vector<std::string>{"f.txt", "g.txt"}));
         return Entries{{s.f.id(), s.fileF}, {uploaded.id(), s.fileF}};
       }},
      {"item replaced in place, then its old key given to another node",
       [](KeyScene& s) {
         TreeLock::Guard guard(s.tree().lock());
         // After this the node's own item no longer spells the key it is entered under. Giving
         // that key to g.txt's node must still displace it, and f-other was never entered, so it
         // must not be found.
         s.fileF->kind = Node::Kind::item(s.withID(s.f, "f-other"));
         const NodePtr gNode = s.tree().node(s.g.id(), guard);
         s.tree().setNode(gNode, s.f.id(), guard);
         return Entries{{s.f.id(), gNode}};
       }},
      {"removal",
       [](KeyScene& s) {
         TreeLock::Guard guard(s.tree().lock());
         s.tree().remove(s.fileF, s.folderA, guard);
         return Entries{};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyScene s;
    Entries expected = c.edit(s);
    expected.try_emplace(s.a.id(), s.folderA);
    // g.txt's own entry is expected in every case, also where its node has been given f.txt's key
    // as well.
    expected.try_emplace(s.g.id(), s.nodeOf(s.g));
    EXPECT_EQ(s.entries(), expected);
    TreeLock::Guard guard(s.tree().lock());
    // All four ids are tried in each case, so keys that must lead nowhere are checked along with
    // those that must be found.
    for (const std::string& id :
         {s.f.remoteID, std::string("f-moved"), std::string("f-uploaded"), std::string("f-other")}) {
      const std::string key = s.withID(s.f, id).id();
      const auto it = expected.find(key);
      EXPECT_EQ(s.tree().node(key, guard), it == expected.end() ? nullptr : it->second) << key;
    }
  }
}

TEST(ItemKeyMapTest, ARemovedItemListedAgainGetsANewNode) {
  KeyScene s;
  const NodeID before = s.fileF->id;
  {
    TreeLock::Guard guard(s.tree().lock());
    s.tree().remove(s.fileF, s.folderA, guard);
  }
  // Only the tree's node was removed; the remote still has f.txt, so the listing brings it back.
  s.relist(s.folderA);
  const NodePtr again = s.nodeOf(s.f);
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, before);
}

// Random edits of the map's nodes and keys against a plain text-to-node map doing the same: every way
// of replacing a node's item or entering a key (adopt, setNode, move with an item, a kind assigned
// directly, remove), with few keys so that they collide all the time.
TEST(ItemKeyMapTest, RandomEditsAgreeWithAPlainMapOfKeyTexts) {
  TreeFixture::Scratch s;
  const CloudAccount one = s.addAccount();
  const CloudAccount two = s.addAccount();
  const NodePtr folder = s.accountFolder(one);
  s.relist(folder);

  std::vector<CloudItem> items;
  // Both accounts get the same four remote ids, giving eight items, some of which differ only in
  // their account.
  for (const CloudAccount* account : {&one, &two}) {
    for (const char* id : {"p", "q", "r", "a-much-longer-remote-id-that-needs-the-heap"}) {
      items.push_back(CloudItem{
          .accountID = account->id, .provider = account->provider, .remoteID = id, .name = std::string(id) + ".txt"});
    }
  }
  std::vector<std::string> keys;
  for (const CloudItem& item : items) keys.push_back(item.id());
  std::string lowerCase = items[0].id();
  // Only A to F change, so 'C', which is 'A' + 2, becomes 'c', while G to Z stay.
  for (char& c : lowerCase) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  keys.push_back(lowerCase);  // another text than the item key, though it names the same item
  keys.push_back("no key of an item");
  keys.push_back("");

  std::map<std::string, NodePtr> model;
  // Removed nodes are kept here, so later steps also edit them and may enter them again.
  std::vector<NodePtr> nodes;
  std::mt19937 random(20261216);
  // n must not be 0, as n - 1 would wrap round to the largest value; hence the checks for empty
  // nodes below.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int step = 0; step < 3000; ++step) {
    const int operation = nodes.empty() ? 0 : static_cast<int>(pick(6));
    SCOPED_TRACE("step " + std::to_string(step) + ", operation " + std::to_string(operation));
    const NodePtr node = nodes.empty() ? nullptr : nodes[pick(nodes.size())];
    if (operation == 0) {
      const CloudItem& item = items[pick(items.size())];
      const NodePtr adopted = s.tree().adopt(item, folder).node;
      // A key already entered decides the node, even if that node has since been given another
      // item.
      if (const auto it = model.find(item.id()); it != model.end()) {
        ASSERT_EQ(adopted, it->second);
      } else {
        model[item.id()] = adopted;
        nodes.push_back(adopted);
      }
    } else if (operation == 1) {
      // The model is left alone: a move replaces the node's item but neither adds nor drops a key.
      s.tree().move(node, folder, folder, "moved", items[pick(items.size())]);
    } else {
      TreeLock::Guard guard(s.tree().lock());
      if (operation == 2) {
        const std::string& key = keys[pick(keys.size())];
        s.tree().setNode(node, key, guard);
        // This takes the key from whichever node had it; the node's other keys stay.
        model[key] = node;
      } else if (operation == 3) {
        node->kind = Node::Kind::item(items[pick(items.size())]);
      } else if (operation == 4) {
        node->kind = Node::Kind::newFile(one.id);
      } else {
        // Removal drops only the entry under the key of the node's present item, and only if it
        // leads to this node. A node entered under p and then assigned item q keeps its entry p;
        // one turned into a new file has no item and keeps them all.
        if (const CloudItem* item = node->kind.item()) {
          const auto it = model.find(item->id());
          if (it != model.end() && it->second == node) model.erase(it);
        }
        s.tree().remove(node, folder, guard);
      }
    }
    TreeLock::Guard guard(s.tree().lock());
    for (const std::string& key : keys) {
      // find is used because model[key] would insert a null entry and spoil the comparison below.
      const auto it = model.find(key);
      ASSERT_EQ(s.tree().node(key, guard), it == model.end() ? nullptr : it->second) << key;
    }
    std::map<std::string, NodePtr> shown;
    s.tree().forEachItemNode(guard, [&](const std::string& key, const NodePtr& n) { shown[key] = n; });
    ASSERT_EQ(shown, model);
  }
}

}  // namespace
}  // namespace qm::fs::treetest
