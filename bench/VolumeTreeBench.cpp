// Measures the volume tree's listings against references measured in the same run:
//
//   - cold: the first children() of a never-listed folder of 1k, 10k and 100k items, and of 10k items
//     that all have one name, against the provider's own paging of the same folder (listAll);
//   - warm: children() of a fresh folder of 10k items against a plain copy of the same 10k entries
//     out of a vector;
//   - the longest tree-lock hold during each cold listing, against the listing's own time;
//   - memory per node with 100k and with 1M nodes in the tree (malloc's in-use bytes before and after).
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

std::vector<NodePtr> relist(VolumeTree& tree, const NodePtr& folder) {
  qm::fs::ListingTask task;
  {
    TreeLock::Guard guard(tree.lock());
    task = tree.startListingLocked(folder, false, guard);
  }
  return task.get();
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
  return 0;
}
