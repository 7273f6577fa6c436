// The write-back: staging write throughput against a plain pwrite loop on the same disk, the latency
// from a close to the start of its upload, and a bulk of small new files (time, threads, uploads at
// once). The service is a provider that keeps nothing; every record and data file is real.
//
//   qm_write_back_bench [MiB staged, default 1024] [small files, default 10000]

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/BundleInfo.h"
#include "Platform/Clock.h"
#include "Platform/Logger.h"
#include "Platform/PlatformDirs.h"
#include "Platform/Scheduler.h"
#include "Platform/TaskPoolExecutor.h"
#include "QuillmereFS/Tree/VolumeTree.h"
#include "QuillmereFS/WriteBack/WriteBack.h"
#include "QuillmereKit/State/UploadQueue.h"
#include "tests/support/StubProvider.h"

namespace qm::fs {
namespace {

using Steady = std::chrono::steady_clock;

double secondsSince(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// Returns how many threads this process has by scanning the kernel's status file. substr(8) drops
// the 8 characters of "Threads:", and stoi skips the blank before the number. Where the file can't
// be opened the loop body never runs and the answer is -1.
int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Accepts every upload after reading the file, as a service would; counts what runs at once.
class SinkProvider : public qm::testing::StubProvider {
 public:
  using StubProvider::StubProvider;
  CloudItem upload(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                   const FractionProgress&) override {
    // Taken before the lock, so time spent waiting for the mutex is not counted as latency.
    const auto started = Steady::now();
    {
      std::lock_guard lock(mutex_);
      // Keeps the first start since the last reset; closeToUploadLatency clears it before each
      // file.
      if (!firstStart) firstStart = started;
      mostAtOnce = std::max(mostAtOnce, ++running_);
    }
    // The read and the sleep run without the lock. Held throughout, it would let one upload in at
    // a time and mostAtOnce would stay at 1.
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 16);
    // A short last read fails but still has bytes, hence the gcount test. A file of 100000 bytes
    // gives 65536, then 34464 with a failed read, then 0, which ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a round trip
    // The count goes up after mostAtOnce was updated, so a thread that sees it reach N also sees
    // the peak of those N uploads.
    CloudItem item{.accountID = account().id, .provider = account().provider,
                   .remoteID = "id" + std::to_string(++uploads), .name = name, .size = 0,
                   .parentIDs = {parent.remoteID}};
    std::lock_guard lock(mutex_);
    --running_;
    return item;
  }
  CloudItem rename(const CloudItem& item, const std::string& name) override {
    CloudItem renamed = item;
    renamed.name = name;
    return renamed;
  }

  // Held while the three fields below are updated. uploads is atomic instead, so the bulk run can
  // poll it without the lock.
  std::mutex mutex_;
  std::optional<Steady::time_point> firstStart;
  int running_ = 0;
  int mostAtOnce = 0;
  std::atomic<int> uploads{0};
};

// One account's tree with a write-back on top, both ending at the same SinkProvider. The scheduler
// passed in decides whether time passes. account must stay declared before remote, which is built
// from it.
struct Volume {
  CloudAccount account{.id = Uuid::random(), .provider = ProviderKind::googleDrive, .email = "b@example.com"};
  std::shared_ptr<SinkProvider> remote = std::make_shared<SinkProvider>(account);
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<VolumeTree> tree;
  std::shared_ptr<WriteBack> writeBack;
  NodePtr folder;

  Volume(const std::filesystem::path& root, std::shared_ptr<Scheduler> sched) : scheduler(std::move(sched)) {
    std::ofstream(root / "accounts.json") << "x";
    VolumeTree::Options options;
    options.accountsFile = root / "accounts.json";
    // The callbacks capture copies and a shared pointer rather than this, so they don't depend on
    // the Volume's lifetime.
    options.loadAccounts = [a = account] { return std::vector<CloudAccount>{a}; };
    options.loadTokens = [](const Uuid&) -> std::optional<OAuthTokens> { return OAuthTokens{.accessToken = "t"}; };
    // Every request for a provider gets the one sink, so the counters read through remote cover
    // all uploads of this volume.
    options.makeProvider = [r = remote](const CloudAccount&, std::shared_ptr<TokenManager>) -> std::shared_ptr<CloudProvider> {
      return r;
    };
    tree = VolumeTree::create(std::move(options));
    WriteBack::Options wb;
    wb.scheduler = scheduler;
    wb.observeRetryNotification = false;
    wb.resumeAtStart = false;
    writeBack = WriteBack::create(tree, wb);
    // The root is listed first, without the tree lock; the account's folder is looked up
    // afterwards with the lock held.
    tree->children(tree->root());
    TreeLock::Guard guard(tree->lock());
    folder = tree->accountNode(account.id, guard);
  }
  // Stops from the top down: the write-back is shut down and drained while the scheduler and the
  // tree's executors are still up, and those go last.
  ~Volume() {
    writeBack->shutdown();
    writeBack->waitIdle();
    scheduler->shutdown();
    tree->executors().shutdown();
  }
  // Takes a new file through its steps in order: node, staging, dirty mark, quiet check. Adding
  // the node and marking it open share one hold of the lock, so no other holder sees the file
  // without its open mark. The lock is let go around ensureStaging and scheduleQuietCheck, which
  // get no guard.
  NodePtr create(const std::string& name, bool open) {
    NodePtr node;
    {
      TreeLock::Guard guard(tree->lock());
      node = tree->addNewFile(name, account.id, folder, guard);
      if (open) writeBack->markOpen(node, guard);
    }
    writeBack->ensureStaging(node, true);
    {
      TreeLock::Guard guard(tree->lock());
      writeBack->markDirty(node, guard);
    }
    writeBack->scheduleQuietCheck(node);
    return node;
  }
};

void stagingThroughput(const std::filesystem::path& root, int mebibytes) {
  const std::string piece(128 * 1024, 'q');
  // Widened before multiplying: 2048 MiB is 2^31 bytes, one more than a 32-bit int holds.
  const std::int64_t total = std::int64_t{mebibytes} * 1024 * 1024;
  // The scheduler never runs here: only the writes are measured.
  Volume volume(root, std::make_shared<ManualScheduler>(std::make_shared<ManualClock>()));
  const auto plainPath = UploadQueue::directory() / "plain.bin";

  // Alternating rounds, best of each, so neither side pays alone for the page cache filling up.
  double plain = 1e9;
  // Both start far above a real time, so the first round's result replaces them.
  double staged = 1e9;
  for (int round = 0; round < 3; ++round) {
    // O_EXCL insists on a new file, so each round must remove it again for the next open to work.
    // A failed open gives -1, and the first pwrite then aborts the run.
    const int fd = ::open(plainPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    auto start = Steady::now();
    for (std::int64_t offset = 0; offset < total; offset += static_cast<std::int64_t>(piece.size())) {
      if (::pwrite(fd, piece.data(), piece.size(), offset) < 0) std::abort();
    }
    // Read before the close and the removal, so only the writes count. Nothing is synced, so this
    // is not the time for data to reach the disk.
    plain = std::min(plain, secondsSince(start));
    ::close(fd);
    std::filesystem::remove(plainPath);

    // Each round gets a new name and so an empty file, and its setup is over before the clock
    // starts.
    const auto node = volume.create("big" + std::to_string(round), true);
    start = Steady::now();
    for (std::int64_t offset = 0; offset < total; offset += static_cast<std::int64_t>(piece.size())) {
      volume.writeBack->write(piece, node, offset);
    }
    staged = std::min(staged, secondsSince(start));
    TreeLock::Guard guard(volume.tree->lock());
    volume.writeBack->finishStaging(node, 0, true, guard);  // its data file goes
  }
  const double mib = static_cast<double>(mebibytes);
  // The ratio divides times, plain by staged, which equals staged speed over plain speed: 1.00 s
  // against 1.25 s prints 0.80, staging at 80% of the plain rate.
  std::printf("staging writes: %d MiB in 128 KiB writes, best of 3: plain pwrite %.0f MiB/s, staging %.0f MiB/s, "
              "ratio %.2f; timers pending %zu\n",
              mebibytes, mib / plain, mib / staged, plain / staged, volume.scheduler->pendingCount());
}

void closeToUploadLatency(const std::filesystem::path& root) {
  auto pool = std::make_shared<TaskPoolExecutor>();
  Volume volume(root, ThreadScheduler::create(qm::Clock::system(), pool));
  std::vector<double> latencies;
  for (int i = 0; i < 5; ++i) {
    {
      // Cleared before the file exists. The previous round ended only once its upload had started,
      // so the next start recorded belongs to this file.
      std::lock_guard lock(volume.remote->mutex_);
      volume.remote->firstStart.reset();
    }
    const auto node = volume.create("latency" + std::to_string(i), true);
    volume.writeBack->write("bytes", node, 0);
    // Taken before setOpen, so the cost of that call is part of the latency.
    const auto closed = Steady::now();
    volume.writeBack->setOpen(node, false);
    while (true) {
      // Sleeps without the lock, which the upload needs to record its start. The polling step
      // doesn't blur the result, since the provider took the time itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(volume.remote->mutex_);
      if (volume.remote->firstStart) {
        latencies.push_back(std::chrono::duration<double>(*volume.remote->firstStart - closed).count());
        break;
      }
    }
  }
  // Once sorted, index 2 of the five values is the median and the last is the worst.
  std::sort(latencies.begin(), latencies.end());
  std::fflush(stdout);
  std::printf("close to upload start: median %.3f s, worst %.3f s (quiet period %.1f s)\n", latencies[2],
              latencies.back(), WriteBack::kQuietPeriod);
}

void bulkOfSmallFiles(const std::filesystem::path& root, int files) {
  auto pool = std::make_shared<TaskPoolExecutor>();
  Volume volume(root, ThreadScheduler::create(qm::Clock::system(), pool));
  // Counted once the pool, scheduler and volume exist, so threads started while building them
  // belong to the baseline.
  const int threadsBefore = threadCount();
  int mostThreads = threadsBefore;
  const auto start = Steady::now();
  for (int i = 0; i < files; ++i) {
    const auto node = volume.create("small" + std::to_string(i), true);
    volume.writeBack->write("small file " + std::to_string(i), node, 0);
    volume.writeBack->setOpen(node, false);
    // Reading the status file takes time that would weigh on the write figure, so only every 100th
    // file does it.
    if (i % 100 == 0) mostThreads = std::max(mostThreads, threadCount());
  }
  const double written = secondsSince(start);
  // Threads are sampled on through the uploads. The total printed below runs from the same start
  // as the write time and so includes it.
  while (volume.remote->uploads < files) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mostThreads = std::max(mostThreads, threadCount());
  }
  std::printf("%d small new files: written in %.1f s, all uploaded after %.1f s; at most %d uploads at once; "
              "threads %d before, at most %d\n",
              files, written, secondsSince(start), volume.remote->mostAtOnce, threadsBefore, mostThreads);
}

}  // namespace
}  // namespace qm::fs

int main(int argc, char** argv) {
  const int mebibytes = argc > 1 ? std::atoi(argv[1]) : 1024;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (!std::getenv("QM_BENCH_LOG")) qm::Logger::setSink([](qm::LogLevel, std::string_view, std::string_view, std::string_view) {});
  // The process ID keeps two runs at the same time out of each other's folder.
  const auto root = std::filesystem::temp_directory_path() / ("qm-writeback-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  qm::PlatformDirs::setRootForTesting(root);
  qm::BundleInfo::setMain(qm::Json::object());
  // The plain file is opened in this folder, and open() doesn't create missing parents.
  std::filesystem::create_directories(qm::UploadQueue::directory());
  // Unbuffered, so each result shows as soon as its run ends, even if a later one aborts.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  qm::fs::stagingThroughput(root, mebibytes);
  qm::fs::closeToUploadLatency(root);
  qm::fs::bulkOfSmallFiles(root, files);
  // Each run has destroyed its Volume by now, so the write-back is shut down before its files go.
  std::filesystem::remove_all(root);
}
