#pragma once

// A volume tree and write-back over a fake service kept on disk, a manual clock and scheduler, and an
// uploads folder in a temporary data folder. crash() drops the volume the way a killed process would
// leave it: only the uploads folder and the service survive; restart() builds a new one on them.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/FileIO.h"
#include "Platform/Scheduler.h"
#include "QuillmereFS/WriteBack/UploadRecordWriter.h"
#include "QuillmereFS/Tree/VolumeTree.h"
#include "QuillmereFS/WriteBack/WriteBack.h"
#include "QuillmereKit/State/UploadQueue.h"
#include "tests/QuillmereFS/WriteBack/DiskRemote.h"
#include "tests/support/LogLines.h"
#include "tests/support/TempDir.h"

namespace qm::fs::wbtest {

// A step short of the quiet period, for "not yet" before it ends; exact in binary, so the clock's
// sums land on the deadline itself.
inline constexpr double kMargin = 1.0 / 8;

// The messages logged for the scope's lifetime.
class Lines {
 public:
  bool contains(const std::string& line) const {
    const auto all = log_.messages();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  int countStartingWith(const std::string& prefix) const {
    const auto all = log_.messages();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

 private:
  qm::testing::LogLines log_;
};

// A file-call seam whose next calls of one kind fail with an errno.
class FaultyIo : public PosixIo {
 public:
  std::atomic<int> pwriteError{0};
  std::atomic<int> createError{0};
  std::function<void()> beforePwrite;  // set while no write runs
  ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override {
    if (const auto hook = beforePwrite) hook();
    if (const int e = pwriteError.load()) {
      errno = e;
      return -1;
    }
    return PosixIo::pwrite(fd, buffer, count, offset);
  }
  int createExclusive(const std::filesystem::path& path) override {
    if (const int e = createError.load()) {
      errno = e;
      return -1;
    }
    return PosixIo::createExclusive(path);
  }
};

// Every file in the uploads folder but the lock.
inline std::vector<std::string> filesInUploadsFolder() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(UploadQueue::directory(), ec)) {
    if (entry.path().filename() != ".resume.lock") names.push_back(entry.path().filename().string());
  }
  return names;
}

// Ends a write-back and its tree as a volume does at unmount: attempts finished, timers stopped, every
// queued record write on disk.
inline void stopWriteBack(std::shared_ptr<WriteBack>& writeBack, ManualScheduler& scheduler,
                          std::shared_ptr<VolumeTree>& tree) {
  writeBack->shutdown();
  writeBack->waitIdle();
  scheduler.shutdown();
  writeBack.reset();
  tree->executors().shutdown();
  tree.reset();
  UploadRecordWriter::shared().drain();
}

// Ends a write-back as a killed process would: no timer fires and no attempt starts any more, and the
// staging files are released unfinished, so only the records and data files on disk are left.
inline void killWriteBack(std::shared_ptr<WriteBack>& writeBack, ManualScheduler& scheduler,
                          std::shared_ptr<VolumeTree>& tree) {
  writeBack->shutdown();
  writeBack->waitIdle();
  scheduler.shutdown();
  {
    TreeLock::Guard guard(tree->lock());
    for (const auto& node : writeBack->stagedNodes(guard)) node->upload.reset();
  }
  stopWriteBack(writeBack, scheduler, tree);
}

class WriteBackFixture : public ::testing::Test {
 public:
  void SetUp() override {
    account = CloudAccount{.id = Uuid::random(), .provider = ProviderKind::googleDrive, .providerUserID = "u1",
                           .email = "u1@example.com", .displayName = "User", .addedAt = Date(1000)};
    remote = std::make_shared<DiskRemote>(account, remoteDir.path());
    std::ofstream(stateDir / "accounts.json") << "accounts\n";
    start();
  }

  void TearDown() override { stop(); }

  // A new tree and write-back on the same uploads folder and service.
  void start(bool resumeAtStart = false) {
    clock = std::make_shared<ManualClock>();
    scheduler = std::make_shared<ManualScheduler>(clock);
    VolumeTree::Options options;
    options.clock = clock;
    options.accountsFile = stateDir / "accounts.json";
    options.loadAccounts = [this] {
      std::lock_guard lock(mutex_);
      return accountListed ? std::vector<CloudAccount>{account} : std::vector<CloudAccount>{};
    };
    options.loadTokens = [](const Uuid&) -> std::optional<OAuthTokens> { return OAuthTokens{.accessToken = "t"}; };
    options.makeProvider = [this](const CloudAccount&, std::shared_ptr<TokenManager>) -> std::shared_ptr<CloudProvider> {
      return remote;
    };
    tree = VolumeTree::create(std::move(options));
    WriteBack::Options wb;
    wb.scheduler = scheduler;
    wb.io = io;
    wb.copyRange = [this](CloudProvider&, const CloudItem& item, std::int64_t offset, std::int64_t length, int fd) {
      return remote->copyRange(item, offset, length, fd);
    };
    wb.observeRetryNotification = false;
    wb.resumeAtStart = resumeAtStart;
    writeBack = WriteBack::create(tree, wb);
  }

  // What a killed process leaves: staging files released unfinished, nothing more written.
  void crash() { killWriteBack(writeBack, *scheduler, tree); }

  void restart() {
    crash();
    start(/*resumeAtStart=*/true);
    writeBack->waitIdle();
  }

  void stop() {
    if (!writeBack) return;
    stopWriteBack(writeBack, *scheduler, tree);
  }

  void removeAccount() {
    std::lock_guard lock(mutex_);
    accountListed = false;
    std::ofstream(stateDir / "accounts.tmp") << "accounts " << ++accountsVersion_ << "\n";
    std::filesystem::rename(stateDir / "accounts.tmp", stateDir / "accounts.json");
  }

  // Moves the clock and lets every attempt that becomes due run to its end.
  void advance(double seconds) {
    scheduler->advance(seconds);
    writeBack->waitIdle();
    UploadRecordWriter::shared().drain();
  }
  void settle() { advance(0); }

  NodePtr accountFolder() {
    tree->children(tree->root());
    TreeLock::Guard guard(tree->lock());
    return tree->accountNode(account.id, guard);
  }
  NodePtr child(const NodePtr& folder, const std::string& name) {
    for (const auto& node : tree->children(folder)) {
      TreeLock::Guard guard(tree->lock());
      if (node->name == name) return node;
    }
    return nullptr;
  }
  // A remote file and its node.
  NodePtr remoteFile(const std::string& name, const std::string& contents, const NodePtr& folder = nullptr) {
    const auto parent = folder ? folder : accountFolder();
    CloudItem parentItem = remote->rootFolder();
    {
      TreeLock::Guard guard(tree->lock());
      if (const CloudItem* item = parent->kind.item()) parentItem = *item;
    }
    const CloudItem item = remote->addFile(name, parentItem, contents);
    return tree->adopt(item, parent).node;
  }
  NodePtr remoteFolder(const std::string& name) {
    const CloudItem item = remote->addFolder(name, remote->rootFolder());
    return tree->adopt(item, accountFolder()).node;
  }
  // The volume's create: a new empty file, staged, dirty and checked after the quiet period.
  NodePtr create(const std::string& name, const NodePtr& folder = nullptr, bool open = false) {
    const auto parent = folder ? folder : accountFolder();
    NodePtr node;
    {
      TreeLock::Guard guard(tree->lock());
      node = tree->addNewFile(name, account.id, parent, guard);
      if (open) writeBack->markOpen(node, guard);
    }
    writeBack->ensureStaging(node, /*truncating=*/true);
    {
      TreeLock::Guard guard(tree->lock());
      writeBack->markDirty(node, guard);
    }
    writeBack->scheduleQuietCheck(node);
    return node;
  }
  void open(const NodePtr& node) {
    TreeLock::Guard guard(tree->lock());
    writeBack->markOpen(node, guard);
  }
  void write(const NodePtr& node, const std::string& bytes, std::int64_t offset = 0) {
    ASSERT_EQ(writeBack->write(bytes, node, offset), static_cast<std::int64_t>(bytes.size()));
  }
  void close(const NodePtr& node) { writeBack->setOpen(node, false); }
  // The volume's remove: the deleted file's pending upload is gone from disk when it returns.
  void unlink(const NodePtr& node) {
    UploadRecordWriter::Ticket removal;
    {
      TreeLock::Guard guard(tree->lock());
      const auto parent = node->parent.lock();
      tree->remove(node, parent, guard);
      removal = writeBack->discardStaging(node, guard);
    }
    WriteBack::awaitRemoval(removal);
  }

  std::optional<PendingUpload> recordOf(const NodePtr& node) {
    Uuid id;
    {
      TreeLock::Guard guard(tree->lock());
      const auto& staging = FileUpload::of(*node).staging();
      if (!staging) return std::nullopt;
      id = staging->id();
    }
    for (auto& record : UploadQueue::all()) {
      if (record.id == id) return record;
    }
    return std::nullopt;
  }
  std::vector<std::string> uploadsFolder() const { return filesInUploadsFolder(); }
  std::vector<std::string> remoteNames() const {
    std::vector<std::string> names;
    for (const auto& file : remote->files()) names.push_back(file.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string remoteContents(const std::string& name) const {
    for (const auto& file : remote->files()) {
      if (file.name == name) return remote->contents(file);
    }
    return "<missing>";
  }
  template <class F>
  auto locked(F&& f) {
    TreeLock::Guard guard(tree->lock());
    return f();
  }

  qm::testing::ScopedEnvironment env;
  qm::testing::TempDir remoteDir;
  std::filesystem::path stateDir = env.root();
  CloudAccount account;
  bool accountListed = true;
  std::shared_ptr<DiskRemote> remote;
  std::shared_ptr<FaultyIo> io = std::make_shared<FaultyIo>();
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<ManualScheduler> scheduler;
  std::shared_ptr<VolumeTree> tree;
  std::shared_ptr<WriteBack> writeBack;

 private:
  std::mutex mutex_;
  int accountsVersion_ = 0;
};

}  // namespace qm::fs::wbtest
