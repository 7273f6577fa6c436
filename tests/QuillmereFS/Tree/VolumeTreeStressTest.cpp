#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <unordered_set>

#include "QuillmereFS/Tree/NameKey.h"
#include "tests/QuillmereFS/Tree/TreeFixture.h"

namespace qm::fs::treetest {
namespace {

using VolumeTreeStressTest = TreeFixture;

// Many threads list, re-list, adopt, move, remove and create in the same folders while the clock and
// the service change under them. It must end (no deadlock, no lock misuse) and leave every child list
// without duplicate nodes, removed nodes, or two children placed there under one name.
TEST_F(VolumeTreeStressTest, ConcurrentListingsAndEditsKeepTheTreeConsistent) {
  const CloudAccount account = addAccount();
  InMemoryProvider& drive = remote(account);
  std::vector<CloudItem> folders;
  for (int f = 0; f < 3; ++f) {
    folders.push_back(drive.addFolder("F" + std::to_string(f), drive.rootFolder()));
    for (int i = 0; i < 40; ++i) drive.addFile("file" + std::to_string(i) + ".txt", folders.back(), "x");
    drive.addFolder("sub", folders.back());
  }
  const NodePtr accountNode = accountFolder(account);
  tree().children(accountNode);
  std::vector<NodePtr> nodes;
  for (const auto& folder : folders) {
    NodePtr node;
    ASSERT_TRUE(eventually([&] { return (node = nodeOf(folder)) != nullptr; }));
    nodes.push_back(node);
  }

  constexpr int kThreads = 8;
  constexpr int kSteps = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
      // A random item child of `folder`, or null.
      const auto someChild = [&](const NodePtr& folder, TreeLock::Guard&) -> NodePtr {
        if (!folder->children || folder->children->empty()) return nullptr;
        const NodePtr child = (*folder->children)[pick(folder->children->size())];
        return child->kind.isItem() ? child : nullptr;
      };
      for (int step = 0; step < kSteps; ++step) {
        const std::size_t f = pick(nodes.size());
        const NodePtr& folder = nodes[f];
        const std::string unique = std::to_string(t) + "-" + std::to_string(step);
        try {
          switch (pick(9)) {
            case 0:
            case 1:
              tree().children(folder);
              break;
            case 2:
              relist(folder);
              break;
            case 3:
              tree().adopt(drive.addFile("adopted" + unique + ".txt", folders[f], "a"), folder);
              break;
            case 4: {
              NodePtr child;
              {
                TreeLock::Guard guard(tree().lock());
                child = someChild(folder, guard);
              }
              if (child) tree().move(child, folder, nodes[pick(nodes.size())], "moved" + unique, std::nullopt);
              break;
            }
            case 5: {
              TreeLock::Guard guard(tree().lock());
              if (const NodePtr child = someChild(folder, guard)) tree().remove(child, folder, guard);
              break;
            }
            case 6: {
              TreeLock::Guard guard(tree().lock());
              tree().addNewFile("new" + unique + ".txt", account.id, folder, guard);
              break;
            }
            case 7:
              clock_->advance(static_cast<double>(pick(40)));
              break;
            default:
              drive.addFile("remote" + unique + ".txt", folders[f], "r");
              tree().volumeTotals();
              break;
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& folder : nodes) waitForListing(folder);

  TreeLock::Guard guard(tree().lock());
  for (const auto& folder : nodes) {
    ASSERT_TRUE(folder->children);
    std::unordered_set<NodeID> ids;
    std::unordered_set<NameKey> names;
    for (const auto& child : *folder->children) {
      EXPECT_TRUE(ids.insert(child->id).second) << "node " << child->id << " twice in " << folder->name;
      // A node that a later listing placed elsewhere may stay in this stale list until it is listed
      // again; its name is then the one it has there.
      if (child->parent.lock() != folder) continue;
      EXPECT_TRUE(names.insert(NameKey(child->name)).second) << child->name << " twice in " << folder->name;
      // Removing takes a node out of the list it was removed from and out of the one it is placed in;
      // only a stale list elsewhere keeps it, until that folder is listed again.
      EXPECT_FALSE(child->removed) << child->name;
    }
  }
}

}  // namespace
}  // namespace qm::fs::treetest
