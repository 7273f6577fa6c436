#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Date.h"
#include "QuillmereFS/Tree/Node.h"
#include "QuillmereFS/WriteBack/StagingFile.h"
#include "QuillmereKit/Model/NewFileClaim.h"
#include "QuillmereKit/State/PendingUpload.h"

namespace qm::fs {

// One file's upload state: everything the write-back knows of a file node, from its first open or
// change for the life of the node. The node holds it (Node::upload) and shows of it only what the
// namespace needs: whether staged content stands for the file, and its size (Node::stagedSize). A
// record left by an earlier process has one too while it is uploaded again without a node
// (WriteBack::Resumed); a node that comes to show that file takes its state over. Guarded by the tree
// lock, like the node.
//
// The phases, beside the upload record's state on disk (PendingUpload):
//
//   phase      staging  record on disk       meaning
//   clean      none     none                 the content is the service's
//   writing    yes      writing              staged and not flushed or closed since: maybe half-written
//   waiting    yes      waiting, uploading   complete; the next quiet check uploads it
//   uploading  beneath  uploading            an attempt runs, on top of the phase "beneath" it
//   failed     yes      failed(message)      the last attempt failed; a retry timer is set
//   discarded  yes      none                 removed while open: the bytes serve the open handles only
//
// A record says `uploading` also after an attempt that a stop cut short, or one of an earlier
// process: the phase is then waiting. While an attempt runs, the rows that change the content, the
// handles or the node move the phase beneath it, as they would without it; the attempt's end returns
// to that phase. A resumed record without a node has no staging: its attempts work on the record's
// own files.
//
// Beside the phase, a new file has a claim while an attempt of it may have made the file at the service
// without learning so (NewFileClaim: in flight, its reply lost, its process gone): where that attempt
// sent it (the id, or the name exactly as sent) and the digests of what it sent. The claim is kept in
// the record before the request that may create the file, so it survives a restart; an attempt known
// to have made nothing (it failed before that request, or the service refused it) leaves the claim as
// it found it. It is settled as soon as the volume learns where the file is, or before the file's next
// step reaches the service, whichever comes first: a listing that shows the file it names makes the
// node that file (WriteBack::claimant); the next attempt looks at the claimed place first and replaces
// what it finds there (UploadPolicy.h); a rename or move looks there first (settleClaim) and, when the
// file is there, the node becomes it and the rename moves it; a delete turns the record into the
// deletion of what the claim names (handToDeletion), carried out like a resumed upload. Anything else
// at the claimed place is someone else's file: never written over, moved, deleted or adopted.
//
// The phase changes only through apply(), whose cases are the rows below, in their order. An event
// that no row of it takes from the current phase is a programming error: apply() throws
// std::logic_error and changes nothing. "Own" is the phase, or the one beneath a running attempt;
// "being written" is open with the own phase writing (the record keeps saying so until a flush).
//
//   event            from (own)                  to (own)       also
//   ---------------------------------------------------------------------------------------------------
//   opened           any                         same           open
//   closed           writing                     waiting        closed; the record says `waiting`
//                    any other                   same           closed
//   staged           clean                       writing        the staging; the record says `writing`;
//                                                               what the last staging knew is forgotten
//                    ... a removed file          discarded      the staging is discarded at once
//   markedDirty      any                         same           dirty
//   changed          writing, waiting, failed,   same           dirty, writeCount + 1; a record that
//                    discarded                                  called the content complete keeps
//                                                               saying so: a crash before the next close
//                                                               uploads the bytes as they then are
//   flushed          writing                     waiting        the record says `waiting`
//                    discarded                   discarded      -
//   synced           writing, closed             waiting        the record says `waiting`
//   attemptBegins    writing, waiting, failed    uploading      (phase, not own) the own phase goes beneath;
//                                                               the claim as found is noted
//   attemptRecorded  uploading                   uploading      beneath: waiting, the record says
//                                                               `uploading`, unless being written or
//                                                               removed; what the attempt is known to
//                                                               claim already joins the claim
//   newFileIDFixed   uploading                   uploading      the new file's id, which joins the claim
//   createNoticed    uploading                   uploading      a request that may create the file goes
//                                                               out: where and what joins the claim (at
//                                                               the same place the digests add up; at
//                                                               another it starts afresh)
//   writtenMeanwhile uploading                   uploading      beneath: waiting, the record says
//                                                               `waiting`, unless being written or removed
//   attemptFailed    uploading                   uploading      beneath: failed, the record says
//                                                               `failed(message)`, unless being written
//                                                               or removed; the claim as found, when the
//                                                               attempt made nothing
//                    waiting, failed             failed         (phase, not own) the record says
//                                                               `failed(message)`, for a resumed record
//                                                               without a node whose attempt could not
//                                                               begin; its claim stays (nothing was sent)
//   attemptEnds      uploading                   beneath        (phase, not own)
//   finished         any but discarded           clean          not dirty; the staging is finished; no
//                                                               claim
//   removed          any, open, staged           discarded      not dirty; the staging is discarded; no
//                    any other                   clean          claim
//   deletedWithClaim any, open, staged           discarded      as removed, but the staging is handed over:
//                    any other                   clean          its record lives on as the deletion of
//                                                               what the claim named
//   claimSettled     any                         same           no claim: the file it named is the
//                                                               node's item now, or is not there
//   resumed          clean                       the record's   (phase, not own) a record of an earlier
//                                                               process (or a deletion of this one):
//                                                               dirty, its state, target, id and claim
//   resumedAttemptBegins waiting, failed         uploading      (phase, not own) beneath: waiting; the
//                                                               record says `uploading`; the claim as
//                                                               found is noted and what the attempt is
//                                                               known to claim joins it
//   shownInFolder    clean                       the resumed    (phase, not own) a node takes a resumed
//                                                one's          record over with its staging: its phase
//                                                               (beneath, if uploading), record state,
//                                                               ids and claim; dirty
//   itemGone         uploading, unless a delete  uploading      the file it replaced is gone from the
//                    is unsettled                               service: dirty, no claim, id or sent
//                                                               digest; beneath: waiting, the record says
//                                                               `waiting`, unless being written or removed
//   deleteUnsettled  staged, but not discarded   same           a delete of its file went to the service
//                                                               and its end could not be learnt: the file
//                                                               found gone is that delete's doing; a
//                                                               later change (changed) forgets it
//
// The WriteBack operation that applies each event, in the order WriteBack.cpp and then
// WriteBackResume.cpp have them. Records are saved and removed through UploadRecordWriter only,
// outside the tree lock:
//
//   operation                             events                  record, and what else
//   ---------------------------------------------------------------------------------------------------
//   open (markOpen), close keeping modes  opened                  -
//   create, first write or resize         staged                  saved before the bytes go in; data file
//     (ensureStaging)                                             made (preloaded unless truncating)
//   ... the save fails                    finished                the staging is given up (EIO)
//   create, made to stand for another     markedDirty             -
//     (markDirty)
//   write, resize (write, truncate)       changed                 quiet check
//   flush of a written handle (flush)     flushed                 saved and waited for (EIO if it fails)
//   last close (setOpen false)            closed                  saved if it said `writing`; quiet check
//   ... of a removed file                 closed, removed         the staging is released
//   synchronise (sync)                    synced                  saved; data files and records synced
//   quiet check passes (checkAndUpload)   -                       when dirty, closed, idle, held by no
//                                                                 edit, present and the count unchanged
//   attempt begins (beginUpload, upload)  attemptBegins,          saved, with the claim a new file's
//                                         attemptRecorded         attempt is known to make (its id, or a
//                                                                 small file's digest), before the request
//                                                                 (a missing record that was written: the
//                                                                 cancel below)
//   a new file's id fixed, where the      newFileIDFixed          saved and waited for, before the
//     service takes one (newFileAttempts)                         request that may create it
//   a request that may create it goes     createNoticed           saved and waited for when the claim
//     out (noticeCreate)                                          changed, before the request's last byte
//   record deleted by the host            finished (removed for   -; the bytes are given up
//     (cancelAttempt)                     a removed file),
//                                         attemptEnds
//   upload lands (reconcile)              claimSettled, finished, removed at once when unchanged and
//                                         attemptEnds             nothing is left to do on the service,
//                                                                 else a new file's record turns into a
//                                                                 replace first
//   ... written meanwhile                 writtenMeanwhile,       saved; quiet check
//                                         attemptEnds
//   ... node removed meanwhile            removed, attemptEnds    uploaded item deleted
//   upload fails (failAttempt)            attemptFailed,          saved only if present; retry in 30 s;
//                                         attemptEnds             a refusal of the service made nothing
//   ... written or removed meanwhile      writtenMeanwhile (if    saved if written; quiet check, no
//     (superseded)                        written), attemptEnds   failure
//   retry notification (retryFailed)      -                       failed ones checked at once
//   namespace edit (holdUploads)          -                       waits for the attempt, holds new ones;
//                                                                 saved with the new name or folder
//   ... a new file's rename or move       -                       saved with the new name and folder
//     (saveRecordAt)                                              before the tree changes; a failed save
//                                                                 fails it (EIO), nothing changed
//   remove (finishStaging, forced)        removed                 removed now; an attempt in flight stops
//   ... with a claim (discardStaging,     deletedWithClaim        saved as the deletion of what the claim
//     handToDeletion)                                             names, waited for; that deletion runs as
//                                                                 a resumed upload (deleteClaimed), after
//                                                                 an attempt in flight ended
//   a listing shows the file a claim      claimSettled            saved as a replace of that file, or
//     names (claimant, takeOver)                                  removed when it holds the staged bytes
//   a rename or move of a new file with   claimSettled            the file there becomes the node's item
//     a claim (settleClaim)                                       (saved as its replace), or the claim is
//                                                                 dropped (saved)
//   stop (shutdown)                       -                       left as is: a later process resumes it
//   resume at start (resumeUploads,       resumed                 records of no staging here: `writing`
//     startResumed)                                               or without data removed, others
//                                                                 uploaded again
//   resumed attempt (attemptResumed,      resumedAttemptBegins,   saved `uploading`, then `failed` only if
//     uploadResumed, endResumedAttempt,   newFileIDFixed,         present; retried after 30 s, doubling
//     noticeResumed)                      createNoticed,          up to 600 s; a deletion deletes what its
//                                         attemptEnds,            claim names where it still is this file
//                                         attemptFailed
//   shown in a listed folder              shownInFolder           that node's staging from then on; an
//     (showResumed)                       (claimSettled, when the attempt in flight ends as the node's;
//                                         folder lists the file   the listed file a claim names shows the
//                                         its claim names)        record, as its replace
//   a new file's attempt (a node's or     the deletion's          one owner per name: the deletion is
//     resumed), a rename or move to a     resumedAttemptBegins,   carried out first, in this step (or waited
//     name, a new folder, where a         attemptFailed,          for while its own attempt runs); when it
//     deletion waits (settleDeletionsAt)  attemptEnds; the        fails, the step fails with its error and
//                                         file's attemptFailed,   sends nothing: an attempt is known to
//                                         known, when it fails    have made nothing and is retried
//   a rename over a new file with a       claimSettled, of the    the file there becomes that node's item,
//     claim (settleClaim of the replaced) file replaced           deleted once the renamed file took its
//                                                                 place; or the claim is dropped (saved)
//   a deletion lands (endResumedAttempt)  attemptEnds             its record removed; a listing that began
//                                                                 before does not show the name again
//   resume at start, deletions first      resumed                 a new file resumed at a deleted file's
//     (resumeUploads)                                             name finds that deletion waiting
//   a replace finds its file gone from    itemGone, attemptEnds   the node is a new file at its place,
//     the service, deleted by another                             saved as one; quiet check: nothing the
//     device (keepAsNewFile)                                      user wrote is lost
//   ... a resumed one (keepAsNewFile)     -                       saved as a new file at its place, which
//                                                                 the same attempt then uploads
//   ... after a delete of unknown end     removed, attemptEnds    that delete landed: the node leaves the
//     (deleteUnsettled)                                           tree and its record goes
//   a delete whose reply is lost and      deleteUnsettled         -; the delete fails as the service's
//     that cannot look (deleteNode)                               answer says
//   a save before a creating request      finished, attemptEnds   the host cancelled it: never written
//     finds its record on disk gone                               again, and the request is not sent
//     (saveUnlessCancelled)
//   delete of a new file with a claim     -                       saved as the deletion of what the claim
//     (saveDeletionFirst), before the                             names and waited for; a failed save
//     tree changes                                                fails the delete (EIO), nothing changed
//   a deletion whose folder is gone       attemptEnds             done: the record is removed
//     (deleteClaimed)
//
// "Finished" is one step: the node lets go of its staging and the removal of the record and its data
// file is queued at once, behind every save queued before it; operations still holding the staging
// keep its descriptor open until they are done.
class FileUpload {
 public:
  enum class Phase { clean, writing, waiting, uploading, failed, discarded };

  // What moves a file from one phase to the next: the events of the table above, with what some of
  // them carry.
  struct Event {
    enum class Kind {
      opened,
      closed,
      staged,
      markedDirty,
      changed,
      flushed,
      synced,
      attemptBegins,
      attemptRecorded,
      newFileIDFixed,
      createNoticed,
      writtenMeanwhile,
      attemptFailed,
      attemptEnds,
      finished,
      removed,
      deletedWithClaim,
      claimSettled,
      resumed,
      resumedAttemptBegins,
      shownInFolder,
      itemGone,
      deleteUnsettled,
    };

    static Event staged(std::shared_ptr<StagingFile> staging, bool removed);
    // With the claim the request that creates the file under the id will make (see attemptWith).
    static Event newFileIDFixed(std::string id, std::optional<NewFileClaim> sent = std::nullopt);
    // `known`: the attempt is known not to have made or changed anything at the service (it failed
    // before a request that could, or the service refused that request).
    static Event attemptFailed(std::string message, bool known);
    // attemptRecorded, resumedAttemptBegins and createNoticed, with where a new file's request goes and
    // what it carries, as far as known.
    static Event attemptWith(Kind kind, std::optional<NewFileClaim> sent);
    static Event resumed(const PendingUpload& record);
    static Event shownInFolder(std::shared_ptr<StagingFile> staging, const FileUpload& resumed);

    Kind kind;
    std::shared_ptr<StagingFile> staging;   // staged, shownInFolder
    bool removed = false;                   // staged
    std::string text;                       // newFileIDFixed: the id; attemptFailed: the message
    const PendingUpload* record = nullptr;  // resumed
    const FileUpload* source = nullptr;     // shownInFolder
    bool known = false;                     // attemptFailed
    std::optional<NewFileClaim> sent;       // attemptRecorded, resumedAttemptBegins, createNoticed, newFileIDFixed

    // The events that carry nothing convert from their kind.
    Event(Kind k) : kind(k) {}
  };

  static const char* name(Phase phase);
  static const char* name(Event::Kind kind);

  // The state of a node that has none yet: clean, closed.
  static const FileUpload& of(const Node& node);
  // The node's state, made on first use.
  static FileUpload& at(Node& node);

  // The one way the state changes: the event's row of the table. Throws std::logic_error, changing
  // nothing, when no row starts from the current phase.
  void apply(const Event& event);

  Phase phase() const { return phase_; }
  bool isStaged() const { return staging_ != nullptr; }
  const std::shared_ptr<StagingFile>& staging() const { return staging_; }
  // The state the record carries at its next save.
  const PendingUpload::State& recordState() const { return recordState_; }
  bool isOpen() const { return isOpen_; }                   // the system holds it open; no attempt begins
  bool dirty() const { return dirty_; }                     // changes no upload has carried yet
  std::uint64_t writeCount() const { return writeCount_; }  // writes and resizes; never reset
  // The record was left by an earlier process.
  bool fromEarlierSession() const { return fromEarlierSession_; }
  // A record of an older version, which kept no claims, says an attempt may have created this new file
  // on the service without learning so: the same bytes under the same name there are taken for it.
  bool mayBeOnService() const { return mayBeOnService_; }
  // A new file's id at the service, fixed before its first attempt where the service takes one (and
  // kept in its record), so that whatever becomes of an attempt no later one makes a second file.
  const std::optional<std::string>& newFileID() const { return newFileID_; }
  // What an attempt of this new file whose end is unknown may have made at the service (in flight, its
  // reply lost, or its process gone): kept in the record before the request that may create the file,
  // dropped once that attempt is known to have failed, settled before the file's next step reaches the
  // service (WriteBack::settleClaim) or when a listing shows the file it names.
  const std::optional<NewFileClaim>& claim() const { return claim_; }
  // A delete of the file went to the service and its end is unknown (its reply was lost and the volume
  // could not look): a replace that finds the file gone ends with that delete.
  bool deleteUnsettled() const { return deleteUnsettled_; }
  // The digest of the staged bytes as they are now, when an attempt sent exactly them; none after any
  // later change.
  const std::optional<ContentHash>& sentDigest() const { return sentDigest_; }
  // The removal of the record of the last staging that ended, while it is still to be carried out.
  UploadRecordWriter::Ticket endedStagingsRemoval() const { return endedRemoval_.lock(); }

  // --- Bookkeeping beside the phase.
  std::uint32_t holds = 0;           // namespace edits under way (WriteBack::holdUploads)
  std::uint32_t writesInFlight = 0;  // writes and resizes counted but not carried out yet
  // The target of the last record built: kept when a new file's folder node is gone, so the upload
  // still goes where it was going instead of into the account's root.
  std::optional<PendingUpload::Target> lastTarget;

  // Its quiet-period checks still to run, and their one timer. Only checks of the current write count
  // can pass, so a write drops the others; they go when the timer finds nothing left to wait for.
  struct QuietChecks {
    std::uint64_t writeCount = 0;
    std::vector<Date> due;    // ascending
    Date armedFor;            // the deadline of the pending timer
    std::uint64_t token = 0;  // only the latest timer acts (a clock set back needs an earlier one)
  };
  std::optional<QuietChecks> quietChecks;

 private:
  [[noreturn]] void refuse(const Event& event) const;
  // The own phase: the phase, or the one beneath a running attempt.
  Phase& own() { return phase_ == Phase::uploading ? beneath_ : phase_; }
  bool beingWritten() const { return isOpen_ && beneath_ == Phase::writing; }
  // The phase beneath a running attempt holds a staging that still has a record.
  bool recordedBeneath() const;

  Phase phase_ = Phase::clean;
  Phase beneath_ = Phase::clean;  // while uploading
  std::shared_ptr<StagingFile> staging_;
  PendingUpload::State recordState_ = PendingUpload::State::writing();
  bool isOpen_ = false;
  bool dirty_ = false;
  std::uint64_t writeCount_ = 0;
  bool fromEarlierSession_ = false;
  bool mayBeOnService_ = false;
  std::optional<std::string> newFileID_;
  std::optional<NewFileClaim> claim_;
  // During an attempt: the claim before it, which a failure known to have made nothing leaves in place,
  // and whether the attempt reached a request that could create the file.
  std::optional<NewFileClaim> claimBefore_;
  bool createNoticed_ = false;
  bool deleteUnsettled_ = false;
  std::uint64_t attemptWriteCount_ = 0;  // the write count when the running attempt began
  std::optional<ContentHash> sentDigest_;
  std::weak_ptr<UploadRecordWriter::Operation> endedRemoval_;
};

}  // namespace qm::fs
