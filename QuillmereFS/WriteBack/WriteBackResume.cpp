#include "QuillmereFS/WriteBack/WriteBack.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include "Platform/ErrorText.h"
#include "Platform/FileIO.h"
#include "Platform/Task.h"
#include "Platform/TextCase.h"
#include "QuillmereFS/Tree/LostReply.h"
#include "QuillmereFS/Tree/VolumeLog.h"
#include "QuillmereFS/WriteBack/FileUpload.h"
#include "QuillmereFS/WriteBack/UploadClaims.h"
#include "QuillmereFS/WriteBack/UploadPolicy.h"
#include "QuillmereFS/WriteBack/UploadRecordWriter.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/Model/FileNaming.h"
#include "QuillmereKit/State/UploadQueue.h"

// Resuming the records of an earlier process: the start-up sweep, their attempts without a node, and
// the node that takes one over once its folder is listed. Their state is a FileUpload, moved through
// the same table as a node's.

namespace qm::fs {
namespace {

using Target = PendingUpload::Target;
using Outcome = UploadRecordWriter::Outcome;
using State = PendingUpload::State;

UploadRecordWriter& records() { return UploadRecordWriter::shared(); }
UploadClaims& claims() { return UploadClaims::shared(); }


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

}  // namespace

// One record of an earlier process being uploaded again; guarded by the tree lock. Its state is a
// FileUpload without staging, moved through the same table as a node's.
struct WriteBack::Resumed {
  PendingUpload record;  // its state is the upload's record state
  FileUpload upload;
  double delay = kFirstResumeDelay;
  bool retryArmed = false;      // a retry timer is set: the failed upload waits for it
  // Done with (landed, cancelled or stopped) and no longer shown or tried, but kept in the table until
  // its record is gone, so that the unmount waits for that too.
  bool ending = false;
  std::uint64_t wakeToken = 0;  // only the timer holding the latest token starts the next attempt
  // A deletion handed over by a node whose record is still being saved: its first attempt does not
  // take the record's absence for a cancel (its own save, queued behind, finds the record).
  bool firstAttemptSaves = false;
  // The node whose attempt was in flight when it was deleted: what that request made, or makes yet,
  // is looked for only once it ended.
  NodePtr after;
  std::optional<std::string> itemKey;
  // The node that shows the file in its folder and took the upload over; with the snapshot that the
  // attempt in flight then ends as, when one was.
  NodePtr node;
  std::optional<UploadSnapshot> snapshot;
  // Why its last attempt failed: a step waiting for this deletion fails with it.
  std::exception_ptr lastError;
};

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
  std::vector<PendingUpload> toResume;
  for (auto& record : UploadQueue::all()) {
    if (live.contains(record.id) || claims().isClaimed(record.id)) continue;
    if (!record.isComplete() || (record.needsData() && !pathExists(UploadQueue::dataURL(record.id)))) {
      discard(record.id);
      continue;
    }
    if (!claims().claim(record.id)) continue;
    toResume.push_back(std::move(record));
  }
  // Deletions first: a new file at the same name waits for the deletion there, which it must find
  // registered when its own attempt begins.
  std::stable_partition(toResume.begin(), toResume.end(),
                        [](const PendingUpload& record) { return record.target.kind() == Target::Kind::deletion; });
  for (const auto& record : toResume) {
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
    if (path.extension().string() == ".data" && (known.contains(*id) || pathExists(UploadQueue::recordURL(*id)))) {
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
  return it != resumed_.end() && it->second == resumed && !resumed->ending;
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

void WriteBack::attemptResumed(const std::shared_ptr<Resumed>& resumed) {
  // The working copy of the record is read under the tree lock by a node taking the upload over, so
  // its state changes under it.
  PendingUpload& record = resumed->record;
  bool recordSaving = false;
  NodePtr after;
  {
    TreeLock::Guard guard(tree_->lock());
    recordSaving = std::exchange(resumed->firstAttemptSaves, false);
    after = std::exchange(resumed->after, nullptr);
  }
  if (after) holdUploads({after});
  if (stopped() || (!recordSaving && !pathExists(UploadQueue::recordURL(record.id)))) {
    endResumed(resumed, false);
    return;
  }
  std::shared_ptr<CloudProvider> provider;
  std::optional<CloudItem> landed;
  std::exception_ptr error;
  try {
    provider = tree_->provider(record.accountID);
    if (record.target.kind() == Target::Kind::newFile) {
      // As for a node's new file: after a deletion waiting at its name.
      const auto& parent = record.target.parent();
      settleDeletionsAt(record.accountID, parent ? std::optional(parent->remoteID) : std::nullopt, record.name);
    }
    UploadRecordWriter::Ticket ticket;
    bool mayBeOnService = false;
    std::optional<NewFileClaim> claim;  // as this attempt found it
    // Shown in its folder meanwhile (the node's write-back has the upload), ended by a shutdown, or
    // already being tried (the unmount tries every resumed upload once).
    const auto gone = [&](const TreeLock::Held& held) {
      return resumed->node || !isLive(resumed, held) || resumed->upload.phase() == FileUpload::Phase::uploading;
    };
    std::optional<NewFileClaim> expected;
    {
      TreeLock::Guard guard(tree_->lock());
      if (gone(guard)) return;
      claim = resumed->upload.claim();
    }
    // A new file's record keeps what this attempt will claim, where known now.
    if (record.target.kind() == Target::Kind::newFile) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(UploadQueue::dataURL(record.id), ec);
      expected = expectedClaim(record.accountID, record.name, record.target.remoteID(), claim, record.id,
                               ec ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(size));
    }
    {
      TreeLock::Guard guard(tree_->lock());
      if (gone(guard)) return;
      mayBeOnService = resumed->upload.mayBeOnService();
      claim = resumed->upload.claim();
      resumed->upload.apply(FileUpload::Event::attemptWith(FileUpload::Event::Kind::resumedAttemptBegins, expected));
      record.state = resumed->upload.recordState();
      keepClaim(record, resumed->upload);
      // Queued under the lock, so that no save of a node taking the upload over can come before it.
      ticket = records().queueSave(record, /*onlyIfPresent=*/true);
    }
    if (resumed->itemKey) claims().setItemAttempting(*resumed->itemKey, true);
    // A record deleted before the attempt is the host's cancel: nothing is sent.
    if (records().wait(ticket) != Outcome::dropped) {
      if (record.target.kind() == Target::Kind::deletion) {
        deleteClaimed(*provider, record);
        landed = CloudItem{};  // done with: nothing of it is shown
      } else {
        landed = uploadResumed(*provider, resumed, mayBeOnService, claim);
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  endResumedAttempt(resumed, provider, landed, error);
}

CloudItem WriteBack::uploadResumed(CloudProvider& provider, const std::shared_ptr<Resumed>& resumed,
                                   bool mayBeOnService, const std::optional<NewFileClaim>& claim) {
  PendingUpload& record = resumed->record;
  const auto file = UploadQueue::dataURL(record.id);
  if (record.target.kind() == Target::Kind::replace) {
    try {
      return replaceWhereItIs(provider, record.target.replaced(), file);
    } catch (const CloudError& error) {
      if (error.kind() != CloudError::Case::notFound || !keepAsNewFile(provider, resumed)) throw;
    }
  }
  const auto parent = record.target.parent();
  NewFileAttempts attempts{.remoteID = record.target.remoteID(),
                           .claim = claim,
                           // An attempt of a version that kept no claims may have created the file just
                           // before its process ended: the same bytes under the same name are this file.
                           .mayBeOnService = mayBeOnService};
  // Each saved under the lock, as a node taking the upload over reads the record, and takes the id and
  // claim with it; on disk before the request that may create the file goes out.
  attempts.keepID = [&](const std::string& id) {
    noticeResumed(resumed, FileUpload::Event::newFileIDFixed(
                               id, NewFileClaim{.name = record.name, .remoteID = id, .hashes = {}}));
  };
  attempts.beforeCreate = [&](const std::string& name, const std::optional<ContentHash>& digest) {
    noticeResumed(resumed, FileUpload::Event::attemptWith(
                               FileUpload::Event::Kind::createNoticed,
                               NewFileClaim{.name = name,
                                            .remoteID = record.target.remoteID(),
                                            .hashes = digest ? std::vector{*digest} : std::vector<ContentHash>{}}));
  };
  return uploadNewFile(provider, parent ? *parent : provider.rootFolder(), file, record.name, std::move(attempts),
                       copyRange_);
}

bool WriteBack::keepAsNewFile(CloudProvider& provider, const std::shared_ptr<Resumed>& resumed) {
  const CloudItem gone = resumed->record.target.replaced();
  if (provider.currentItem(gone)) return false;
  // Its folder as the service holds it now; a file at the top has none to name (a service that names
  // parents by path gives the top folder an empty path).
  std::optional<CloudItem> folder;
  if (!gone.parentIDs.empty() && !gone.parentIDs.front().empty()) {
    folder = provider.fetchItem(gone.parentIDs.front());
    if (folder->remoteID == provider.rootFolder().remoteID) folder.reset();
  }
  UploadRecordWriter::Ticket ticket;
  {
    TreeLock::Guard guard(tree_->lock());
    // A node that took the upload over decides for itself.
    if (resumed->node || !isLive(resumed, guard)) return false;
    resumed->record.target = Target::newFile(std::move(folder), std::nullopt, std::nullopt);
    ticket = records().queueSave(resumed->record, /*onlyIfPresent=*/true);
  }
  // The record went missing: the host cancelled the upload.
  if (records().wait(ticket) == Outcome::dropped) throw CancellationError();
  logger().info(resumed->record.name + " is gone from the service; what was written goes up as a new file at its place");
  return true;
}

void WriteBack::noticeResumed(const std::shared_ptr<Resumed>& resumed, const FileUpload::Event& event) {
  PendingUpload& record = resumed->record;
  UploadRecordWriter::Ticket ticket;
  NodePtr node;
  std::shared_ptr<StagingFile> staging;
  {
    TreeLock::Guard guard(tree_->lock());
    if (resumed->node && isLive(resumed, guard)) {
      // Taken over by a node meanwhile: the attempt is the node's, and so is what it notices.
      node = resumed->node;
      staging = FileUpload::of(*node).staging();
    } else {
      const auto before = resumed->upload.claim();
      const auto id = resumed->upload.newFileID();
      resumed->upload.apply(event);
      if (resumed->upload.claim() == before && resumed->upload.newFileID() == id) return;
      keepClaim(record, resumed->upload);
      ticket = records().queueSave(record, /*onlyIfPresent=*/true);
    }
  }
  if (!node) {
    // The record went missing: the host cancelled the upload, and the request is not sent.
    if (records().settle(ticket) == Outcome::dropped) throw CancellationError();
    return;
  }
  if (event.kind == FileUpload::Event::Kind::newFileIDFixed) {
    UploadRecordWriter::Ticket saved;
    {
      TreeLock::Guard guard(tree_->lock());
      FileUpload& upload = FileUpload::at(*node);
      if (upload.staging() != staging || upload.phase() != FileUpload::Phase::uploading) return;
      if (!upload.newFileID()) upload.apply(event);
      noteClaim(node, guard);
      if (const auto built = this->record(node, guard)) saved = saveUnlessCancelled(*built, *staging);
    }
    settleUnlessCancelled(saved, *staging);
    return;
  }
  const auto& sent = *event.sent;
  noticeCreate(node, staging, sent.name, sent.hashes.empty() ? std::nullopt : std::optional(sent.hashes.front()));
}

void WriteBack::keepClaim(PendingUpload& record, const FileUpload& upload) {
  if (record.target.kind() != Target::Kind::newFile) return;
  record.target = upload.mayBeOnService() && !upload.claim()
                      ? Target::legacyNewFile(record.target.parent(), upload.newFileID())
                      : Target::newFile(record.target.parent(), upload.newFileID(), upload.claim());
}

void WriteBack::deleteClaimed(CloudProvider& provider, const PendingUpload& record) {
  const NewFileClaim& claim = *record.target.claim();
  std::optional<CloudItem> made;
  try {
    const CloudItem folder =
        record.target.parent() ? refreshedItem(*record.target.parent(), provider) : provider.rootFolder();
    made = provider.claimedFile(folder, claim);
  } catch (const CloudError& error) {
    // The folder is gone, and whatever an upload made in it went with it: a permanent answer, never a
    // failure to try again.
    if (error.kind() != CloudError::Case::notFound) throw;
    logger().info("deleted " + record.name + ": its folder is gone from the service");
    return;
  }
  if (!made) {
    logger().info("deleted " + record.name + ": no upload of it had made it at the service");
    return;
  }
  try {
    LostReply::deleteIfUnchanged(provider, *made);
    logger().info("deleted " + record.name + " at the service, where an upload of unknown end had made it");
  } catch (const CloudError& error) {
    // Gone already, or changed by another device since it was looked at: no longer this file's.
    if (error.kind() != CloudError::Case::notFound && error.kind() != CloudError::Case::conflict) throw;
    logger().info(record.name + " changed at the service before its deletion; it is left there");
  }
}

void WriteBack::endResumedAttempt(const std::shared_ptr<Resumed>& resumed,
                                  const std::shared_ptr<CloudProvider>& provider,
                                  const std::optional<CloudItem>& landed, const std::exception_ptr& error) {
  PendingUpload& record = resumed->record;
  NodePtr node;
  std::optional<UploadSnapshot> snapshot;
  UploadRecordWriter::Ticket failedSave;
  // Steps waiting for this deletion (settleDeletionsAt) look again once it is decided.
  const struct WakeWaiters {
    WriteBack& writeBack;
    ~WakeWaiters() { writeBack.noteAttemptEnded(); }
  } wake{*this};
  {
    TreeLock::Guard guard(tree_->lock());
    // An attempt that could not begin (no provider, a deletion at its name still waiting) sent nothing.
    const bool attempted = resumed->upload.phase() == FileUpload::Phase::uploading;
    const auto endAttempt = [&] {
      if (attempted) resumed->upload.apply(FileUpload::Event::Kind::attemptEnds);
    };
    node = resumed->node;
    snapshot = resumed->snapshot;
    // Taken over before this attempt began (it failed to find its provider), or ended by a shutdown:
    // nothing of it to end here.
    if ((node && !snapshot) || (!node && !isLive(resumed, guard))) {
      endAttempt();
      return;
    }
    if (node) {
      endAttempt();
      resumed_.erase(record.id);
    } else if (landed || !error || stopped()) {
      // Nothing more of it to show: it landed, its record went, or the volume stops.
      endAttempt();
      resumed->ending = true;
      if (landed && record.target.kind() == Target::Kind::deletion) {
        // Gone at the service now: a listing asked before must not show it again.
        if (const NodePtr folder = resumedFolder(record, guard)) {
          tree_->noteStepAtName(*folder, record.target.claim()->name, guard);
        }
      }
    } else {
      resumed->upload.apply(FileUpload::Event::attemptFailed(failureMessage(error), isRefusal(error)));
      endAttempt();
      resumed->lastError = error;
      keepClaim(record, resumed->upload);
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
    TreeLock::Guard guard(tree_->lock());
    if (const auto it = resumed_.find(id); it != resumed_.end() && it->second == resumed) resumed_.erase(it);
  };
  if (landed) {
    if (record.target.kind() != Target::Kind::deletion) {
      logger().info("uploaded " + record.name + " from an earlier session");
      showLanded(record, *landed);
    }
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
  if (record.target.kind() == Target::Kind::deletion) return nullptr;  // never shown: it is being deleted
  const auto& parent = record.target.parent();
  const CloudItem* item = folder->kind.item();
  const bool here = parent ? item && item->id() == parent->id() : folder->kind == Node::Kind::account(record.accountID);
  if (!here) return nullptr;
  if (const auto& claim = record.target.claim()) {
    // The file an attempt of unknown end made is listed: it shows the staged content, and the record
    // replaces it from now on.
    const NodePtr made = tree_->currentChild(folder, NameKey(claim->name), held, claim->name);
    const CloudItem* madeItem = made ? made->kind.item() : nullptr;
    if (madeItem && claim->names(*madeItem)) {
      if (made->removed || made->stagedSize || FileUpload::of(*made).phase() != FileUpload::Phase::clean)
        return nullptr;
      return made;
    }
  }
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
  if (node->kind.isItem() && record.target.kind() == Target::Kind::newFile) {
    // The file its attempt made: nothing is left to look for.
    upload.apply(FileUpload::Event::Kind::claimSettled);
    logger().info(record.name + " is listed at the service, where an upload of unknown end made it");
  }
  noteClaim(node, held);
  node->stagedSize = static_cast<std::uint64_t>(std::max<std::int64_t>(record.size, 0));
  staged_[node->id] = node;
  resumed->node = node;
  // The kernel may hold the replaced file's size and pages.
  if (node->kind.isItem()) tree_->cacheInvalidator(held).invalidateContent(node->id);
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
    submitAttempt(
        [self = shared_from_this(), node, count = upload.writeCount()] { self->checkAndUpload(node, count); });
  }
  return true;
}

std::size_t WriteBack::deliverResumed() {
  if (swept_.valid()) swept_.wait();
  std::vector<std::shared_ptr<Resumed>> waiting;
  {
    TreeLock::Guard guard(tree_->lock());
    for (const auto& [id, resumed] : resumed_) {
      if (resumed->node || resumed->ending || resumed->upload.phase() == FileUpload::Phase::uploading) continue;
      // Its timer, if set, finds it tried already.
      resumed->retryArmed = false;
      ++resumed->wakeToken;
      waiting.push_back(resumed);
    }
  }
  for (const auto& resumed : waiting) attemptResumed(resumed);
  // Those in flight end by themselves; a node that took one over is the unmount's other loop's.
  for (;;) {
    std::size_t pending = 0;
    bool inFlight = false;
    {
      TreeLock::Guard guard(tree_->lock());
      for (const auto& [id, resumed] : resumed_) {
        if (resumed->node) continue;
        // One whose record is still being removed has landed, but is waited for all the same.
        inFlight = inFlight || resumed->ending || resumed->upload.phase() == FileUpload::Phase::uploading;
        if (!resumed->ending) ++pending;
      }
    }
    if (!inFlight) return pending;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void WriteBack::retryResumed(const TreeLock::Held& held) {
  for (const auto& [id, resumed] : resumed_) {
    if (resumed->retryArmed) scheduleResumed(resumed, 0, held);
  }
}

void WriteBack::endWaitingResumed() {
  // One attempt in flight ends when it stops; a later volume of this process resumes the records.
  std::vector<std::shared_ptr<Resumed>> waiting;
  {
    TreeLock::Guard guard(tree_->lock());
    for (const auto& [id, resumed] : resumed_) {
      if (resumed->upload.phase() != FileUpload::Phase::uploading) waiting.push_back(resumed);
    }
    for (const auto& resumed : waiting) resumed->retryArmed = false;
  }
  for (const auto& resumed : waiting) endResumed(resumed, false);
}

// --- Deletions of files that an attempt of unknown end may have made

bool WriteBack::saveDeletionFirst(const NodePtr& node) {
  UploadRecordWriter::Ticket ticket;
  {
    TreeLock::Guard guard(tree_->lock());
    ticket = queueDeletionFirst(node, guard);
  }
  return !ticket || awaitSaved(ticket);
}

UploadRecordWriter::Ticket WriteBack::queueDeletionFirst(const NodePtr& node, const TreeLock::Held& held) {
  const FileUpload& upload = FileUpload::of(*node);
  if (!upload.claim() || !upload.isStaged() || !node->kind.isNewFile() || node->removed) return nullptr;
  return records().queueSave(deletionRecord(node, held));
}

bool WriteBack::awaitSaved(const UploadRecordWriter::Ticket& save) { return records().settle(save) == Outcome::written; }

PendingUpload WriteBack::deletionRecord(const NodePtr& node, const TreeLock::Held&) {
  const FileUpload& upload = FileUpload::of(*node);
  const auto staging = upload.staging();
  PendingUpload record;
  record.id = staging->id();
  record.accountID = *node->kind.accountID();
  record.name = upload.claim()->name;
  const NodePtr parent = node->parent.lock();
  std::optional<CloudItem> folder;
  if (parent && !parent->removed && parent->kind.isItem()) {
    folder = *parent->kind.item();
  } else if (!(parent && !parent->removed && parent->kind.isAccount()) && upload.lastTarget) {
    folder = upload.lastTarget->parent();
  }
  record.target = Target::deletion(std::move(folder), *upload.claim());
  record.state = State::waiting();
  record.updatedAt = tree_->clock()->now();
  return record;
}

UploadRecordWriter::Ticket WriteBack::handToDeletion(const NodePtr& node, const TreeLock::Held& held) {
  FileUpload& upload = FileUpload::at(*node);
  const PendingUpload record = deletionRecord(node, held);
  staged_.erase(node->id);
  claimed_.erase(node);
  upload.apply(FileUpload::Event::Kind::deletedWithClaim);
  if (!upload.isStaged()) node->stagedSize.reset();
  // The id's claim passes to the deletion, carried out like a resumed upload: retried, and resumed by
  // a later process, until its record is gone.
  auto resumed = std::make_shared<Resumed>();
  resumed->record = record;
  resumed->upload.apply(FileUpload::Event::resumed(resumed->record));
  resumed->firstAttemptSaves = true;
  if (upload.phase() == FileUpload::Phase::uploading) resumed->after = node;
  resumed_[record.id] = resumed;
  auto saved = records().queueSave(record);
  logger().info(node->name + " was deleted while an upload of it may have made it at the service; it is deleted there");
  submitAttempt([self = shared_from_this(), resumed] { self->attemptResumed(resumed); });
  return saved;
}

// --- One owner per name

void WriteBack::settleDeletionsAt(const NodePtr& folder, const std::string& name) {
  std::optional<Uuid> accountID;
  std::optional<std::string> folderID;
  {
    TreeLock::Guard guard(tree_->lock());
    if (resumed_.empty()) return;
    accountID = folder->kind.accountID();
    if (const CloudItem* item = folder->kind.item()) folderID = item->remoteID;
  }
  if (accountID) settleDeletionsAt(*accountID, folderID, name);
}

void WriteBack::settleDeletionsAt(const Uuid& accountID, const std::optional<std::string>& folderID,
                                  const std::string& name) {
  {
    TreeLock::Guard guard(tree_->lock());
    if (resumed_.empty()) return;
  }
  const NameKey key(name);
  bool tried = false;
  for (;;) {
    std::uint64_t seen = 0;
    {
      MutexLock lock(attemptsMutex_);
      seen = attemptsEnded_;
    }
    std::shared_ptr<Resumed> deletion;
    bool busy = false;
    std::exception_ptr failure;
    {
      TreeLock::Guard guard(tree_->lock());
      deletion = deletionAt(accountID, folderID, key, guard);
      if (!deletion) return;
      busy = deletion->upload.phase() == FileUpload::Phase::uploading;
      if (!busy && tried) failure = deletion->lastError;
      if (!busy && !tried) {
        // Carried out here and now: its timer finds it tried.
        deletion->retryArmed = false;
        ++deletion->wakeToken;
      }
    }
    if (stopped()) throw CancellationError();
    if (failure) std::rethrow_exception(failure);
    if (busy) {
      MutexLock lock(attemptsMutex_);
      lock.wait(attemptEnded_, [&]() QM_NO_THREAD_SAFETY_ANALYSIS { return attemptsEnded_ != seen; });
      continue;
    }
    if (tried) throw CloudError::conflict("A file deleted here is still being deleted at that name.");
    logger().info(name + " waits for the deletion of the file of that name this volume deleted");
    attemptResumed(deletion);
    tried = true;
  }
}

std::shared_ptr<WriteBack::Resumed> WriteBack::deletionAt(const Uuid& accountID,
                                                          const std::optional<std::string>& folderID,
                                                          const NameKey& key, const TreeLock::Held&) const {
  for (const auto& [id, resumed] : resumed_) {
    const PendingUpload& record = resumed->record;
    if (record.target.kind() != Target::Kind::deletion || resumed->ending || record.accountID != accountID) continue;
    const auto& parent = record.target.parent();
    if ((parent ? std::optional(parent->remoteID) : std::nullopt) != folderID) continue;
    if (NameKey(record.target.claim()->name) == key) return resumed;
  }
  return nullptr;
}

bool WriteBack::beingDeleted(const CloudItem& item, const NodePtr& folder, const TreeLock::Held& held) {
  for (const auto& [id, resumed] : resumed_) {
    const PendingUpload& record = resumed->record;
    if (record.target.kind() != Target::Kind::deletion || resumed->ending || record.accountID != item.accountID) {
      continue;
    }
    const auto& parent = record.target.parent();
    const NodePtr at = parent ? tree_->node(parent->id(), held) : tree_->accountNode(record.accountID, held);
    if (at == folder && record.target.claim()->names(item)) return true;
  }
  return false;
}

}  // namespace qm::fs
