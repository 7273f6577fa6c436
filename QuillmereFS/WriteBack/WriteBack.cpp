#include "QuillmereFS/WriteBack/WriteBack.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>

#include "Platform/ErrorText.h"
#include "Platform/FileIO.h"
#include "Platform/RetryPolicy.h"
#include "Platform/Task.h"
#include "Platform/BoundedExecutor.h"
#include "QuillmereFS/WriteBack/FileUpload.h"
#include "QuillmereFS/WriteBack/UploadClaims.h"
#include "QuillmereFS/WriteBack/UploadRecordWriter.h"
#include "QuillmereFS/Tree/VolumeLog.h"
#include "Platform/TextCase.h"
#include "QuillmereKit/Content/ContentChangedError.h"
#include "QuillmereKit/Content/RangeReading.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/Model/FileNaming.h"
#include "QuillmereKit/State/SharedEnvironment.h"
#include "QuillmereKit/State/UploadQueue.h"

namespace qm::fs {
namespace {

using State = PendingUpload::State;
using Target = PendingUpload::Target;
using Outcome = UploadRecordWriter::Outcome;

constexpr std::string_view kFolderGone = "The folder it was going to no longer exists.";

UploadRecordWriter& records() { return UploadRecordWriter::shared(); }
UploadClaims& claims() { return UploadClaims::shared(); }

bool fileExists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}


// Waits for a queued save; nothing to wait for without a ticket.
Outcome settle(const UploadRecordWriter::Ticket& ticket) {
  return ticket ? records().wait(ticket) : Outcome::dropped;
}

// The per-user lock of an uploads folder, held by this process while any of its write-backs on that
// folder lives, so two volume processes never resume the same records. Null when another process
// holds it.
std::shared_ptr<void> acquireResumeLock(const std::filesystem::path& folder) {
  // Never destroyed: a sweep still running on a pool thread at process exit may reach it.
  struct Held {
    Mutex mutex;
    std::map<std::filesystem::path, std::weak_ptr<void>> locks QM_GUARDED_BY(mutex);
  };
  static Held& state = *new Held;
  MutexLock lock(state.mutex);
  auto& held = state.locks;
  if (auto existing = held[folder].lock()) return existing;
  try {
    createDirectories(folder, 0700);
  } catch (const std::exception&) {
    return nullptr;
  }
  const int fd = ::open((folder / ".resume.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<void> handle(new int(fd), [](void* p) {
    const int* f = static_cast<int*>(p);
    ::close(*f);
    delete f;
  });
  held[folder] = handle;
  return handle;
}

// Whether a new file's remote name must change to the node's name. A local rename shows as a name
// other than the one the upload was made with; otherwise only a name the service chose itself (and
// that the volume does not show as the node's name) is corrected. The shown name is cleaned and made
// unique, so it is never compared with the remote name alone.
bool needsRename(const std::string& current, const std::string& uploadedAs, const CloudItem& remote) {
  if (current == remote.name) return false;
  if (current != uploadedAs) return true;
  return remote.name != uploadedAs && displayName(remote) != current;
}

bool isCloudError(const std::exception_ptr& error, CloudError::Case c) {
  const auto cloud = asCloudError(error);
  return cloud && cloud->kind() == c;
}

// Replaces a file's content where the file is when the upload lands. A service that writes by path is
// asked for the file's current path first: the file or a folder above it may have moved there since
// the tree learned its path, and a write to the old path would make a second file there and every
// missing folder above it again. The path is taken when the upload starts: a file renamed or moved on
// the service meanwhile leaves it empty, and the upload then makes a second file there (another id).
// With the file's revision known that copy can only be this upload's own, so it is deleted and the
// content goes to the file's new place. A conflict means the file changed on the service since it was
// fetched; the local change is the newer one and goes on top of the refreshed file.
CloudItem replaceWhereItIs(CloudProvider& provider, const CloudItem& item, const std::filesystem::path& file) {
  constexpr int kTries = 1 + RetryPolicy::contentReplacement().repeats;
  CloudItem target = refreshedItem(item, provider);
  for (int attempt = 1;; ++attempt) {
    CloudItem uploaded;
    try {
      uploaded = provider.replaceContents(target, file, {});
    } catch (...) {
      if (attempt == kTries || !target.revision || !isCloudError(std::current_exception(), CloudError::Case::conflict)) {
        throw;
      }
      target = refreshedItem(target, provider);
      continue;
    }
    // Without a revision the write may have landed on a file that is not ours: it is left alone.
    if (uploaded.remoteID == target.remoteID || !target.revision) return uploaded;
    std::optional<CloudItem> moved;
    try {
      moved = refreshedItem(target, provider);
    } catch (...) {
      if (!isCloudError(std::current_exception(), CloudError::Case::notFound)) throw;
    }
    // Deleted on the service meanwhile: the new copy keeps the user's content.
    if (!moved) return uploaded;
    logger().info(target.name + " moved on the service during its upload; the copy at its old place is removed");
    provider.deleteItem(uploaded);
    if (attempt == kTries) throw CloudError::conflict("The file kept moving while it was uploaded.");
    target = std::move(*moved);
  }
}

// Uploads a new file into its folder. A service that writes by path is asked for the folder's current
// path first: the folder may have moved there since the tree learned its path, and that service makes
// every missing folder of a path it is given, so the file would land in the old folder made again.
// When the folder moves between that look-up and the upload and something else takes its place, the
// service answers not-found or conflict; the folder is then fetched once more and the upload goes there.
CloudItem uploadNewFile(CloudProvider& provider, const CloudItem& knownFolder, const std::filesystem::path& file,
                        const std::string& name, const std::optional<std::string>& remoteID) {
  const CloudItem folder = refreshedItem(knownFolder, provider);
  try {
    return provider.uploadNewFile(file, name, folder, remoteID, {});
  } catch (...) {
    const auto error = std::current_exception();
    if (!isCloudError(error, CloudError::Case::notFound) && !isCloudError(error, CloudError::Case::conflict)) throw;
    const CloudItem current = refreshedItem(folder, provider);
    if (current.path == folder.path) throw;
    return provider.uploadNewFile(file, name, current, remoteID, {});
  }
}

}  // namespace

// One record of an earlier process being uploaded again; guarded by the tree lock. Its state is a
// FileUpload without staging, moved through the same table as a node's.
struct WriteBack::Resumed {
  PendingUpload record;  // its state is the upload's record state
  FileUpload upload;
  double delay = kFirstResumeDelay;
  bool retryArmed = false;      // a retry timer is set: the failed upload waits for it
  std::uint64_t wakeToken = 0;  // only the timer holding the latest token starts the next attempt
  std::optional<std::string> itemKey;
  // The node that shows the file in its folder and took the upload over; with the snapshot that the
  // attempt in flight then ends as, when one was.
  NodePtr node;
  std::optional<UploadSnapshot> snapshot;
};

// --- Life

std::shared_ptr<WriteBack> WriteBack::create(std::shared_ptr<VolumeTree> tree, Options options) {
  std::shared_ptr<WriteBack> writeBack(new WriteBack(std::move(tree), std::move(options)));
  writeBack->start();
  return writeBack;
}

WriteBack::WriteBack(std::shared_ptr<VolumeTree> tree, Options options)
    : tree_(std::move(tree)),
      scheduler_(options.scheduler),
      uploads_(options.uploads ? options.uploads : std::make_shared<BoundedExecutor>("uploads", kConcurrentUploads)),
      io_(options.io ? options.io : PosixIo::real()),
      copyRange_(options.copyRange ? options.copyRange
                                   : RangeCopier([](CloudProvider& provider, const CloudItem& item, std::int64_t offset,
                                                    std::int64_t length, int fd) {
                                       return qm::copyRange(provider, item, offset, length, fd);
                                     })),
      options_(std::move(options)) {}

WriteBack::~WriteBack() {
  // The last hold may be dropped by an upload job; the executor must not join its own thread, so its
  // end is handed to the task pool.
  TaskPool::shared().submit([executor = std::move(uploads_)] {});
}

void WriteBack::start() {
  try {
    createDirectories(UploadQueue::directory(), 0700);
  } catch (const std::exception&) {
    // Each staging file reports it when it cannot be made.
  }
  if (options_.observeRetryNotification) {
    std::weak_ptr<WriteBack> weak = weak_from_this();
    SharedEnvironment::observe(std::string(UploadQueue::retryNotification), [weak] {
      if (auto self = weak.lock()) self->retryFailed();
    });
  }
  tree_->setListedHook([weak = weak_from_this()](const NodePtr& folder, const TreeLock::Held& held) {
    if (auto self = weak.lock()) self->showResumedIn(folder, held);
  });
  if (options_.resumeAtStart) {
    tree_->executors().requests->submit([self = shared_from_this(), hold = beginActivity()] {
      try {
        self->resumeUploads();
      } catch (const std::exception& e) {
        logger().error(std::string("resuming uploads failed: ") + e.what());
      }
    });
  }
}

std::shared_ptr<void> WriteBack::beginActivity() {
  {
    MutexLock lock(activityMutex_);
    if (stopped_) return nullptr;
    ++activity_;
  }
  // Also ends when the work is dropped unrun.
  return std::shared_ptr<void>(new int(0), [self = shared_from_this()](void* p) {
    delete static_cast<int*>(p);
    MutexLock lock(self->activityMutex_);
    --self->activity_;
    self->activityChanged_.notify_all();
  });
}

bool WriteBack::stopped() const {
  MutexLock lock(activityMutex_);
  return stopped_;
}

// --- Open, change, flush, close

void WriteBack::markOpen(const NodePtr& node, const TreeLock::Held&) {
  FileUpload::at(*node).apply(FileUpload::Event::Kind::opened);
}

void WriteBack::ensureStaging(const NodePtr& node, bool truncating) {
  std::optional<CloudItem> item;
  bool removedAtStart = false;
  {
    TreeLock::Guard guard(tree_->lock());
    if (FileUpload::of(*node).isStaged()) return;
    removedAtStart = node->removed;
    if (const CloudItem* current = node->kind.item()) item = *current;
  }
  // A resumed replacement of this item from an earlier session lands first.
  if (item) claims().awaitItem(item->id());

  auto staging = StagingFile::create(io_);
  std::uint64_t size = 0;
  if (item && !truncating && item->size && *item->size >= 1) {
    try {
      size = preload(*staging, *item);  // what was copied, not the listed size
    } catch (...) {
      staging->finish();
      throw;
    }
  }

  TreeLock::Guard guard(tree_->lock());
  FileUpload& upload = FileUpload::at(*node);
  if (upload.isStaged()) {
    staging->finish();  // another operation installed one meanwhile; this one is deleted
    return;
  }
  if (node->removed && !removedAtStart) {
    staging->finish();
    guard.unlock();
    throwPosixError(ENOENT, "the file was removed");
  }
  // Written through a handle still open on an unlinked file, the bytes serve that handle only.
  upload.apply(FileUpload::Event::staged(staging, node->removed));
  node->stagedSize = size;
  if (node->removed) return;
  staged_[node->id] = node;
  const std::uint64_t installedAt = upload.writeCount();
  const auto record = this->record(node, guard);
  const auto ticket = record ? records().queueSave(*record) : nullptr;
  guard.unlock();
  const Outcome outcome = settle(ticket);
  if (outcome == Outcome::written) staging->recordWritten = true;
  if (outcome != Outcome::failed) return;
  // Without a record, a crash would lose whatever goes into the staging file. Unless something went
  // into it already, it is given up and the caller learns why (a full disk, a read-only folder).
  guard.relock();
  if (upload.staging() != staging || upload.writeCount() != installedAt || upload.writesInFlight > 0) return;
  finishStaging(node, 0, /*force=*/true, guard);
  guard.unlock();
  throwPosixError(ticket->error, "cannot save the upload record");
}

std::uint64_t WriteBack::preload(StagingFile& staging, const CloudItem& item) {
  const auto provider = tree_->provider(item.accountID);
  // Every reply states the file's size, so the copy of the listed size needs no request past its end
  // to learn whether the file grew meanwhile: a reply from another version fails it.
  try {
    return static_cast<std::uint64_t>(copyRange_(*provider, item, 0, *item.size, staging.fd()));
  } catch (const ContentChangedError& changed) {
    if (!changed.size()) throw;
    // The service holds another version than the one listed; the copy starts over for the size its
    // replies named, so the staged bytes are all of that version. Extents of the first attempt may
    // have landed beyond that size.
    if (io_->ftruncate(staging.fd(), 0) != 0) throwPosixError(errno, "cannot empty the staging file");
    CloudItem current = item;
    current.size = changed.size();
    if (*current.size == 0) return 0;
    return static_cast<std::uint64_t>(copyRange_(*provider, current, 0, *current.size, staging.fd()));
  }
}

void WriteBack::markDirty(const NodePtr& node, const TreeLock::Held&) {
  FileUpload::at(*node).apply(FileUpload::Event::Kind::markedDirty);
}

std::shared_ptr<StagingFile> WriteBack::stagingForChange(const NodePtr& node, bool truncating) {
  while (true) {
    ensureStaging(node, truncating);
    std::shared_ptr<StagingFile> staging;
    UploadRecordWriter::Ticket reopened;
    {
      TreeLock::Guard guard(tree_->lock());
      FileUpload& upload = FileUpload::at(*node);
      staging = upload.staging();
      if (!staging) continue;
      const bool reopens = upload.recordState().kind() != State::Kind::writing;
      upload.apply(FileUpload::Event::Kind::changed);
      ++upload.writesInFlight;
      if (reopens) {
        // Changed again after a flush: until the next one the content may be half-written, so a crash
        // must not leave a record that calls it complete.
        if (const auto record = this->record(node, guard)) reopened = records().queueSave(*record);
      }
    }
    if (settle(reopened) == Outcome::written) staging->recordWritten = true;
    return staging;
  }
}

std::int64_t WriteBack::write(std::string_view bytes, const NodePtr& node, std::int64_t offset) {
  const auto staging = stagingForChange(node, false);
  const int fd = staging->fd();
  const ssize_t written =
      fd < 0 ? -1 : staging->io().pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  const int error = errno;
  TreeLock::Guard guard(tree_->lock());
  FileUpload& upload = FileUpload::at(*node);
  --upload.writesInFlight;
  if (written < 0) {
    guard.unlock();
    throwPosixError(error, "cannot write the staging file");
  }
  if (upload.staging() == staging) {
    node->stagedSize = std::max<std::uint64_t>(*node->stagedSize, static_cast<std::uint64_t>(offset + written));
  }
  scheduleQuietCheck(node, guard);
  return written;
}

void WriteBack::truncate(const NodePtr& node, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    throwPosixError(EINVAL, "size out of range");
  }
  const auto staging = stagingForChange(node, size == 0);
  const int fd = staging->fd();
  const int result = fd < 0 ? -1 : staging->io().ftruncate(fd, static_cast<off_t>(size));
  const int error = errno;
  TreeLock::Guard guard(tree_->lock());
  FileUpload& upload = FileUpload::at(*node);
  --upload.writesInFlight;
  if (result != 0) {
    guard.unlock();
    throwPosixError(error, "cannot resize the staging file");
  }
  if (upload.staging() == staging) node->stagedSize = size;
  scheduleQuietCheck(node, guard);
}

std::optional<std::string> WriteBack::readStaged(const NodePtr& node, std::int64_t offset, std::int64_t length) {
  std::shared_ptr<StagingFile> staging;
  {
    TreeLock::Guard guard(tree_->lock());
    staging = FileUpload::of(*node).staging();
  }
  if (!staging) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), '\0');
  const int fd = staging->fd();
  const ssize_t n = fd < 0 ? -1 : staging->io().pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (n < 0) throwPosixError(errno, "cannot read the staging file");
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

void WriteBack::flush(const NodePtr& node) {
  std::shared_ptr<StagingFile> staging;
  UploadRecordWriter::Ticket ticket;
  {
    TreeLock::Guard guard(tree_->lock());
    const FileUpload& current = FileUpload::of(*node);
    staging = current.staging();
    if (!staging || current.recordState().kind() != State::Kind::writing) return;
    FileUpload::at(*node).apply(FileUpload::Event::Kind::flushed);
    const auto record = this->record(node, guard);
    if (!record) return;
    ticket = records().queueSave(*record);
  }
  switch (settle(ticket)) {
    case Outcome::written:
      staging->recordWritten = true;
      return;
    case Outcome::failed:
      throwPosixError(EIO, "cannot save the upload record");
    case Outcome::pending:
    case Outcome::dropped:
      return;  // removed meanwhile: nothing left to keep
  }
}

void WriteBack::setOpen(const NodePtr& node, bool isOpen) {
  TreeLock::Guard guard(tree_->lock());
  FileUpload& upload = FileUpload::at(*node);
  if (isOpen) {
    upload.apply(FileUpload::Event::Kind::opened);
    return;
  }
  const auto staging = upload.staging();
  const bool completes = staging && upload.recordState().kind() == State::Kind::writing;
  upload.apply(FileUpload::Event::Kind::closed);
  if (node->removed) {
    // Written after it was unlinked: the content has nowhere to go.
    if (staging) finishStaging(node, 0, /*force=*/true, guard);
    return;
  }
  UploadRecordWriter::Ticket ticket;
  if (completes) {
    if (const auto record = this->record(node, guard)) ticket = records().queueSave(*record);
  }
  scheduleQuietCheck(node, guard);
  guard.unlock();
  if (settle(ticket) == Outcome::written) staging->recordWritten = true;
}

void WriteBack::sync() {
  std::vector<std::shared_ptr<StagingFile>> files;
  {
    TreeLock::Guard guard(tree_->lock());
    for (const auto& [id, node] : staged_) {
      if (const auto& staging = FileUpload::of(*node).staging()) files.push_back(staging);
    }
  }
  for (const auto& file : files) file->io().fsync(file->fd());
  std::vector<std::pair<std::shared_ptr<StagingFile>, UploadRecordWriter::Ticket>> saves;
  {
    TreeLock::Guard guard(tree_->lock());
    for (const auto& [id, node] : staged_) {
      FileUpload& upload = FileUpload::at(*node);
      if (upload.isOpen() || !upload.isStaged() || upload.recordState().kind() != State::Kind::writing) continue;
      upload.apply(FileUpload::Event::Kind::synced);
      if (const auto record = this->record(node, guard)) saves.emplace_back(upload.staging(), records().queueSave(*record));
    }
  }
  for (const auto& [staging, ticket] : saves) {
    if (settle(ticket) == Outcome::written) staging->recordWritten = true;
  }
  // Records are saved without fsync; one sync of their file system makes them all survive a crash of
  // the machine, as the caller asked (the result is ignored, as for the data files).
  const FileDescriptor folder(::open(UploadQueue::directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::syncfs(folder.get());
}

void WriteBack::syncNode(const NodePtr& node) {
  std::shared_ptr<StagingFile> staging;
  {
    TreeLock::Guard guard(tree_->lock());
    staging = FileUpload::of(*node).staging();
  }
  if (!staging) return;
  const int fd = staging->fd();
  if (fd < 0 || staging->io().fsync(fd) != 0) throwPosixError(errno, "cannot flush the staging file");
}

// --- Records

void WriteBack::saveAfter(const NodePtr& node, const FileUpload::Event& event) {
  TreeLock::Guard guard(tree_->lock());
  FileUpload& upload = FileUpload::at(*node);
  const auto staging = upload.staging();
  upload.apply(event);
  const auto record = this->record(node, guard);
  if (!record) return;
  const auto ticket = records().queueSave(*record);
  guard.unlock();
  if (settle(ticket) == Outcome::written) staging->recordWritten = true;
}

void WriteBack::saveRecord(const NodePtr& node) {
  TreeLock::Guard guard(tree_->lock());
  const auto staging = FileUpload::of(*node).staging();
  const auto record = this->record(node, guard);
  if (!record) return;
  const auto ticket = records().queueSave(*record);
  guard.unlock();
  if (settle(ticket) == Outcome::written) staging->recordWritten = true;
}

std::optional<PendingUpload> WriteBack::record(const NodePtr& node, const TreeLock::Held&) {
  // A removed node's content goes nowhere: recording it would have a later session upload a file the
  // user deleted.
  if (!FileUpload::of(*node).isStaged() || node->removed) return std::nullopt;
  FileUpload& upload = FileUpload::at(*node);
  const auto accountID = node->kind.accountID();
  if (!accountID) return std::nullopt;
  std::optional<Target> target;
  if (const CloudItem* item = node->kind.item()) {
    target = Target::replace(*item);
  } else if (node->kind.isNewFile()) {
    const auto parent = node->parent.lock();
    if (parent && !parent->removed && parent->kind.isItem()) {
      target = Target::newFile(*parent->kind.item(), upload.newFileID());
    } else if (parent && !parent->removed && parent->kind.isAccount()) {
      target = Target::newFile(std::nullopt, upload.newFileID());
    } else {
      // The folder is gone: keep where the file was going rather than send it to the account's root.
      const bool wasNew = upload.lastTarget && upload.lastTarget->kind() == Target::Kind::newFile;
      target = Target::newFile(wasNew ? upload.lastTarget->parent() : std::nullopt, upload.newFileID());
    }
  } else {
    return std::nullopt;
  }
  upload.lastTarget = target;
  PendingUpload record;
  record.id = upload.staging()->id();
  record.accountID = *accountID;
  record.name = node->name;
  record.target = std::move(*target);
  record.size = static_cast<std::int64_t>(node->stagedSize.value_or(0));
  record.state = upload.recordState();
  record.updatedAt = tree_->clock()->now();
  return record;
}

// --- Quiet checks and upload attempts

void WriteBack::scheduleQuietCheck(const NodePtr& node) {
  TreeLock::Guard guard(tree_->lock());
  scheduleQuietCheck(node, guard);
}

// Runs the same checks, at the same times, as a timer per request would: the ones a later write made
// pointless are dropped, and checks of one count that fall due together run once.
void WriteBack::scheduleQuietCheck(const NodePtr& node, const TreeLock::Held& held) {
  if (stopped()) return;
  const Date at = scheduler_->clock()->now().addingSeconds(kQuietPeriod);
  FileUpload& upload = FileUpload::at(*node);
  const bool added = !upload.quietChecks;
  if (added) upload.quietChecks = FileUpload::QuietChecks{};
  FileUpload::QuietChecks& checks = *upload.quietChecks;
  if (checks.writeCount != upload.writeCount()) {
    checks.writeCount = upload.writeCount();
    checks.due.clear();
  }
  if (checks.due.empty() || checks.due.back() < at) {
    checks.due.push_back(at);
  } else if (const auto place = std::lower_bound(checks.due.begin(), checks.due.end(), at);
             *place != at) {
    checks.due.insert(place, at);  // the clock was set back
  }
  if (added || at < checks.armedFor) armQuietTimer(node, at, held);
}

void WriteBack::armQuietTimer(const NodePtr& node, Date at, const TreeLock::Held&) {
  FileUpload::QuietChecks& checks = *FileUpload::at(*node).quietChecks;
  checks.armedFor = at;
  checks.token = ++nextQuietToken_;
  // The difference of two nearby dates is exact, so the timer falls due at `at` itself.
  scheduler_->schedule(at.secondsSince(scheduler_->clock()->now()),
                       [self = shared_from_this(), node, token = checks.token] { self->quietTimerFired(node, token); });
}

void WriteBack::scheduleRetry(const NodePtr& node, double afterSeconds, const TreeLock::Held&) {
  if (stopped()) return;
  scheduler_->schedule(afterSeconds, [self = shared_from_this(), node, count = FileUpload::of(*node).writeCount()] {
    self->checkAndUpload(node, count);
  });
}

void WriteBack::quietTimerFired(const NodePtr& node, std::uint64_t token) {
  std::optional<std::uint64_t> checkCount;
  {
    TreeLock::Guard guard(tree_->lock());
    FileUpload& upload = FileUpload::at(*node);
    if (!upload.quietChecks || upload.quietChecks->token != token) return;
    FileUpload::QuietChecks& checks = *upload.quietChecks;
    if (checks.writeCount != upload.writeCount()) checks.due.clear();
    const Date now = scheduler_->clock()->now();
    const auto pending = std::upper_bound(checks.due.begin(), checks.due.end(), now);
    if (pending != checks.due.begin()) checkCount = checks.writeCount;
    checks.due.erase(checks.due.begin(), pending);
    if (checks.due.empty() || stopped()) {
      upload.quietChecks.reset();
    } else {
      armQuietTimer(node, checks.due.front(), guard);
    }
  }
  if (checkCount) checkAndUpload(node, *checkCount);
}

void WriteBack::checkAndUpload(const NodePtr& node, std::uint64_t writeCount) {
  const auto quiet = [this, node, writeCount] {
    TreeLock::Guard guard(tree_->lock());
    const FileUpload& upload = FileUpload::of(*node);
    return upload.dirty() && !upload.isOpen() && upload.phase() != FileUpload::Phase::uploading &&
           upload.holds == 0 && !node->removed && upload.writeCount() == writeCount;
  };
  if (!quiet()) return;
  // Checked again when the attempt gets its turn: the node may have been opened or written meanwhile.
  submitAttempt([self = shared_from_this(), node, quiet] {
    if (quiet()) self->upload(node);
  });
}

void WriteBack::submitAttempt(std::function<void()> attempt) {
  auto hold = beginActivity();
  if (!hold) return;
  uploads_->submit([hold = std::move(hold), attempt = std::move(attempt)] { attempt(); });
}

std::optional<WriteBack::UploadSnapshot> WriteBack::beginUpload(const NodePtr& node, const TreeLock::Held& held) {
  FileUpload& upload = FileUpload::at(*node);
  if (!upload.dirty() || upload.phase() == FileUpload::Phase::uploading || upload.holds > 0 || node->removed ||
      !upload.isStaged()) {
    return std::nullopt;
  }
  // A write between its count and its bytes would otherwise be missed by an attempt that ends clean.
  if (upload.writesInFlight > 0) return std::nullopt;
  upload.apply(FileUpload::Event::Kind::attemptBegins);
  return snapshotOf(node, node->parent.lock(), held);
}

WriteBack::UploadSnapshot WriteBack::snapshotOf(const NodePtr& node, NodePtr parent, const TreeLock::Held&) {
  const FileUpload& upload = FileUpload::of(*node);
  return UploadSnapshot{.kind = node->kind,
                        .name = node->name,
                        .parent = std::move(parent),
                        .staging = upload.staging(),
                        .writeCount = upload.writeCount(),
                        .fromEarlierSession = upload.fromEarlierSession(),
                        .mayBeOnService = upload.mayBeOnService(),
                        .newFileID = upload.newFileID()};
}

void WriteBack::upload(const NodePtr& node) {
  std::optional<UploadSnapshot> snapshot;
  {
    TreeLock::Guard guard(tree_->lock());
    snapshot = beginUpload(node, guard);
  }
  if (!snapshot) return;
  const auto& staging = snapshot->staging;
  if (stopped()) return;
  if (!fileExists(UploadQueue::recordURL(staging->id())) && staging->recordWritten) {
    cancelAttempt(node, *snapshot);
    return;
  }
  // A record that was never written (the folder could not be made, the disk was full) is written now;
  // its absence is no cancel.
  saveAfter(node, FileUpload::Event::Kind::attemptRecorded);
  const auto start = std::chrono::steady_clock::now();

  std::shared_ptr<CloudProvider> provider;
  CloudItem uploaded;
  try {
    // An unlink of the file during the attempt stops it at its next request.
    const TaskScope scope(staging->stopToken());
    if (!snapshot->parent) throwPosixError(ENOENT, "the folder is gone");
    staging->io().fsync(staging->fd());
    const auto file = UploadQueue::dataURL(staging->id());
    if (const CloudItem* item = snapshot->kind.item()) {
      provider = tree_->provider(item->accountID);
      uploaded = replaceWhereItIs(*provider, *item, file);
    } else if (snapshot->kind.isNewFile()) {
      auto parent = tree_->knownRemoteParent(snapshot->parent);
      provider = parent.provider;
      // An attempt with an id fixed before it needs no look-up: the service refuses a second file.
      std::optional<CloudItem> there;
      if (snapshot->mayBeOnService && !snapshot->newFileID) {
        there = alreadyOnService(*provider, parent.folder, snapshot->name, file);
      }
      if (!there) {
        const auto id = snapshot->newFileID ? snapshot->newFileID : fixNewFileID(node, *snapshot, *provider);
        uploaded = uploadNewFile(*provider, parent.folder, file, snapshot->name, id);
      } else {
        uploaded = *there;
      }
    } else {
      throwPosixError(EINVAL, "not a file");
    }
  } catch (...) {
    const auto error = std::current_exception();
    if (!stopped() && !superseded(node, *snapshot, error)) failAttempt(node, *snapshot, error);
    return;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (snapshot->fromEarlierSession) {
    logger().info("uploaded " + snapshot->name + " from an earlier session");
  } else {
    logger().info("uploaded " + snapshot->name + " (" + std::to_string(uploaded.size.value_or(-1)) + " bytes) in " +
                  std::to_string(elapsed) + " ms");
  }
  reconcile(node, uploaded, *snapshot, provider);
}

std::optional<std::string> WriteBack::fixNewFileID(const NodePtr& node, const UploadSnapshot& snapshot,
                                                   CloudProvider& provider) {
  auto id = provider.newFileID();
  if (!id) return std::nullopt;
  UploadRecordWriter::Ticket ticket;
  {
    TreeLock::Guard guard(tree_->lock());
    FileUpload& upload = FileUpload::at(*node);
    if (upload.staging() == snapshot.staging) {
      upload.apply(FileUpload::Event::newFileIDFixed(*id));
      if (const auto record = this->record(node, guard)) ticket = records().queueSave(*record);
    }
  }
  // On disk before the request that may create the file goes out: a process that ends after it
  // leaves a record whose resume creates the file under this same id. A save that fails is ignored,
  // as every record write of an attempt is.
  settle(ticket);
  return id;
}

void WriteBack::cancelAttempt(const NodePtr& node, const UploadSnapshot& snapshot) {
  logger().info("upload of " + snapshot.name + " was cancelled");
  TreeLock::Guard guard(tree_->lock());
  finishStaging(node, 0, /*force=*/true, guard);
  endAttempt(node, guard);
  // The written bytes are gone: the kernel may still hold them, and their size.
  if (!node->removed) tree_->cacheInvalidator(guard).invalidateContent(node->id);
}

void WriteBack::reconcile(const NodePtr& node, const CloudItem& uploaded, const UploadSnapshot& snapshot,
                          const std::shared_ptr<CloudProvider>& provider) {
  // First and unconditionally: the node becomes the uploaded item, and a new file's record becomes a
  // replacement of it (or goes, when nothing is left to do), so neither a later write nor a later
  // session uploads a second copy.
  bool removed = false;
  std::string name;
  NodePtr parent;
  UploadRecordWriter::Ticket ticket;
  bool finishedAtOnce = false;
  // The size and date the kernel may hold from before the upload.
  std::uint64_t shownSize = 0;
  std::optional<std::int64_t> shownSeconds;
  {
    TreeLock::Guard guard(tree_->lock());
    shownSize = node->fileSize(guard);
    shownSeconds = wholeSeconds(node->kind.item());
    const CloudItem* current = node->kind.item();
    if (snapshot.kind.isItem() && node->kind != snapshot.kind && current && current->remoteID == uploaded.remoteID) {
      // Renamed or moved on the service during the upload: keep where it is now, take the new content's
      // facts.
      CloudItem merged = *current;
      merged.size = uploaded.size;
      merged.modifiedAt = uploaded.modifiedAt;
      merged.hashes = uploaded.hashes;
      merged.revision = uploaded.revision;
      node->kind = Node::Kind::item(std::move(merged));
    } else {
      node->kind = Node::Kind::item(uploaded);
    }
    node->createdAt = tree_->clock()->now();
    // A listing whose answer left the service before this landed would otherwise bring the old item
    // back, and with it the old content's size and cached chunks.
    tree_->noteEditedHere(*node, guard);
    removed = node->removed;
    name = node->name;
    parent = node->parent.lock();
    if (!removed) {
      tree_->setNode(node, uploaded.id(), guard);
      if (snapshot.kind.isNewFile() && FileUpload::of(*node).staging() == snapshot.staging) {
        if (FileUpload::of(*node).writeCount() == snapshot.writeCount && parent == snapshot.parent &&
            name == snapshot.name && uploaded.name == snapshot.name) {
          // Nothing changed during the upload and nothing is left to do on the service: the staging
          // ends here and its record goes. Until it is gone the record still says `uploading` this
          // file under this name into this folder, and a resume after a crash finds the upload there
          // instead of making a second copy.
          finishedAtOnce = finishStaging(node, snapshot.writeCount, /*force=*/false, guard);
        } else if (const auto record = this->record(node, guard)) {
          ticket = records().queueSave(*record);
        }
      }
    }
  }
  settle(ticket);

  if (removed) {
    try {
      provider->deleteItem(uploaded);
    } catch (...) {
      // The file is gone locally; a failed delete leaves it remotely, as the user may still see it.
    }
    if (stopped()) return;
    TreeLock::Guard guard(tree_->lock());
    finishStaging(node, 0, /*force=*/true, guard);
    endAttempt(node, guard);
    return;
  }

  // Only a new file can have been moved or renamed locally alone; an item's moves and renames went to
  // the service when they were made.
  if (snapshot.kind.isNewFile()) {
    CloudItem remote = uploaded;
    NodePtr lies = snapshot.parent;
    try {
      if (parent && parent != snapshot.parent) {
        const auto destination = tree_->remoteParent(parent);
        remote = provider->move(remote, destination.folder);
        lies = parent;
      }
      if (needsRename(name, snapshot.name, remote)) remote = provider->rename(remote, name);
      if (remote != uploaded) {
        TreeLock::Guard guard(tree_->lock());
        // Only when nobody changed the node's item meanwhile.
        if (node->kind == Node::Kind::item(uploaded)) node->kind = Node::Kind::item(remote);
      }
    } catch (...) {
      const auto error = std::current_exception();
      logger().error(name + " was uploaded as " + remote.name + " and couldn't be renamed or moved: " +
                     errorText(error));
      if (parent && lies) {
        try {
          TreeLock::Guard guard(tree_->lock());
          showAsUploaded(node, parent, lies, remote, guard);
        } catch (const std::exception& e) {
          logger().error(name + " couldn't be placed where it was uploaded: " + e.what());
        }
      }
    }
  }

  if (stopped()) return;  // the record (a replacement by now) stays for a later session
  TreeLock::Guard guard(tree_->lock());
  if (!node->removed && snapshot.kind.isNewFile() && node->name == name) {
    // A new file is shown from now on under the name the service gave it (cleaned), unless it was
    // renamed here meanwhile.
    const CloudItem* now = node->kind.item();
    const NodePtr folder = node->parent.lock();
    if (now && now->remoteID == uploaded.remoteID && folder) showAsUploaded(node, folder, folder, *now, guard);
  }
  const bool settled =
      node->removed || finishedAtOnce || finishStaging(node, snapshot.writeCount, /*force=*/false, guard);
  if (!node->removed &&
      (node->fileSize(guard) != shownSize || wholeSeconds(node->kind.item()) != shownSeconds)) {
    // The kernel may hold pages and attributes of the content before the upload.
    tree_->cacheInvalidator(guard).invalidateContent(node->id);
  }
  if (settled) {
    endAttempt(node, guard);
    return;
  }
  // Written during the upload: the newer content goes up as a replacement after a quiet period (and
  // is complete only once flushed).
  FileUpload::at(*node).apply(FileUpload::Event::Kind::writtenMeanwhile);
  const auto record = this->record(node, guard);
  const auto waitingTicket = record ? records().queueSave(*record) : nullptr;
  endAttempt(node, guard);
  scheduleQuietCheck(node, guard);
  guard.unlock();
  if (settle(waitingTicket) == Outcome::written) snapshot.staging->recordWritten = true;
}

void WriteBack::showAsUploaded(const NodePtr& node, const NodePtr& from, const NodePtr& to, const CloudItem& remote,
                               const TreeLock::Held& held) {
  const std::string known = node->name;
  const NodePtr knownParent = node->parent.lock();
  if (knownParent == to && known == displayName(remote) && node->kind == Node::Kind::item(remote)) return;
  tree_->move(node, from, to, remote.name, remote, held);
  // Not the answer to a request: the kernel still holds the name it asked for.
  if (knownParent && (knownParent != to || node->name != known)) {
    tree_->cacheInvalidator(held).invalidateEntry(knownParent->id, known);
  }
}

bool WriteBack::superseded(const NodePtr& node, const UploadSnapshot& snapshot, const std::exception_ptr& error) {
  bool written = false;
  {
    TreeLock::Guard guard(tree_->lock());
    const FileUpload& upload = FileUpload::of(*node);
    written = upload.writeCount() != snapshot.writeCount && upload.staging() == snapshot.staging;
  }
  const bool discarded = snapshot.staging->stopToken().stop_requested();
  if (!written && !discarded) return false;
  // A body read while the file changed size is refused by the services (a length that no longer
  // matches, a fragment of the wrong size); the changed content goes up in the next attempt instead.
  logger().info("upload of " + snapshot.name + " was superseded by a later change: " + errorText(error));
  if (written) saveAfter(node, FileUpload::Event::Kind::writtenMeanwhile);
  clearUploading(node, written ? NextCheck::quietCheck : NextCheck::none);
  return true;
}

void WriteBack::failAttempt(const NodePtr& node, const UploadSnapshot& snapshot, const std::exception_ptr& error) {
  logger().error("upload of " + snapshot.name + " failed: " + errorText(error));
  const auto& staging = snapshot.staging;
  const bool existed = staging->recordWritten;
  UploadRecordWriter::Ticket ticket;
  {
    TreeLock::Guard guard(tree_->lock());
    if (FileUpload::of(*node).staging() == staging) {
      FileUpload::at(*node).apply(FileUpload::Event::attemptFailed(failureMessage(error)));
      if (const auto record = this->record(node, guard)) {
        // A record deleted during the attempt is the host's cancel; it is not brought back.
        ticket = records().queueSave(*record, /*onlyIfPresent=*/existed);
      }
    }
  }
  const Outcome outcome = settle(ticket);
  if (ticket && outcome == Outcome::dropped && existed && !records().wasRemoved(staging->id())) {
    cancelAttempt(node, snapshot);
    return;
  }
  if (outcome == Outcome::written) staging->recordWritten = true;
  clearUploading(node, NextCheck::retry);
}

std::string WriteBack::failureMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::string(kFolderGone);
  } catch (...) {
  }
  return userMessage(error);
}

void WriteBack::clearUploading(const NodePtr& node, NextCheck next) {
  // One section: a check that fires at once must not find the flag still set and give up.
  TreeLock::Guard guard(tree_->lock());
  endAttempt(node, guard);
  if (next == NextCheck::quietCheck) scheduleQuietCheck(node, guard);
  if (next == NextCheck::retry) scheduleRetry(node, kRetryDelay, guard);
}

void WriteBack::endAttempt(const NodePtr& node, const TreeLock::Held&) {
  FileUpload::at(*node).apply(FileUpload::Event::Kind::attemptEnds);
  MutexLock lock(attemptsMutex_);
  ++attemptsEnded_;
  attemptEnded_.notify_all();
}

void WriteBack::retryFailed() {
  TreeLock::Guard guard(tree_->lock());
  ++retryGeneration_;
  for (const auto& [id, node] : staged_) {
    if (FileUpload::of(*node).phase() == FileUpload::Phase::failed) scheduleRetry(node, 0, guard);
  }
  for (const auto& [id, resumed] : resumed_) {
    if (resumed->retryArmed) scheduleResumed(resumed, 0, guard);
  }
}

// --- Namespace edits and the end of a staging

std::shared_ptr<void> WriteBack::holdUploads(const std::vector<NodePtr>& nodes) {
  std::vector<NodePtr> held;
  for (const auto& node : nodes) {
    if (node && std::find(held.begin(), held.end(), node) == held.end()) held.push_back(node);
  }
  for (;;) {
    std::uint64_t seen = 0;
    {
      MutexLock lock(attemptsMutex_);
      seen = attemptsEnded_;
    }
    {
      TreeLock::Guard guard(tree_->lock());
      // A stopped write-back leaves the flags of the attempts it cut short set: nothing to wait for.
      const bool busy = !stopped() && std::any_of(held.begin(), held.end(),
                                                  [](const NodePtr& n) {
                                                    return FileUpload::of(*n).phase() == FileUpload::Phase::uploading;
                                                  });
      if (!busy) {
        for (const auto& node : held) ++FileUpload::at(*node).holds;
        break;
      }
    }
    MutexLock lock(attemptsMutex_);
    ++editsWaiting_;
    lock.wait(attemptEnded_, [&]() QM_NO_THREAD_SAFETY_ANALYSIS { return attemptsEnded_ != seen; });
    --editsWaiting_;
  }
  return std::shared_ptr<void>(new int(0), [self = shared_from_this(), held = std::move(held)](void* p) {
    delete static_cast<int*>(p);
    self->releaseHolds(held);
  });
}

void WriteBack::releaseHolds(const std::vector<NodePtr>& nodes) {
  TreeLock::Guard guard(tree_->lock());
  for (const auto& node : nodes) {
    FileUpload& upload = FileUpload::at(*node);
    if (--upload.holds > 0) continue;
    // The checks that fell due during the edit gave up; the content still has to go.
    if (upload.dirty() && !node->removed && upload.isStaged()) scheduleQuietCheck(node, guard);
  }
}

std::size_t WriteBack::editsWaiting() const {
  MutexLock lock(attemptsMutex_);
  return editsWaiting_;
}

bool WriteBack::finishStaging(const NodePtr& node, std::uint64_t writeCount, bool force, const TreeLock::Held&) {
  FileUpload& upload = FileUpload::at(*node);
  if (!force && writeCount != upload.writeCount()) return false;
  staged_.erase(node->id);
  // The record and the data file go now; writes and reads still in flight finish on the descriptor.
  upload.apply(node->removed ? FileUpload::Event::Kind::removed : FileUpload::Event::Kind::finished);
  if (!upload.isStaged()) node->stagedSize.reset();
  return true;
}

// --- Resuming records of an earlier process
//
// Once per write-back: records of staging files that this process holds (claimed in UploadClaims, by
// this or another volume) are left alone; records never completed are deleted with their data, and so
// are records without data; every other record is uploaded again, in an attempt of its own that
// retries after 30, 60, 120, 240, 480 and then every 600 seconds, until it succeeds or its record is
// gone. Data files of no record, and temporary files of record saves cut short, are deleted. Two
// processes never sweep one folder at once.

void WriteBack::resumeUploads() {
  resumeLock_ = acquireResumeLock(UploadQueue::directory());
  if (!resumeLock_) {
    logger().info("another process resumes the recorded uploads");
    return;
  }
  std::set<Uuid> live;
  {
    TreeLock::Guard guard(tree_->lock());
    for (const auto& [id, node] : staged_) {
      if (const auto& staging = FileUpload::of(*node).staging()) live.insert(staging->id());
    }
  }
  // Deletes a left-over record and its data, unless a staging file or resumed upload of this process
  // claimed the id meanwhile.
  const auto discard = [](const Uuid& id) {
    if (!claims().claim(id)) return;
    records().wait(records().queueRemoval(id, [id] { claims().release(id); }));
    records().forget(id);
  };
  setAsideUnreadable(live);
  for (const auto& record : UploadQueue::all()) {
    if (live.contains(record.id) || claims().isClaimed(record.id)) continue;
    if (!record.isComplete() || !fileExists(UploadQueue::dataURL(record.id))) {
      discard(record.id);
      continue;
    }
    if (!claims().claim(record.id)) continue;
    logger().info("resuming upload of " + record.name + " from an earlier session");
    startResumed(record);
  }

  std::set<Uuid> known;
  for (const auto& record : UploadQueue::all()) known.insert(record.id);
  std::error_code ec;
  std::filesystem::directory_iterator entries(UploadQueue::directory(), ec);
  if (ec) return;
  for (const auto& entry : entries) {
    const auto& path = entry.path();
    std::string stem;
    if (path.extension().string() == ".data") {
      stem = path.stem().string();
    } else if (const auto name = path.filename().string(); name.starts_with(".") && name.ends_with(".tmp") &&
                                                            name.size() > 42 && name.substr(37, 6) == ".json.") {
      // What a save cut short by the end of a process leaves: ".<ID>.json.<random>.tmp".
      stem = name.substr(1, 36);
    } else {
      continue;
    }
    const auto id = Uuid::parse(stem);
    // Only the canonical upper-case name is ours; "abc….data" is another file on this file system.
    if (!id || id->uuidString() != stem || live.contains(*id)) continue;
    // Data whose record exists is never an orphan, even when that record cannot be read.
    if (path.extension().string() == ".data" && (known.contains(*id) || fileExists(UploadQueue::recordURL(*id)))) {
      continue;
    }
    if (!claims().claim(*id)) continue;
    ::unlink(path.c_str());
    claims().release(*id);
  }
}

void WriteBack::setAsideUnreadable(const std::set<Uuid>& live) {
  for (const auto& id : UploadQueue::undecodable()) {
    if (live.contains(id) || !claims().claim(id)) continue;
    const std::string name = id.uuidString();
    try {
      const auto moved = UploadQueue::setAside(id);
      std::string files;
      for (const auto& file : moved) files += (files.empty() ? "" : " and ") + file.filename().string();
      logger().error("upload record " + name + ".json can't be read; " + (files.empty() ? "nothing" : files) +
                     " moved to " + UploadQueue::unreadableDirectory().string());
    } catch (const std::exception& e) {
      logger().error("upload record " + name + ".json can't be read and couldn't be moved aside: " + e.what());
    }
    claims().release(id);
  }
}

void WriteBack::showLanded(const PendingUpload& record, const CloudItem& item) {
  NodePtr folder;
  {
    TreeLock::Guard guard(tree_->lock());
    if (record.target.kind() == Target::Kind::replace) {
      const NodePtr node = tree_->node(record.target.replaced().id(), guard);
      if (!node || node->stagedSize || node->removed) return;
      node->kind = Node::Kind::item(item);
      tree_->noteEditedHere(*node, guard);  // as for the node's own uploads (reconcile)
      tree_->cacheInvalidator(guard).invalidateContent(node->id);
      return;
    }
    const auto& parent = record.target.parent();
    folder = parent ? tree_->node(parent->id(), guard) : tree_->accountNode(record.accountID, guard);
    // A folder not listed yet shows the file when it is; one listed shows it now, not at its next listing.
    if (!folder || folder->removed || !folder->children || tree_->node(item.id(), guard)) return;
  }
  tree_->adopt(item, folder);
}

void WriteBack::startResumed(const PendingUpload& record) {
  auto resumed = std::make_shared<Resumed>();
  resumed->record = record;
  resumed->upload.apply(FileUpload::Event::resumed(resumed->record));
  if (record.target.kind() == Target::Kind::replace) {
    resumed->itemKey = record.target.replaced().id();
    claims().beginItem(*resumed->itemKey);
  }
  {
    TreeLock::Guard guard(tree_->lock());
    resumed_[record.id] = resumed;
    // Its folder is listed already: the file shows there, and its node uploads it.
    if (const NodePtr folder = resumedFolder(record, guard); folder && showResumed(resumed, folder, guard)) return;
  }
  submitAttempt([self = shared_from_this(), resumed] { self->attemptResumed(resumed); });
}

void WriteBack::scheduleResumed(const std::shared_ptr<Resumed>& resumed, double afterSeconds, const TreeLock::Held&) {
  if (stopped()) return;
  resumed->retryArmed = true;
  const std::uint64_t token = ++resumed->wakeToken;
  scheduler_->schedule(afterSeconds, [self = shared_from_this(), resumed, token] {
    {
      TreeLock::Guard guard(self->tree_->lock());
      if (!resumed->retryArmed || resumed->wakeToken != token) return;
      resumed->retryArmed = false;
    }
    self->submitAttempt([self, resumed] { self->attemptResumed(resumed); });
  });
}

bool WriteBack::isLive(const std::shared_ptr<Resumed>& resumed, const TreeLock::Held&) const {
  const auto it = resumed_.find(resumed->record.id);
  return it != resumed_.end() && it->second == resumed;
}

void WriteBack::endResumed(const std::shared_ptr<Resumed>& resumed, bool removeRecord) {
  const Uuid id = resumed->record.id;
  {
    TreeLock::Guard guard(tree_->lock());
    // Taken over by a node, which holds the claims now; or ended already.
    if (resumed->node || !isLive(resumed, guard)) return;
    resumed_.erase(id);
  }
  if (resumed->itemKey) claims().endItem(*resumed->itemKey);
  if (removeRecord) {
    records().wait(records().queueRemoval(id, [id] { claims().release(id); }));
    records().forget(id);  // its saves all come from this upload, which is over
  } else {
    claims().release(id);
  }
}

std::optional<CloudItem> WriteBack::alreadyOnService(CloudProvider& provider, const CloudItem& folder,
                                                     const std::string& name, const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file, ec));
  if (ec) return std::nullopt;
  for (const auto& child : provider.listAll(folder)) {
    if (child.isFolder || child.name != name || child.size != size) continue;
    FileDescriptor copy(::open(UploadQueue::directory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    FileDescriptor ours(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!copy.valid() || !ours.valid()) return std::nullopt;
    if (copyRange_(provider, child, 0, size, copy.get()) != size) continue;
    std::string a(1 << 16, '\0');
    std::string b(1 << 16, '\0');
    bool same = true;
    for (std::int64_t offset = 0; same && offset < size; offset += static_cast<std::int64_t>(a.size())) {
      const ssize_t n = ::pread(ours.get(), a.data(), a.size(), offset);
      const ssize_t m = ::pread(copy.get(), b.data(), b.size(), offset);
      same = n > 0 && n == m && std::memcmp(a.data(), b.data(), static_cast<std::size_t>(n)) == 0;
    }
    if (same) return child;
  }
  return std::nullopt;
}

void WriteBack::attemptResumed(const std::shared_ptr<Resumed>& resumed) {
  // The working copy of the record is read under the tree lock by a node taking the upload over, so
  // its state changes under it.
  PendingUpload& record = resumed->record;
  if (stopped() || !fileExists(UploadQueue::recordURL(record.id))) {
    endResumed(resumed, false);
    return;
  }
  std::shared_ptr<CloudProvider> provider;
  std::optional<CloudItem> landed;
  std::exception_ptr error;
  try {
    provider = tree_->provider(record.accountID);
    UploadRecordWriter::Ticket ticket;
    bool mayBeOnService = false;
    {
      TreeLock::Guard guard(tree_->lock());
      // Shown in its folder meanwhile (the node's write-back has the upload), or ended by a shutdown.
      if (resumed->node || !isLive(resumed, guard)) return;
      mayBeOnService = resumed->upload.mayBeOnService();
      resumed->upload.apply(FileUpload::Event::Kind::resumedAttemptBegins);
      record.state = resumed->upload.recordState();
      // Queued under the lock, so that no save of a node taking the upload over can come before it.
      ticket = records().queueSave(record, /*onlyIfPresent=*/true);
    }
    if (resumed->itemKey) claims().setItemAttempting(*resumed->itemKey, true);
    // A record deleted before the attempt is the host's cancel: nothing is sent.
    if (records().wait(ticket) != Outcome::dropped) landed = uploadResumed(*provider, resumed, mayBeOnService);
  } catch (...) {
    error = std::current_exception();
  }
  endResumedAttempt(resumed, provider, landed, error);
}

CloudItem WriteBack::uploadResumed(CloudProvider& provider, const std::shared_ptr<Resumed>& resumed,
                                    bool mayBeOnService) {
  PendingUpload& record = resumed->record;
  const auto file = UploadQueue::dataURL(record.id);
  if (record.target.kind() == Target::Kind::replace) return replaceWhereItIs(provider, record.target.replaced(), file);
  const auto parent = record.target.parent();
  const CloudItem folder = parent ? refreshedItem(*parent, provider) : provider.rootFolder();
  std::optional<std::string> id = record.target.remoteID();
  if (!id) {
    // An attempt of a version that fixed no id may have created the file just before its process
    // ended: the same bytes under the same name are not uploaded a second time.
    if (mayBeOnService) {
      if (auto there = alreadyOnService(provider, folder, record.name, file)) return *there;
    }
    id = provider.newFileID();
    if (id) {
      // On disk before it is used, as for a node's attempt. Under the lock, as a node taking the upload
      // over reads the record, and takes the id with it.
      UploadRecordWriter::Ticket ticket;
      {
        TreeLock::Guard guard(tree_->lock());
        resumed->upload.apply(FileUpload::Event::newFileIDFixed(*id));
        record.target = Target::newFile(parent, id);
        ticket = records().queueSave(record, /*onlyIfPresent=*/true);
        if (resumed->node && isLive(resumed, guard)) {
          FileUpload& upload = FileUpload::at(*resumed->node);
          if (!upload.newFileID()) upload.apply(FileUpload::Event::newFileIDFixed(*id));
        }
      }
      settle(ticket);
    }
  }
  return provider.uploadNewFile(file, record.name, folder, id, {});
}

void WriteBack::endResumedAttempt(const std::shared_ptr<Resumed>& resumed,
                                  const std::shared_ptr<CloudProvider>& provider,
                                  const std::optional<CloudItem>& landed, const std::exception_ptr& error) {
  PendingUpload& record = resumed->record;
  NodePtr node;
  std::optional<UploadSnapshot> snapshot;
  UploadRecordWriter::Ticket failedSave;
  {
    TreeLock::Guard guard(tree_->lock());
    if (resumed->upload.phase() == FileUpload::Phase::uploading) {
      resumed->upload.apply(FileUpload::Event::Kind::attemptEnds);
    }
    node = resumed->node;
    snapshot = resumed->snapshot;
    // Taken over before this attempt began (it failed to find its provider), or ended by a shutdown:
    // nothing of it to end here.
    if ((node && !snapshot) || (!node && !isLive(resumed, guard))) return;
    if (node) {
      resumed_.erase(record.id);
    } else if (landed || !error || stopped()) {
      // Nothing more of it to show: it landed, its record went, or the volume stops.
      resumed_.erase(record.id);
    } else {
      resumed->upload.apply(FileUpload::Event::attemptFailed(failureMessage(error)));
      record.state = resumed->upload.recordState();
      // A record deleted during the attempt is the host's cancel; it is not brought back.
      failedSave = records().queueSave(record, /*onlyIfPresent=*/true);
    }
  }
  if (node) {
    // The node's write-back goes on from here, with what this attempt did.
    if (resumed->itemKey) claims().endItem(*resumed->itemKey);
    if (stopped()) return;  // the record stays for a later session, as for the node's own attempts
    if (landed) {
      logger().info("uploaded " + record.name + " from an earlier session");
      reconcile(node, *landed, *snapshot, provider);
    } else if (!error) {
      cancelAttempt(node, *snapshot);
    } else if (!superseded(node, *snapshot, error)) {
      failAttempt(node, *snapshot, error);
    }
    return;
  }
  const auto release = [&](bool removeRecord) {
    if (resumed->itemKey) claims().endItem(*resumed->itemKey);
    const Uuid id = record.id;
    if (removeRecord) {
      records().wait(records().queueRemoval(id, [id] { claims().release(id); }));
      records().forget(id);  // its saves all come from this upload, which is over
    } else {
      claims().release(id);
    }
  };
  if (landed) {
    logger().info("uploaded " + record.name + " from an earlier session");
    showLanded(record, *landed);
    release(true);
    return;
  }
  if (!failedSave) {
    release(false);
    return;
  }
  logger().error("resumed upload of " + record.name + " failed: " + errorText(error));
  if (records().wait(failedSave) == Outcome::dropped) {
    endResumed(resumed, false);
    return;
  }
  if (resumed->itemKey) claims().setItemAttempting(*resumed->itemKey, false);
  TreeLock::Guard guard(tree_->lock());
  if (resumed->node) return;  // shown in its folder meanwhile: the node retries it
  const double delay = resumed->delay;
  resumed->delay = std::min(2 * delay, kLargestResumeDelay);
  scheduleResumed(resumed, delay, guard);
}

// --- Resumed records shown in their folders

void WriteBack::showResumedIn(const NodePtr& folder, const TreeLock::Held& held) {
  if (resumed_.empty()) return;
  std::vector<std::shared_ptr<Resumed>> all;
  all.reserve(resumed_.size());
  for (const auto& [id, resumed] : resumed_) all.push_back(resumed);
  for (const auto& resumed : all) showResumed(resumed, folder, held);
}

NodePtr WriteBack::resumedFolder(const PendingUpload& record, const TreeLock::Held& held) {
  if (record.target.kind() == Target::Kind::replace) {
    const NodePtr node = tree_->node(record.target.replaced().id(), held);
    return node ? node->parent.lock() : nullptr;
  }
  const auto& parent = record.target.parent();
  return parent ? tree_->node(parent->id(), held) : tree_->accountNode(record.accountID, held);
}

NodePtr WriteBack::resumedNode(const PendingUpload& record, const NodePtr& folder, const TreeLock::Held& held) {
  if (folder->removed || !folder->children) return nullptr;
  const std::vector<NodePtr>& listed = *folder->children;
  if (record.target.kind() == Target::Kind::replace) {
    // The file it replaces keeps its entry, and shows the staged content.
    const NodePtr node = tree_->node(record.target.replaced().id(), held);
    if (!node || node->removed || node->stagedSize || FileUpload::of(*node).phase() != FileUpload::Phase::clean ||
        !node->kind.isItem() || node->kind.item()->isFolder) {
      return nullptr;
    }
    if (node->parent.lock() != folder || std::find(listed.begin(), listed.end(), node) == listed.end()) return nullptr;
    return node;
  }
  const auto& parent = record.target.parent();
  const CloudItem* item = folder->kind.item();
  const bool here = parent ? item && item->id() == parent->id() : folder->kind == Node::Kind::account(record.accountID);
  if (!here) return nullptr;
  // The name comes from a file on disk: only one the volume could have made is shown.
  const std::string& name = record.name;
  const bool usable = !name.empty() && name != "." && name != ".." && name.size() <= FileNaming::kNameMax &&
                      name.find_first_of(std::string_view("/\0", 2)) == std::string::npos && isValidUtf8(name);
  // A name taken in the folder (perhaps by this very file, landed already) leaves the record to its
  // resumed upload, which never uploads the same bytes twice.
  if (!usable || tree_->currentChild(folder, NameKey(name), held)) return nullptr;
  return tree_->addNewFile(name, record.accountID, folder, held);
}

bool WriteBack::showResumed(const std::shared_ptr<Resumed>& resumed, const NodePtr& folder,
                            const TreeLock::Held& held) {
  const PendingUpload& record = resumed->record;
  if (resumed->node || !isLive(resumed, held) || stopped()) return false;
  const NodePtr node = resumedNode(record, folder, held);
  if (!node) return false;
  // The claim of the id passes to the staging, which removes the record and data when it is finished.
  auto staging = StagingFile::resume(record.id, io_);
  staging->recordWritten = true;
  FileUpload& upload = FileUpload::at(*node);
  upload.apply(FileUpload::Event::shownInFolder(std::move(staging), resumed->upload));
  upload.lastTarget = record.target;
  node->stagedSize = static_cast<std::uint64_t>(std::max<std::int64_t>(record.size, 0));
  staged_[node->id] = node;
  resumed->node = node;
  // The kernel may hold the replaced file's size and pages.
  if (record.target.kind() == Target::Kind::replace) tree_->cacheInvalidator(held).invalidateContent(node->id);
  if (upload.phase() == FileUpload::Phase::uploading) {
    // The attempt in flight is the node's: edits wait for it, and its end is the node's.
    resumed->snapshot = snapshotOf(node, folder, held);
    return true;
  }
  // Its timer, and an attempt not begun yet, find it taken over and do nothing.
  const bool failedHere = resumed->retryArmed;
  resumed->retryArmed = false;
  resumed_.erase(record.id);
  if (resumed->itemKey) claims().endItem(*resumed->itemKey);
  if (failedHere) {
    // Retried at the write-back's pace from now on.
    scheduleRetry(node, kRetryDelay, held);
  } else {
    // Not tried yet in this session: it goes at once.
    submitAttempt([self = shared_from_this(), node, count = upload.writeCount()] { self->checkAndUpload(node, count); });
  }
  return true;
}

// --- Stop

void WriteBack::shutdown() {
  {
    MutexLock lock(activityMutex_);
    stopped_ = true;
  }
  // Resumed uploads waiting for their next attempt end here (one attempt in flight ends when it
  // stops): a later volume of this process resumes their records.
  std::vector<std::shared_ptr<Resumed>> waiting;
  {
    TreeLock::Guard guard(tree_->lock());
    for (const auto& [id, resumed] : resumed_) {
      if (resumed->upload.phase() != FileUpload::Phase::uploading) waiting.push_back(resumed);
    }
    for (const auto& resumed : waiting) resumed->retryArmed = false;
  }
  for (const auto& resumed : waiting) endResumed(resumed, false);
  // Attempts stopped from here on keep their flag: edits waiting for them go on without.
  MutexLock lock(attemptsMutex_);
  ++attemptsEnded_;
  attemptEnded_.notify_all();
}

void WriteBack::waitIdle() {
  MutexLock lock(activityMutex_);
  lock.wait(activityChanged_, [this]() QM_NO_THREAD_SAFETY_ANALYSIS { return activity_ == 0; });
}

std::vector<NodePtr> WriteBack::stagedNodes(const TreeLock::Held&) const {
  std::vector<NodePtr> nodes;
  for (const auto& [id, node] : staged_) nodes.push_back(node);
  return nodes;
}

std::uint64_t WriteBack::retryGeneration(const TreeLock::Held&) const { return retryGeneration_; }

}  // namespace qm::fs
