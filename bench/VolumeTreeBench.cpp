// Measures the volume tree's listings against references measured in the same run:
//
//   - cold: the first children() of a never-listed folder of 1k, 10k and 100k items, and of 10k items
//     that all have one name, against the provider's own paging of the same folder (listAll);
//   - warm: children() of a fresh folder of 10k items against a plain copy of the same 10k entries
//     out of a vector;
//   - the longest tree-lock hold during each cold listing, against the listing's own time;
//   - memory per node with 100k and with 1M nodes in the tree (malloc's in-use bytes before and after);
//   - lookups of random names in fresh folders of 10k and 100k items: child() against the walk that
//     lookups used to make (children() copied, then every child's name key compared), the first lookup
//     of a folder (which builds its name index), one after a rename elsewhere in the tree (which makes
//     every index stale), and the memory the index keeps.
//
// The provider is in memory and makes its pages on the fly (1000 items per page, items shaped like a
// Google Drive listing: 33-character ids, a MIME type, one parent), so it costs almost nothing and
// keeps no items itself: the figures are the tree's own cost.
//
// Usage: qm_volume_tree_bench [rounds (default 5)]

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/Logger.h"
#include "QuillmereFS/Tree/VolumeTree.h"
#include "tests/support/StubProvider.h"

namespace {

using Clock = std::chrono::steady_clock;
using qm::CloudAccount;
using qm::CloudItem;
using qm::CloudPage;
using qm::fs::NameKey;
using qm::fs::NodePtr;
using qm::fs::TreeLock;
using qm::fs::VolumeTree;

constexpr std::size_t kPageSize = 1000;

struct FolderSpec {
  std::string name;
  std::size_t count;
  bool oneName;
};

std::string driveLikeID(std::size_t folder, std::size_t index) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "1%08zx%024zx", folder, index);
  return buffer;
}

// Folders of generated items under the account root.
class GeneratedProvider : public qm::testing::StubProvider {
 public:
  GeneratedProvider(CloudAccount account, std::vector<FolderSpec> folders)
      : StubProvider(std::move(account)), folders_(std::move(folders)) {}

  CloudItem folderItem(std::size_t f) const {
    return CloudItem{.accountID = account().id, .provider = account().provider, .remoteID = driveLikeID(f, 0),
                     .name = folders_[f].name, .isFolder = true, .mimeType = "application/vnd.google-apps.folder",
                     .parentIDs = {"root"}};
  }

  CloudPage list(const CloudItem& folder, const std::optional<std::string>& token) override {
    if (folder.remoteID == "root") {
      CloudPage page;
      for (std::size_t f = 0; f < folders_.size(); ++f) page.items.push_back(folderItem(f));
      return page;
    }
    std::size_t f = 0;
    while (f < folders_.size() && driveLikeID(f, 0) != folder.remoteID) ++f;
    const std::size_t start = token ? std::stoul(*token) : 0;
    const std::size_t end = std::min(start + kPageSize, folders_[f].count);
    CloudPage page;
    page.items.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      char name[64];
      if (folders_[f].oneName) {
        std::snprintf(name, sizeof name, "Quarterly report.xlsx");
      } else {
        std::snprintf(name, sizeof name, "Holiday photo %07zu.jpg", (i * 7919) % folders_[f].count);
      }
      page.items.push_back(CloudItem{.accountID = account().id, .provider = account().provider,
                                     .remoteID = driveLikeID(f, i + 1), .name = name, .isFolder = false,
                                     .size = static_cast<std::int64_t>(1000 + i),
                                     .modifiedAt = qm::Date(700000000.0 + static_cast<double>(i)),
                                     .mimeType = "image/jpeg", .parentIDs = {folder.remoteID}});
    }
    if (end < folders_[f].count) page.nextPageToken = std::to_string(end);
    return page;
  }

 private:
  std::vector<FolderSpec> folders_;
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the whole process (user + system), in ms: unlike wall time, not inflated when other
// work on the machine keeps the listing thread waiting for a core.
double processCpuMillis() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

struct Setup {
  std::shared_ptr<GeneratedProvider> provider;
  std::shared_ptr<VolumeTree> tree;
  std::vector<NodePtr> folders;
};

CloudAccount benchAccount() {
  return CloudAccount{.id = *qm::Uuid::parse("6A1F0C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B"),
                      .provider = qm::ProviderKind::googleDrive, .providerUserID = "u", .email = "bench@example.com",
                      .displayName = "Bench", .addedAt = qm::Date(0)};
}

// The name GeneratedProvider gives the i-th item of a folder of `count` distinct names.
std::string itemName(std::size_t i, std::size_t count) {
  char name[64];
  std::snprintf(name, sizeof name, "Holiday photo %07zu.jpg", (i * 7919) % count);
  return name;
}

// A lookup as the volume made it before the tree could find a child by name: the whole child list
// copied, then walked, every child's name key computed.
NodePtr walkLookup(VolumeTree& tree, const NodePtr& folder, const std::string& text) {
  const NameKey key(text);
  const std::vector<NodePtr> children = tree.children(folder);
  TreeLock::Guard guard(tree.lock());
  for (const NodePtr& child : children) {
    if (NameKey(child->name) == key) return child;
  }
  return nullptr;
}

NodePtr indexLookup(VolumeTree& tree, const NodePtr& folder, const std::string& text) {
  return tree.child(folder, NameKey(text)).node;
}

std::vector<NodePtr> relist(VolumeTree& tree, const NodePtr& folder) {
  qm::fs::ListingTask task;
  {
    TreeLock::Guard guard(tree.lock());
    task = tree.joinListingLocked(folder, false, guard);
  }
  return task.wait();
}

// A tree whose root and account folder are listed (without prefetch), folders not yet.
Setup makeSetup(const std::vector<FolderSpec>& specs) {
  Setup s;
  const CloudAccount account = benchAccount();
  s.provider = std::make_shared<GeneratedProvider>(account, specs);
  VolumeTree::Options options;
  options.accountsFile = "/nonexistent/accounts.json";
  options.loadAccounts = [account] { return std::vector<CloudAccount>{account}; };
  options.loadTokens = [](const qm::Uuid&) { return qm::OAuthTokens{.accessToken = "x"}; };
  options.makeProvider = [provider = s.provider](const CloudAccount&, std::shared_ptr<qm::TokenManager>) {
    return std::static_pointer_cast<qm::CloudProvider>(provider);
  };
  s.tree = VolumeTree::create(std::move(options));
  const auto accounts = relist(*s.tree, s.tree->root());
  const auto listed = relist(*s.tree, accounts.at(0));
  // In the order of `specs` (the listing sorts them by name).
  TreeLock::Guard guard(s.tree->lock());
  for (const FolderSpec& spec : specs) {
    for (const NodePtr& node : listed) {
      if (node->name == spec.name) s.folders.push_back(node);
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The tree logs one line per listing; keep stderr for the figures.
  qm::Logger::setSink([](qm::LogLevel, std::string_view, std::string_view, std::string_view) {});

  const std::vector<FolderSpec> specs = {
      {"1k", 1000, false}, {"10k", 10000, false}, {"100k", 100000, false}, {"10k one name", 10000, true}};

  // On a virtual machine a first touch of fresh heap pages costs more than the tree's work: keep freed
  // memory in the process and grow the heap once, with a listing that is not measured, so that every
  // measured listing (and its reference) runs on warm pages, as in a volume that has been running.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_ARENA_MAX, 1);  // the listing thread allocates from the same warm heap
  {
    Setup warmUp = makeSetup(specs);
    warmUp.tree->children(warmUp.folders[2]);
    warmUp.tree->executors().shutdown();
  }

  std::printf("%-14s %10s %10s %7s %12s %12s %7s %10s %9s\n", "folder", "paging ms", "cold ms", "ratio",
              "paging cpu", "cold cpu", "ratio", "hold ms", "hold/cold");
  for (std::size_t f = 0; f < specs.size(); ++f) {
    std::vector<double> paging, cold, hold, pagingCpu, coldCpu;
    for (int r = 0; r < rounds; ++r) {
      Setup s = makeSetup(specs);
      double cpu = processCpuMillis();
      auto start = Clock::now();
      const auto items = s.provider->listAll(s.provider->folderItem(f));
      paging.push_back(millis(Clock::now() - start));
      pagingCpu.push_back(processCpuMillis() - cpu);
      if (items.size() != specs[f].count) {
        std::fprintf(stderr, "paging gave %zu items\n", items.size());
        return 1;
      }

      s.tree->lock().setMeasuringHolds(true);
      s.tree->lock().resetLongestHold();
      cpu = processCpuMillis();
      start = Clock::now();
      const auto children = s.tree->children(s.folders[f]);
      cold.push_back(millis(Clock::now() - start));
      coldCpu.push_back(processCpuMillis() - cpu);
      hold.push_back(millis(s.tree->lock().longestHold()));
      s.tree->lock().setMeasuringHolds(false);
      if (children.size() != specs[f].count) {
        std::fprintf(stderr, "listing gave %zu nodes\n", children.size());
        return 1;
      }
      s.tree->executors().shutdown();
    }
    std::printf("%-14s %10.2f %10.2f %7.2f %12.2f %12.2f %7.2f %10.2f %9.3f\n", specs[f].name.c_str(), median(paging),
                median(cold), median(cold) / median(paging), median(pagingCpu), median(coldCpu),
                median(coldCpu) / std::max(median(pagingCpu), 0.001), median(hold), median(hold) / median(cold));
  }

  {
    Setup s = makeSetup(specs);
    const auto listed = s.tree->children(s.folders[1]);
    std::vector<double> warm, copy;
    std::size_t sink = 0;
    for (int r = 0; r < rounds * 20; ++r) {
      auto start = Clock::now();
      const auto children = s.tree->children(s.folders[1]);
      warm.push_back(millis(Clock::now() - start));
      sink += children.size();
      start = Clock::now();
      const std::vector<NodePtr> copied = listed;
      copy.push_back(millis(Clock::now() - start));
      sink += copied.size();
    }
    std::printf("\nwarm 10k: children %.3f ms, plain vector copy %.3f ms, ratio %.2f (%zu)\n", median(warm),
                median(copy), median(warm) / median(copy), sink % 7);
    s.tree->executors().shutdown();
  }

  for (const std::size_t folders : {1, 10}) {
    std::vector<FolderSpec> many;
    for (std::size_t i = 0; i < folders; ++i) many.push_back({"m" + std::to_string(i), 100000, false});
    Setup s = makeSetup(many);
    const std::size_t before = heapInUse();
    for (const auto& folder : s.folders) relist(*s.tree, folder);
    const std::size_t after = heapInUse();
    const std::size_t nodes = folders * 100000;
    std::printf("memory with %zu nodes: %.0f bytes per node\n", nodes,
                static_cast<double>(after - before) / static_cast<double>(nodes));
    s.tree->executors().shutdown();
  }

  // Lookups of random names (all present, looked up in upper case) in fresh folders. Each measurement
  // runs for at least `budget`, so a slow one gives fewer lookups, never a longer run: the folders
  // must stay fresh (30 s) for the whole measurement.
  {
    const std::vector<FolderSpec> lookSpecs = {{"10k", 10000, false}, {"100k", 100000, false}, {"small", 10, false}};
    Setup s = makeSetup(lookSpecs);
    const NodePtr small = s.folders[2];
    relist(*s.tree, small);
    std::printf("\n%-6s %14s %14s %8s %14s %16s %14s\n", "folder", "walk lookups/s", "child lookups/s", "ratio",
                "first child ms", "after rename ms", "index B/child");
    std::mt19937 random(7);
    for (std::size_t f = 0; f < 2; ++f) {
      const std::size_t count = lookSpecs[f].count;
      const NodePtr folder = s.folders[f];
      std::vector<std::string> texts;
      for (int i = 0; i < 4096; ++i) {
        std::string text = itemName(std::uniform_int_distribution<std::size_t>(0, count - 1)(random), count);
        for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        texts.push_back(std::move(text));
      }
      const auto rate = [&](const std::function<NodePtr(const std::string&)>& lookup, double budgetMs) {
        std::size_t done = 0;
        const auto start = Clock::now();
        do {
          for (int i = 0; i < 16; ++i, ++done) {
            if (!lookup(texts[done % texts.size()])) {
              std::fprintf(stderr, "lookup of %s found nothing\n", texts[done % texts.size()].c_str());
              std::exit(1);
            }
          }
        } while (millis(Clock::now() - start) < budgetMs);
        return static_cast<double>(done) / (millis(Clock::now() - start) / 1e3);
      };
      relist(*s.tree, folder);
      // The first lookup builds the folder's index; what it keeps is the index.
      const std::size_t before = heapInUse();
      auto start = Clock::now();
      indexLookup(*s.tree, folder, texts[0]);
      const double firstMs = millis(Clock::now() - start);
      const double indexBytes = static_cast<double>(heapInUse() - before) / static_cast<double>(count);
      for (std::size_t i = 0; i < 64; ++i) {
        if (walkLookup(*s.tree, folder, texts[i]) != indexLookup(*s.tree, folder, texts[i])) {
          std::fprintf(stderr, "child() and the walk disagree on %s\n", texts[i].c_str());
          return 1;
        }
      }
      const double walkRate = rate([&](const std::string& t) { return walkLookup(*s.tree, folder, t); }, 1000);
      const double childRate = rate([&](const std::string& t) { return indexLookup(*s.tree, folder, t); }, 1000);
      // A rename anywhere makes every index stale: the next lookup builds it again.
      std::vector<double> rebuilt;
      for (int r = 0; r < rounds; ++r) {
        NodePtr renamed;
        {
          TreeLock::Guard guard(s.tree->lock());
          renamed = small->children->front();
        }
        s.tree->move(renamed, small, small, "renamed " + std::to_string(r), {});
        start = Clock::now();
        indexLookup(*s.tree, folder, texts[static_cast<std::size_t>(r)]);
        rebuilt.push_back(millis(Clock::now() - start));
      }
      std::printf("%-6s %14.0f %14.0f %8.1f %14.3f %16.3f %14.1f\n", lookSpecs[f].name.c_str(), walkRate, childRate,
                  childRate / walkRate, firstMs, median(rebuilt), indexBytes);
    }
    s.tree->executors().shutdown();
  }
  return 0;
}
