// The change watcher's own costs, with providers that answer from memory (so only our side is
// measured):
// 1. one pass over 3 accounts at the 10-page cap, 100 changes a page, every change touching a listed
//    folder (foldersToRefresh, the log line and starting the listings, which are not run);
// 2. the Dropbox parent lookup in a tree of N Dropbox item nodes: foldersToRefresh for 1000 changed
//    items named by path, against a scan of every node as a baseline.
//
// Usage: qm_change_watcher_bench [nodes, default 100000] [rounds, default 5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Logger.h"
#include "Platform/TextCase.h"
#include "QuillmereFS/Tree/ChangeWatcher.h"
#include "Platform/Executor.h"
#include "QuillmereFS/Tree/FolderPathIndex.h"
#include "Platform/Scheduler.h"
#include "Platform/TaskPoolExecutor.h"
#include "QuillmereFS/Tree/VolumeTree.h"
#include "tests/support/ManualExecutor.h"
#include "tests/support/StubProvider.h"

using namespace qm;
using namespace qm::fs;

namespace {

using Seconds = std::chrono::duration<double>;

// Wall time in seconds as a double; callers scale it to milliseconds or microseconds only when
// printing.
double since(std::chrono::steady_clock::time_point start) {
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so the caller's samples keep their order. With an even count it returns the upper
// of the two middle values (of 4 samples, the third smallest) instead of averaging them. The
// vector must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Answers listings and change requests straight from its two public fields, so a benchmark scripts
// an account by filling them in.
class MemoryProvider final : public testing::StubProvider {
 public:
  using StubProvider::StubProvider;
  std::map<std::string, std::vector<CloudItem>> folders;
  // Has to be set before anything polls this account, because calling an empty std::function
  // throws. The lookup benchmark leaves it unset and never polls.
  std::function<ChangeBatch(const std::string&)> feed;

  CloudItem rootFolder() const override {
    CloudItem root = StubProvider::rootFolder();
    if (account().provider == ProviderKind::dropbox) {
      root.remoteID = "";
      root.path = "";
    }
    return root;
  }
  CloudPage list(const CloudItem& folder, const std::optional<std::string>&) override {
    // An ID without an entry gets an empty listing through operator[], so a folder can be listed
    // without first being given contents.
    return CloudPage{folders[folder.remoteID], std::nullopt};
  }
  std::string latestChangeToken() override { return "t"; }
  std::string rootParentID() override { return "real-root"; }
  ChangeBatch changes(const std::string& cursor) override { return feed(cursor); }
};

// The tree's callbacks capture this object by pointer, so a Fixture must stay where it is once
// build() has run. Accounts are added first, then the tree is built, then folders are listed.
struct Fixture {
  std::vector<CloudAccount> accounts;
  std::map<Uuid, std::shared_ptr<MemoryProvider>> providers;
  // Listings are run only to build the tree, never during a measurement.
  std::shared_ptr<qm::testing::ManualExecutor> listing = std::make_shared<qm::testing::ManualExecutor>();
  std::shared_ptr<VolumeTree> tree;
  std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>(std::make_shared<ManualClock>());

  // The returned reference stays valid as further accounts are added, since the map shares
  // ownership of the provider.
  MemoryProvider& add(ProviderKind kind) {
    accounts.push_back(CloudAccount{.id = Uuid::random(), .provider = kind, .email = "bench"});
    auto provider = std::make_shared<MemoryProvider>(accounts.back());
    providers[accounts.back().id] = provider;
    return *provider;
  }
  void build() {
    VolumeTree::Options options;
    options.executors = VolumeExecutors{.listing = listing, .background = std::make_shared<qm::testing::ManualExecutor>(),
                                        .requests = std::make_shared<TaskPoolExecutor>()};
    options.makeProvider = [this](const CloudAccount& account, std::shared_ptr<TokenManager>) {
      // Throws for an account that did not come through add().
      return std::static_pointer_cast<CloudProvider>(providers.at(account.id));
    };
    options.loadTokens = [](const Uuid&) { return std::optional(OAuthTokens{.accessToken = "a"}); };
    options.accountsFile = "/nonexistent/quillmere-bench/accounts.json";
    options.loadAccounts = [this] { return accounts; };
    tree = VolumeTree::create(std::move(options));
  }
  // Lists one folder to completion and returns its children. The tree lock is held only while
  // joining the listing and is released before the queued work runs.
  std::vector<NodePtr> list(const NodePtr& folder) {
    ListingTask task;
    {
      TreeLock::Guard guard(tree->lock());
      task = tree->joinListingLocked(folder, false, guard);
    }
    // Has to come before wait(): this executor runs its work only when told to, so nothing else
    // would finish the task.
    listing->runAll();
    return task.wait();
  }
  // Lists the root first, so that the account nodes are there to be looked up. That listing takes
  // the tree lock itself, so the guard is acquired only afterwards.
  NodePtr accountNode(std::size_t index) {
    list(tree->root());
    TreeLock::Guard guard(tree->lock());
    return tree->accountNode(accounts[index].id, guard);
  }
};

CloudItem item(const CloudAccount& account, std::string id, std::string name, std::string parent, bool folder,
               std::optional<std::string> path = std::nullopt) {
  return CloudItem{.accountID = account.id, .provider = account.provider, .remoteID = std::move(id),
                   .name = std::move(name), .isFolder = folder, .parentIDs = {std::move(parent)},
                   .path = std::move(path)};
}

// 1. One pass over three accounts, ten full pages each.
void passAtPageCap(int rounds) {
  constexpr int kFolders = 50;
  constexpr int kChangesPerPage = 100;
  Fixture f;
  for (ProviderKind kind : {ProviderKind::googleDrive, ProviderKind::oneDrive, ProviderKind::dropbox}) f.add(kind);
  f.build();
  for (std::size_t a = 0; a < f.accounts.size(); ++a) {
    const CloudAccount& account = f.accounts[a];
    MemoryProvider& provider = *f.providers[account.id];
    const bool dropbox = account.provider == ProviderKind::dropbox;
    // Must be the ID that the provider's root folder carries, as list() finds the top folders
    // under it.
    const std::string rootID = dropbox ? "" : "root";
    std::vector<CloudItem> top;
    for (int i = 0; i < kFolders; ++i) {
      const std::string name = "F" + std::to_string(i);
      top.push_back(item(account, "f" + std::to_string(i), name, rootID, true,
                         dropbox ? std::optional<std::string>("/" + name) : std::nullopt));
    }
    provider.folders[rootID] = top;
    const NodePtr accountNode = f.accountNode(a);
    // Puts all 50 folders into the listed state, which is what makes a change inside them matter
    // to the watcher. They have no entry in the provider, so each comes back empty.
    for (const NodePtr& folder : f.list(accountNode)) f.list(folder);
    // The account is captured by value because the function outlives this loop iteration.
    provider.feed = [account, dropbox](const std::string& cursor) {
      // There is always another page, so only the watcher's own page limit ends a pass. The token
      // grows by one character per page: "t", "t+", "t++".
      ChangeBatch batch{.nextToken = cursor + "+", .hasMore = true};
      for (int i = 0; i < kChangesPerPage; ++i) {
        // Spreads a page evenly: changes 0 and 50 both fall in folder 0, so each of the 50 folders
        // is touched twice per page.
        const int folder = i % kFolders;
        const std::string name = "x" + std::to_string(i) + ".txt";
        batch.updated.push_back(item(account, "c" + std::to_string(i), name, "f" + std::to_string(folder), false,
                                     dropbox ? std::optional<std::string>("/F" + std::to_string(folder) + "/" + name)
                                             : std::nullopt));
      }
      return batch;
    };
  }
  // Nothing keeps hold of this executor or advances the manual clock, so passes happen only
  // through the direct pollAccounts() calls below.
  auto watcher = ChangeWatcher::create(f.tree, f.scheduler, std::make_shared<qm::testing::ManualExecutor>());
  watcher->pollAccounts();  // first pass: cursors only

  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    watcher->pollAccounts();
    times.push_back(since(start));
    f.listing->runAll();  // the listings it started are not part of the pass, but must end before the next
  }
  std::printf("pass over 3 accounts x %d pages x %d changes, %d listed folders each: median %.2f ms\n",
              ChangeWatcher::kMaxPagesPerPass, kChangesPerPage, kFolders, median(times) * 1e3);
}

// 2. Dropbox parents by path among N nodes.
void dropboxLookup(int nodes, int rounds) {
  constexpr int kFolders = 100;
  constexpr int kLookups = 1000;
  Fixture f;
  f.add(ProviderKind::dropbox);
  f.build();
  const CloudAccount account = f.accounts[0];
  MemoryProvider& provider = *f.providers[account.id];
  std::vector<CloudItem> top;
  for (int i = 0; i < kFolders; ++i) {
    const std::string name = "Folder " + std::to_string(i);
    top.push_back(item(account, "id:f" + std::to_string(i), name, "", true, "/" + name));
    std::vector<CloudItem> files;
    // Integer division: 100000 nodes give 1000 files in each of the 100 folders, and the folders
    // themselves come on top of that.
    for (int j = 0; j < nodes / kFolders; ++j) {
      const std::string file = "File " + std::to_string(j) + ".txt";
      files.push_back(item(account, "id:f" + std::to_string(i) + "-" + std::to_string(j), file, "/" + name, false,
                           "/" + name + "/" + file));
    }
    provider.folders["id:f" + std::to_string(i)] = std::move(files);
  }
  provider.folders[""] = top;
  // The provider's folders must be complete by now, since this is the one time the tree reads
  // them.
  for (const NodePtr& folder : f.list(f.accountNode(0))) f.list(folder);

  std::vector<CloudItem> changed;
  for (int k = 0; k < kLookups; ++k) {
    // Upper case on purpose: the tree holds "/Folder 7" while the change says "/FOLDER 7", so a
    // match needs case folding. The changed IDs are new to the tree and the parent is given as a
    // path, which leaves the path as the way to find the folder. Each folder is named by 10 of the
    // 1000 changes.
    const std::string folder = "/FOLDER " + std::to_string(k % kFolders);
    changed.push_back(item(account, "new" + std::to_string(k), "n", folder, false, folder + "/New.txt"));
  }
  auto watcher = ChangeWatcher::create(f.tree, f.scheduler, std::make_shared<qm::testing::ManualExecutor>());

  std::vector<double> indexed;
  std::vector<double> scanned;
  std::size_t chosen = 0;
  std::size_t matched = 0;
  for (int r = 0; r < rounds; ++r) {
    // Held for both measurements of the round, and taken before the clock starts, so that waiting
    // for the lock is not counted.
    TreeLock::Guard guard(f.tree->lock());
    auto start = std::chrono::steady_clock::now();
    // Called directly, without a poll, so that the time covers choosing the folders and not
    // fetching changes or starting listings.
    chosen = watcher->foldersToRefresh(account, changed, {}, {}, std::nullopt, guard).size();
    indexed.push_back(since(start) / kLookups);

    // The baseline: every lookup scans every item node, lower-casing its path.
    start = std::chrono::steady_clock::now();
    // Reset each round, so the printed figure is that of a single round.
    matched = 0;
    // Only a tenth of the lookups, because each one visits every node: 100 lookups over about
    // 100,000 nodes are already some 10 million visits. The time is divided by the same 100 below,
    // which keeps both figures per change. These lookups name each folder once, so 100 matches are
    // expected.
    for (int k = 0; k < kLookups / 10; ++k) {
      const std::string wanted = FolderPathIndex::lowerPath("/folder " + std::to_string(k % kFolders));
      f.tree->forEachItemNode(guard, [&](const std::string&, const NodePtr& node) {
        // Nodes without an item, or whose item has no path, are passed over before the costly
        // lower-casing.
        const CloudItem* it = node->kind.item();
        if (it && it->path && it->accountID == account.id && unicodeLowercased(*it->path) == wanted) ++matched;
      });
    }
    scanned.push_back(since(start) / (kLookups / 10));
  }
  // Both medians are in seconds per change, so the factor 1e6 prints microseconds and the ratio
  // needs no scaling.
  std::printf("Dropbox parent by path, %d item nodes: indexed %.2f us per change (%zu folders chosen), "
              "scan of every node %.0f us per change; ratio %.0fx\n",
              nodes + kFolders, median(indexed) * 1e6, chosen, median(scanned) * 1e6,
              median(scanned) / median(indexed));
}

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Installed before either benchmark, so that log lines still go through the logger but writing
  // them out adds nothing to the timings.
  Logger::setSink([](LogLevel, std::string_view, std::string_view, std::string_view) {});
  passAtPageCap(rounds);
  dropboxLookup(nodes, rounds);
  return 0;
}
