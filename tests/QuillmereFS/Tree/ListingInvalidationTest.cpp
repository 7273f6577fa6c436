// What a listing tells the kernel to forget: the names it renames, moves or drops and the files whose
// content changed on the service; nothing when the service's answer is unchanged.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/QuillmereFS/Tree/RecordingInvalidator.h"
#include "tests/QuillmereFS/Tree/TreeFixture.h"

namespace qm::fs::treetest {
namespace {

// Two Google Drive accounts; in the first, folders X (a.txt, b.txt) and Y (y.txt), all listed, and a
// recorder installed once everything is listed.
struct Scene : TreeFixture::Scratch {
  // Order matters here: accountFolder lists the root, and each relist creates the nodes that the
  // next nodeOf looks up, so a folder has to be listed before its children can be found.
  Scene() {
    account = addAccount();
    other = addAccount(ProviderKind::googleDrive, "other@example.com");
    InMemoryProvider& r = remote(account);
    x = r.addFolder("X", r.rootFolder());
    y = r.addFolder("Y", r.rootFolder());
    a = r.addFile("a.txt", x, "aaa");
    r.addFile("b.txt", x, "b");
    r.addFile("y.txt", y, "y");
    accountNode = accountFolder(account);
    relist(accountNode);
    relist(nodeOf(x));
    relist(nodeOf(y));
    // The ids are noted while the labelled nodes are in the tree, so a notice can still be named
    // after its node was renamed, moved or dropped. b.txt and y.txt get no label.
    labels = {{VolumeTree::kRootID, "root"}, {accountNode->id, "account"}, {nodeOf(x)->id, "X"},
              {nodeOf(y)->id, "Y"}, {nodeOf(a)->id, "a"}};
    // Installed last, so the notices of the listings above do not reach the recorder.
    tree().setCacheInvalidator(recorder);
  }
  // An id without a label is shown as its number, so an unexpected notice turns up in the failed
  // comparison instead of stopping the test.
  std::set<std::string> notices() const {
    return recorder->described([this](fsk::ItemID id) {
      const auto it = labels.find(id);
      return it == labels.end() ? std::to_string(id) : it->second;
    });
  }
  // Works on a copy, so the scene's own item keeps its first name, parents and hashes while the
  // service holds the changed one.
  CloudItem changed(CloudItem item, const std::function<void(CloudItem&)>& change) {
    change(item);
    return remote(account).put(item);
  }

  CloudAccount account, other;
  CloudItem x, y, a;
  NodePtr accountNode;
  std::map<fsk::ItemID, std::string> labels;
  std::shared_ptr<RecordingInvalidator> recorder = std::make_shared<RecordingInvalidator>();
};

// Renames, moves and deletions are expected as an entry notice for the old name in the old folder,
// with none for the new name. A changed size, date or hash of a file gives a content notice.
// Removing one of the two accounts gives two notices, since the folder of the account that stays
// loses the address from its name as well.
TEST(ListingInvalidationTest, ListingsReportWhatTheKernelMayHoldThatChanged) {
  struct Case {
    const char* label;
    std::function<void(Scene&)> change;  // on the service, or in the account list
    std::function<std::vector<NodePtr>(Scene&)> relisted;
    std::set<std::string> expected;
    std::function<void(Scene&)> check = nullptr;  // more about the tree afterwards
  };
  // The nodes are looked up after the change but before the first relisting, because the whole
  // vector is built before the loop below starts on it.
  const auto xThenY = [](Scene& s) { return std::vector<NodePtr>{s.nodeOf(s.x), s.nodeOf(s.y)}; };
  const auto yThenX = [](Scene& s) { return std::vector<NodePtr>{s.nodeOf(s.y), s.nodeOf(s.x)}; };
  const auto justX = [](Scene& s) { return std::vector<NodePtr>{s.nodeOf(s.x)}; };
  const Case cases[] = {
      {"nothing changed", [](Scene&) {},
       [](Scene& s) { return std::vector<NodePtr>{s.tree().root(), s.accountNode, s.nodeOf(s.x), s.nodeOf(s.y)}; },
       {}},
      {"renamed on the service", [](Scene& s) { s.changed(s.a, [](CloudItem& i) { i.name = "c.txt"; }); }, justX,
       {"entry X/a.txt"},
       [](Scene& s) { EXPECT_EQ(s.childNames(s.nodeOf(s.x)), (std::vector<std::string>{"b.txt", "c.txt"})); }},
      {"renamed to a name the volume cleans",
       [](Scene& s) { s.changed(s.a, [](CloudItem& i) { i.name = "12:30.log"; }); }, justX, {"entry X/a.txt"},
       [](Scene& s) { EXPECT_EQ(s.childNames(s.nodeOf(s.x)), (std::vector<std::string>{"12-30.log", "b.txt"})); }},
      {"deleted on the service", [](Scene& s) { s.remote(s.account).erase(s.a.remoteID); }, justX, {"entry X/a.txt"}},
      {"new content (size and date)",
       [](Scene& s) {
         s.changed(s.a, [](CloudItem& i) {
           i.size = 10;
           i.modifiedAt = Date(5000);
         });
       },
       justX, {"content a"}},
      {"new content, same size (another hash)",
       [](Scene& s) {
         // Size and date stay as they were, so the hash alone has to show the new content.
         s.changed(s.a, [](CloudItem& i) { i.hashes = {ContentHash{.algorithm = HashAlgorithm::md5, .value = "ff"}}; });
       },
       justX, {"content a"}},
      {"renamed and new content",
       [](Scene& s) {
         s.changed(s.a, [](CloudItem& i) {
           i.name = "c.txt";
           i.size = 10;
         });
       },
       justX, {"entry X/a.txt", "content a"}},
      {"moved to another folder, the new one listed first",
       [](Scene& s) { s.changed(s.a, [&](CloudItem& i) { i.parentIDs = {s.y.remoteID}; }); }, yThenX,
       {"entry X/a.txt"},
       [](Scene& s) {
         // X is listed after Y has taken the file over, and that later listing must leave it in Y.
         EXPECT_EQ(s.childNames(s.nodeOf(s.x)), std::vector<std::string>{"b.txt"});
         EXPECT_EQ(s.childNames(s.nodeOf(s.y)), (std::vector<std::string>{"a.txt", "y.txt"}));
       }},
      {"moved to another folder, the old one listed first",
       [](Scene& s) { s.changed(s.a, [&](CloudItem& i) { i.parentIDs = {s.y.remoteID}; }); }, xThenY,
       {"entry X/a.txt"}},
      {"a folder's own date changed", [](Scene& s) { s.changed(s.x, [](CloudItem& i) { i.modifiedAt = Date(7000); }); },
       [](Scene& s) { return std::vector<NodePtr>{s.accountNode}; }, {}},
      {"an account removed",
       [](Scene& s) { s.setAccounts({s.other}); },
       [](Scene& s) { return std::vector<NodePtr>{s.tree().root()}; },
       {"entry root/Google Drive (user1@example.com)", "entry root/Google Drive (other@example.com)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh scene per case keeps the notices and tree changes of one case out of the next.
    Scene scene;
    c.change(scene);
    for (const NodePtr& folder : c.relisted(scene)) scene.relist(folder);
    EXPECT_EQ(scene.notices(), c.expected);
    if (c.check) c.check(scene);
  }
}

}  // namespace
}  // namespace qm::fs::treetest
