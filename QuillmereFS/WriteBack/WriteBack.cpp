#include "QuillmereFS/WriteBack/WriteBack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "Platform/BoundedExecutor.h"
#include "Platform/ErrorText.h"
#include "Platform/FileIO.h"
#include "Platform/Task.h"
#include "QuillmereFS/Tree/LostReply.h"
#include "QuillmereFS/Tree/VolumeLog.h"
#include "QuillmereFS/WriteBack/FileUpload.h"
#include "QuillmereFS/WriteBack/UploadClaims.h"
#include "QuillmereFS/WriteBack/UploadPolicy.h"
#include "QuillmereFS/WriteBack/UploadRecordWriter.h"
#include "QuillmereKit/Content/ContentChangedError.h"
#include "QuillmereKit/Content/RangeReading.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/State/SharedEnvironment.h"
#include "QuillmereKit/State/UploadQueue.h"

// A node's write-back: staging, records, quiet checks, attempts and their ends. Resuming the records
// of an earlier process is in WriteBackResume.cpp; where the bytes go at the service, in
// UploadPolicy.cpp.

namespace qm::fs {
namespace {

using State = PendingUpload::State;
using Target = PendingUpload::Target;
using Outcome = UploadRecordWriter::Outcome;

constexpr std::string_view kFolderGone = "The folder it was going to no longer exists.";

UploadRecordWriter& records() { return UploadRecordWriter::shared(); }
UploadClaims& claims() { return UploadClaims::shared(); }


// Whether a new file's remote name must change to the node's name. A local rename shows as a name
// other than the one the upload was made with; otherwise only a name the service chose itself (and
// that the volume does not show as the node's name) is corrected. The shown name is cleaned and made
// unique, so it is never compared with the remote name alone.
bool needsRename(const std::string& current, const std::string& uploadedAs, const CloudItem& remote) {
  if (current == remote.name) return false;
  if (current != uploadedAs) return true;
  return remote.name != uploadedAs && displayName(remote) != current;
}

}  // namespace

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
  // The volume's shutdown has joined the upload threads already (endUploads). Without it, the last
  // hold may be dropped by an upload job, and the executor must not join its own thread: its end is
  // handed to the task pool, which the program ends before main returns.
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
  tree_->setClaimHook(
      [weak = weak_from_this()](const CloudItem& item, const NodePtr& folder, const TreeLock::Held& held) {
        auto self = weak.lock();
        return self ? self->claimant(item, folder, held) : VolumeTree::Claimant{};
      });
  if (options_.resumeAtStart) {
    // Dropped unrun, the promise breaks, which ends the wait for the sweep too.
    auto swept = std::make_shared<std::promise<void>>();
    swept_ = swept->get_future().share();
    tree_->executors().requests->submit([self = shared_from_this(), hold = beginActivity(), swept] {
      try {
        self->resumeUploads();
      } catch (const std::exception& e) {
        logger().error(std::string("resuming uploads failed: ") + e.what());
      }
      swept->set_value();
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
  const Outcome outcome = records().settle(ticket);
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
  // A record that called the content complete keeps saying so: the version the user closed must
  // survive a crash during a later write, which leaves the bytes as a local disk would.
  while (true) {
    ensureStaging(node, truncating);
    TreeLock::Guard guard(tree_->lock());
    FileUpload& upload = FileUpload::at(*node);
    auto staging = upload.staging();
    if (!staging) continue;
    upload.apply(FileUpload::Event::Kind::changed);
    ++upload.writesInFlight;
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
  switch (records().settle(ticket)) {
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
  if (records().settle(ticket) == Outcome::written) staging->recordWritten = true;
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
      if (const auto record = this->record(node, guard)) {
        saves.emplace_back(upload.staging(), records().queueSave(*record));
      }
    }
  }
  for (const auto& [staging, ticket] : saves) {
    if (records().settle(ticket) == Outcome::written) staging->recordWritten = true;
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

UploadRecordWriter::Outcome WriteBack::saveAfter(const NodePtr& node, const FileUpload::Event& event,
                                                 bool onlyIfPresent) {
  TreeLock::Guard guard(tree_->lock());
  FileUpload& upload = FileUpload::at(*node);
  const auto staging = upload.staging();
  upload.apply(event);
  noteClaim(node, guard);
  const auto record = this->record(node, guard);
  if (!record) return Outcome::pending;
  const auto ticket = records().queueSave(*record, onlyIfPresent);
  guard.unlock();
  const Outcome outcome = records().settle(ticket);
  if (outcome == Outcome::written) staging->recordWritten = true;
  return outcome;
}

void WriteBack::saveRecord(const NodePtr& node) {
  TreeLock::Guard guard(tree_->lock());
  const auto staging = FileUpload::of(*node).staging();
  const auto record = this->record(node, guard);
  if (!record) return;
  const auto ticket = records().queueSave(*record);
  guard.unlock();
  if (records().settle(ticket) == Outcome::written) staging->recordWritten = true;
}

std::optional<PendingUpload> WriteBack::record(const NodePtr& node, const TreeLock::Held& held) {
  return recordAt(node, node->parent.lock(), node->name, held);
}

bool WriteBack::saveRecordAt(const NodePtr& node, const NodePtr& folder, const std::string& name) {
  UploadRecordWriter::Ticket ticket;
  std::shared_ptr<StagingFile> staging;
  {
    TreeLock::Guard guard(tree_->lock());
    staging = FileUpload::of(*node).staging();
    const auto record = recordAt(node, folder, name, guard);
    if (!record) return true;
    ticket = records().queueSave(*record);
  }
  const Outcome outcome = records().settle(ticket);
  if (outcome == Outcome::written) staging->recordWritten = true;
  return outcome != Outcome::failed;
}

std::optional<PendingUpload> WriteBack::recordAt(const NodePtr& node, const NodePtr& parent, const std::string& name,
                                                 const TreeLock::Held&) {
  // A removed node's content goes nowhere: recording it would have a later session upload a file the
  // user deleted.
  if (!FileUpload::of(*node).isStaged() || node->removed) return std::nullopt;
  FileUpload& upload = FileUpload::at(*node);
  const auto accountID = node->kind.accountID();
  if (!accountID) return std::nullopt;
  std::optional<Target> target;
  // An older version's record that may have made the file keeps saying so until that is settled.
  const auto newFile = [&upload](std::optional<CloudItem> parent) {
    if (upload.mayBeOnService() && !upload.claim()) return Target::legacyNewFile(std::move(parent), upload.newFileID());
    return Target::newFile(std::move(parent), upload.newFileID(), upload.claim());
  };
  if (const CloudItem* item = node->kind.item()) {
    target = Target::replace(*item);
  } else if (node->kind.isNewFile()) {
    if (parent && !parent->removed && parent->kind.isItem()) {
      target = newFile(*parent->kind.item());
    } else if (parent && !parent->removed && parent->kind.isAccount()) {
      target = newFile(std::nullopt);
    } else {
      // The folder is gone: keep where the file was going rather than send it to the account's root.
      const bool wasNew = upload.lastTarget && upload.lastTarget->kind() == Target::Kind::newFile;
      target = newFile(wasNew ? upload.lastTarget->parent() : std::nullopt);
    }
  } else {
    return std::nullopt;
  }
  upload.lastTarget = target;
  PendingUpload record;
  record.id = upload.staging()->id();
  record.accountID = *accountID;
  record.name = name;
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
    return upload.dirty() && !upload.isOpen() && upload.phase() != FileUpload::Phase::uploading && upload.holds == 0 &&
           !node->removed && upload.writeCount() == writeCount;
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
                        .newFileID = upload.newFileID(),
                        .claim = upload.claim(),
                        .size = node->stagedSize.value_or(0)};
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
  // A record that was never written (the folder could not be made, the disk was full) is written now;
  // its absence is no cancel. A new file's record keeps what this attempt will claim, where known now.
  std::optional<NewFileClaim> expected;
  if (snapshot->kind.isNewFile()) {
    std::optional<Uuid> accountID;
    {
      TreeLock::Guard guard(tree_->lock());
      accountID = node->kind.accountID();
    }
    if (accountID) {
      expected = expectedClaim(*accountID, snapshot->name, snapshot->newFileID, snapshot->claim, staging->id(),
                               snapshot->size);
    }
  }
  if (saveAfter(node, FileUpload::Event::attemptWith(FileUpload::Event::Kind::attemptRecorded, expected),
                /*onlyIfPresent=*/staging->recordWritten) == Outcome::dropped &&
      staging->recordWritten) {
    // A record on disk that is gone: the host cancelled the upload, and it is not written again.
    cancelAttempt(node, *snapshot);
    return;
  }
  if (snapshot->kind.isNewFile() && snapshot->parent) {
    // The name is this file's only once a deletion waiting there is done: it would otherwise meet the
    // file being deleted there, or take this one for it.
    try {
      settleDeletionsAt(snapshot->parent, snapshot->name);
    } catch (...) {
      if (!stopped()) failAttempt(node, *snapshot, std::current_exception(), /*known=*/true);
      return;
    }
  }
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
      uploaded =
          uploadNewFile(*provider, parent.folder, file, snapshot->name, newFileAttempts(node, *snapshot), copyRange_);
    } else {
      throwPosixError(EINVAL, "not a file");
    }
  } catch (...) {
    const auto error = std::current_exception();
    if (stopped() || superseded(node, *snapshot, error)) return;
    if (provider && keepAsNewFile(node, *snapshot, *provider, error)) return;
    failAttempt(node, *snapshot, error);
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

std::optional<NewFileClaim> WriteBack::expectedClaim(const Uuid& accountID, const std::string& name,
                                                     const std::optional<std::string>& newFileID,
                                                     const std::optional<NewFileClaim>& claim, const Uuid& dataID,
                                                     std::uint64_t size) {
  if (claim && claim->name != name) return std::nullopt;
  if (newFileID) return NewFileClaim{.name = name, .remoteID = newFileID, .hashes = {}};
  if (size > kDigestedBeforehand) return std::nullopt;
  try {
    const auto digest = tree_->provider(accountID)->newFileAttemptHash(UploadQueue::dataURL(dataID));
    if (!digest) return std::nullopt;
    return NewFileClaim{.name = name, .remoteID = std::nullopt, .hashes = {*digest}};
  } catch (...) {
    return std::nullopt;  // the attempt meets the same failure, and reports it
  }
}

NewFileAttempts WriteBack::newFileAttempts(const NodePtr& node, const UploadSnapshot& snapshot) {
  NewFileAttempts attempts;
  attempts.remoteID = snapshot.newFileID;
  attempts.claim = snapshot.claim;
  // An attempt with an id fixed before it needs no look-up: the service refuses a second file.
  attempts.mayBeOnService = snapshot.mayBeOnService && !snapshot.newFileID;
  attempts.keepID = [this, node, staging = snapshot.staging, name = snapshot.name](const std::string& id) {
    UploadRecordWriter::Ticket ticket;
    {
      TreeLock::Guard guard(tree_->lock());
      FileUpload& upload = FileUpload::at(*node);
      if (upload.staging() == staging) {
        // Kept with the claim its request will make, so that request needs no save of its own.
        upload.apply(FileUpload::Event::newFileIDFixed(id, NewFileClaim{.name = name, .remoteID = id, .hashes = {}}));
        noteClaim(node, guard);
        if (const auto record = this->record(node, guard)) ticket = saveUnlessCancelled(*record, *staging);
      }
    }
    // On disk before the request that may create the file goes out: a process that ends after it
    // leaves a record whose resume creates the file under this same id. A save that fails is ignored,
    // as every record write of an attempt is.
    settleUnlessCancelled(ticket, *staging);
  };
  attempts.beforeCreate = [this, node, staging = snapshot.staging](const std::string& name,
                                                                   const std::optional<ContentHash>& digest) {
    noticeCreate(node, staging, name, digest);
  };
  return attempts;
}

void WriteBack::noticeCreate(const NodePtr& node, const std::shared_ptr<StagingFile>& staging, const std::string& name,
                             const std::optional<ContentHash>& digest) {
  UploadRecordWriter::Ticket ticket;
  {
    TreeLock::Guard guard(tree_->lock());
    FileUpload& upload = FileUpload::at(*node);
    if (upload.staging() != staging || upload.phase() != FileUpload::Phase::uploading) return;
    const auto before = upload.claim();
    upload.apply(FileUpload::Event::attemptWith(
        FileUpload::Event::Kind::createNoticed,
        NewFileClaim{.name = name,
                     .remoteID = upload.newFileID(),
                     .hashes = digest ? std::vector{*digest} : std::vector<ContentHash>{}}));
    noteClaim(node, guard);
    if (upload.claim() == before) return;
    if (const auto record = this->record(node, guard)) ticket = saveUnlessCancelled(*record, *staging);
  }
  // On disk before the request's last byte leaves; a save that fails is ignored, as every record write
  // of an attempt is.
  settleUnlessCancelled(ticket, *staging);
}

UploadRecordWriter::Ticket WriteBack::saveUnlessCancelled(const PendingUpload& record, const StagingFile& staging) {
  return records().queueSave(record, /*onlyIfPresent=*/staging.recordWritten);
}

void WriteBack::settleUnlessCancelled(const UploadRecordWriter::Ticket& ticket, const StagingFile& staging) {
  const Outcome outcome = records().settle(ticket);
  // A record on disk that went missing, not by this process: the host cancelled the upload. Nothing
  // writes it again, and the request that would create the file does not go out.
  if (ticket && outcome == Outcome::dropped && staging.recordWritten && !records().wasRemoved(staging.id())) {
    throw CancellationError();
  }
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
    // Where the file is, is known now: nothing of an earlier attempt is left to look for.
    FileUpload::at(*node).apply(FileUpload::Event::Kind::claimSettled);
    noteClaim(node, guard);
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
  records().settle(ticket);

  if (removed) {
    try {
      LostReply::deleteItem(*provider, uploaded);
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
        settleDeletionsAt(parent, remote.name);
        const auto destination = tree_->remoteParent(parent);
        remote = LostReply::move(*provider, remote, destination.folder);
        lies = parent;
      }
      if (needsRename(name, snapshot.name, remote)) {
        if (lies) settleDeletionsAt(lies, name);
        remote = LostReply::rename(*provider, remote, name);
      }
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
  if (records().settle(waitingTicket) == Outcome::written) snapshot.staging->recordWritten = true;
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

void WriteBack::failAttempt(const NodePtr& node, const UploadSnapshot& snapshot, const std::exception_ptr& error,
                            std::optional<bool> known) {
  logger().error("upload of " + snapshot.name + " failed: " + errorText(error));
  const auto& staging = snapshot.staging;
  const bool existed = staging->recordWritten;
  UploadRecordWriter::Ticket ticket;
  {
    TreeLock::Guard guard(tree_->lock());
    if (FileUpload::of(*node).staging() == staging) {
      FileUpload::at(*node).apply(
          FileUpload::Event::attemptFailed(failureMessage(error), known.value_or(isRefusal(error))));
      noteClaim(node, guard);
      if (const auto record = this->record(node, guard)) {
        // A record deleted during the attempt is the host's cancel; it is not brought back.
        ticket = records().queueSave(*record, /*onlyIfPresent=*/existed);
      }
    }
  }
  const Outcome outcome = records().settle(ticket);
  if (ticket && outcome == Outcome::dropped && existed && !records().wasRemoved(staging->id())) {
    cancelAttempt(node, snapshot);
    return;
  }
  if (outcome == Outcome::written) staging->recordWritten = true;
  clearUploading(node, NextCheck::retry);
}

bool WriteBack::keepAsNewFile(const NodePtr& node, const UploadSnapshot& snapshot, CloudProvider& provider,
                              const std::exception_ptr& error) {
  const CloudItem* item = snapshot.kind.item();
  const auto cloud = asCloudError(error);
  if (!item || !cloud || cloud->kind() != CloudError::Case::notFound) return false;
  try {
    if (provider.currentItem(*item)) return false;
  } catch (...) {
    return false;  // not known to be gone: a failure as any other
  }
  UploadRecordWriter::Ticket ticket;
  {
    TreeLock::Guard guard(tree_->lock());
    FileUpload& upload = FileUpload::at(*node);
    if (upload.staging() != snapshot.staging || node->removed || node->kind != snapshot.kind) return false;
    if (upload.deleteUnsettled()) {
      logger().info(node->name + " is gone from the service: the delete sent of it, whose reply was lost, landed");
      if (const NodePtr parent = node->parent.lock()) {
        tree_->remove(node, parent, guard);
        tree_->cacheInvalidator(guard).invalidateEntry(parent->id, node->name);
      }
      finishStaging(node, 0, /*force=*/true, guard);
      endAttempt(node, guard);
      return true;
    }
    logger().info(node->name + " is gone from the service; what was written here goes up as a new file at its place");
    tree_->forgetItem(node, guard);
    node->kind = Node::Kind::newFile(item->accountID);
    upload.apply(FileUpload::Event::Kind::itemGone);
    noteClaim(node, guard);
    if (const auto record = this->record(node, guard)) ticket = saveUnlessCancelled(*record, *snapshot.staging);
  }
  try {
    settleUnlessCancelled(ticket, *snapshot.staging);
  } catch (const CancellationError&) {
    cancelAttempt(node, snapshot);
    return true;
  }
  clearUploading(node, NextCheck::quietCheck);
  return true;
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
  noteAttemptEnded();
}

void WriteBack::noteAttemptEnded() {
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
  retryResumed(guard);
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
      const bool busy = !stopped() && std::any_of(held.begin(), held.end(), [](const NodePtr& n) {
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
  claimed_.erase(node);
  // The record and the data file go now; writes and reads still in flight finish on the descriptor.
  upload.apply(node->removed ? FileUpload::Event::Kind::removed : FileUpload::Event::Kind::finished);
  if (!upload.isStaged()) node->stagedSize.reset();
  return true;
}

UploadRecordWriter::Ticket WriteBack::discardStaging(const NodePtr& node, const TreeLock::Held& held) {
  const FileUpload& upload = FileUpload::of(*node);
  if (upload.claim() && upload.isStaged() && node->kind.isNewFile()) return handToDeletion(node, held);
  finishStaging(node, 0, /*force=*/true, held);
  // A new file's record left `uploading` a moment ago would have a later process upload it again.
  auto removal = FileUpload::of(*node).endedStagingsRemoval();
  return removal && removal->outcome == UploadRecordWriter::Outcome::pending ? removal : nullptr;
}

void WriteBack::awaitRemoval(const UploadRecordWriter::Ticket& removal) { records().settle(removal); }

void WriteBack::noteDeleteUnsettled(const NodePtr& node, const TreeLock::Held&) {
  FileUpload& upload = FileUpload::at(*node);
  if (upload.isStaged() && upload.phase() != FileUpload::Phase::discarded) {
    upload.apply(FileUpload::Event::Kind::deleteUnsettled);
  }
}

// --- Claims of attempts whose end is unknown

void WriteBack::noteClaim(const NodePtr& node, const TreeLock::Held&) {
  const FileUpload& upload = FileUpload::of(*node);
  if (upload.claim() && upload.isStaged() && !node->removed) {
    claimed_.insert(node);
  } else {
    claimed_.erase(node);
  }
}

void WriteBack::takeOver(const NodePtr& node, const CloudItem& item, const TreeLock::Held& held) {
  node->kind = Node::Kind::item(item);
  tree_->setNode(node, item.id(), held);
  FileUpload& upload = FileUpload::at(*node);
  upload.apply(FileUpload::Event::Kind::claimSettled);
  noteClaim(node, held);
  const auto& sent = upload.sentDigest();
  if (sent && holdsDigest(item, *sent) && upload.phase() != FileUpload::Phase::uploading && !upload.isOpen() &&
      upload.writesInFlight == 0) {
    // Nothing is left to upload: the service holds these very bytes.
    finishStaging(node, upload.writeCount(), /*force=*/false, held);
    return;
  }
  // The record replaces that file from now on.
  if (const auto record = this->record(node, held)) records().queueSave(*record);
}

VolumeTree::Claimant WriteBack::claimant(const CloudItem& item, const NodePtr& folder, const TreeLock::Held& held) {
  if (beingDeleted(item, folder, held)) return {.node = nullptr, .hidden = true};
  const auto found = std::find_if(claimed_.begin(), claimed_.end(), [&](const NodePtr& node) {
    const FileUpload& upload = FileUpload::of(*node);
    return upload.claim() && !node->removed && node->kind.isNewFile() && node->parent.lock() == folder &&
           node->kind.accountID() == item.accountID && upload.claim()->names(item);
  });
  if (found == claimed_.end()) return {};
  const NodePtr node = *found;
  logger().info(node->name + " is listed at the service as " + item.name + ", which an upload of unknown end made");
  takeOver(node, item, held);
  return {.node = node, .hidden = false};
}

void WriteBack::settleClaim(const NodePtr& node) {
  std::optional<NewFileClaim> claim;
  std::shared_ptr<StagingFile> staging;
  NodePtr folder;
  {
    TreeLock::Guard guard(tree_->lock());
    const FileUpload& upload = FileUpload::of(*node);
    if (!upload.claim() || !node->kind.isNewFile()) return;
    claim = upload.claim();
    staging = upload.staging();
    folder = node->parent.lock();
  }
  if (!folder) return;
  const auto parent = tree_->remoteParent(folder);
  const std::optional<CloudItem> made = parent.provider->claimedFile(parent.folder, *claim);
  UploadRecordWriter::Ticket ticket;
  {
    TreeLock::Guard guard(tree_->lock());
    FileUpload& upload = FileUpload::at(*node);
    // Changed meanwhile (an attempt ran, the file went): that settled it.
    if (upload.staging() != staging || upload.claim() != claim || !node->kind.isNewFile()) return;
    if (made) {
      logger().info(node->name + " was made at the service by an upload of unknown end; it moves with the file");
      takeOver(node, *made, guard);
      return;
    }
    upload.apply(FileUpload::Event::Kind::claimSettled);
    noteClaim(node, guard);
    if (const auto record = this->record(node, guard)) ticket = records().queueSave(*record);
  }
  records().settle(ticket);
}

// --- Stop

void WriteBack::shutdown() {
  {
    MutexLock lock(activityMutex_);
    stopped_ = true;
  }
  endWaitingResumed();
  // Attempts stopped from here on keep their flag: edits waiting for them go on without.
  MutexLock lock(attemptsMutex_);
  ++attemptsEnded_;
  attemptEnded_.notify_all();
}

void WriteBack::waitIdle() {
  MutexLock lock(activityMutex_);
  lock.wait(activityChanged_, [this]() QM_NO_THREAD_SAFETY_ANALYSIS { return activity_ == 0; });
}

void WriteBack::endUploads() {
  if (auto* bounded = dynamic_cast<BoundedExecutor*>(uploads_.get())) bounded->shutdown();
}

std::vector<NodePtr> WriteBack::stagedNodes(const TreeLock::Held&) const {
  std::vector<NodePtr> nodes;
  for (const auto& [id, node] : staged_) nodes.push_back(node);
  return nodes;
}

std::uint64_t WriteBack::retryGeneration(const TreeLock::Held&) const { return retryGeneration_; }

}  // namespace qm::fs
