#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Date.h"
#include "QuillmereFS/Tree/Node.h"
#include "QuillmereFS/WriteBack/StagingFile.h"
#include "QuillmereKit/State/PendingUpload.h"

namespace qm::fs {

// One file's upload state: everything the write-back knows of a file node, from its first open or
// change for the life of the node. The node holds it (Node::upload) and shows of it only what the
// namespace needs: whether staged content stands for the file, and its size (Node::stagedSize).
// Guarded by the tree lock, like the node.
//
// The states, as phase() names them, beside the upload record's state on disk (PendingUpload):
//
//   phase      staging  record on disk       meaning
//   clean      none     none                 the content is the service's
//   writing    yes      writing              changed through a handle not flushed since: maybe half-written
//   waiting    yes      waiting (uploading)  complete; the next quiet check uploads it
//   uploading  yes      uploading            an attempt runs (`uploading`)
//   failed     yes      failed(message)      the last attempt failed; a retry timer is set
//   discarded  yes      none                 removed while open: the bytes serve the open handles only
//
// A record left `uploading` by an attempt that a stop cut short, or by an earlier process, reads as
// waiting. While an attempt runs the phase is uploading whatever the record says. A save while the
// file is open and written since its last flush keeps `writing`: the content may be half-written.
//
// The transitions, by the WriteBack operation that makes them (in the order WriteBack.cpp has them);
// "saved"/"removed" is what happens to the record, always through UploadRecordWriter:
//
//   event (operation)                  from           to              record, and what else
//   -------------------------------------------------------------------------------------------------
//   open (markOpen)                    any            same            -; `isOpen`
//   create, first write or resize      clean          writing         saved `writing` before the bytes go in;
//     (ensureStaging)                                                 data file made (preloaded unless
//                                                                     truncating); a save that fails gives
//                                                                     the staging up (EIO to the caller)
//   write, resize (write, truncate)    staged         writing         saved `writing` unless it says so;
//                                                                     `dirty`, `writeCount`+1; quiet check
//   flush of a written handle (flush)  writing        waiting         saved and waited for (EIO if it fails)
//   last close (setOpen false)         writing        waiting         saved; quiet check (others: same state)
//   last close of a removed file       discarded      clean           staging released
//   synchronise (sync)                 writing,closed waiting         saved; data files and records synced
//   quiet check passes                 staged         (attempt)       when dirty, closed, idle, held by no
//     (checkAndUpload)                                                edit, present and the count unchanged
//   attempt begins (beginUpload)       staged         uploading       saved `uploading` (a missing record
//                                                                     that was written: cancel, below)
//   a new file's id fixed, where the   uploading      uploading       saved with `newFileID` and waited for,
//     service takes one (fixNewFileID)                                before the request that may create it
//   record deleted by the host         uploading      clean           finished; the bytes are given up
//     (cancelAttempt)
//   upload lands (reconcile)           uploading      clean           finished at once when unchanged and
//                                                                     nothing is left to do on the service;
//                                                                     else a new file's record turns into
//                                                                     a replace first; then finished
//   ... written meanwhile              uploading      waiting         saved; quiet check
//   ... node removed meanwhile         uploading      clean           uploaded item deleted; finished
//   upload fails (failAttempt)         uploading      failed          saved only if present; retry in 30 s
//   ... written or removed meanwhile   uploading      waiting/clean   saved `waiting` if written; quiet
//     (superseded)                                                    check, no failure
//   retry notification (retryFailed)   failed         failed          -; checked at once
//   namespace edit (holdUploads)       any            same            waits for the attempt, holds new ones;
//                                                                     saved with the new name or folder
//   remove (finishStaging, forced)     staged         clean/discarded removed now; an attempt in flight stops
//   resume at start (resumeUploads)    -              -               records of no staging here: `writing`
//                                                                     or without data removed, others
//                                                                     uploaded again; one shown in a listed
//                                                                     folder becomes that node's staging
//                                                                     (its state, dirty)
//   stop (shutdown)                    any            same            left as is: a later process resumes it
//
// "Finished" (finishStaging) is one step: the node lets go of its staging and the removal of the
// record and its data file is queued at once, behind every save queued before it; operations still
// holding the staging keep its descriptor open until they are done.
class FileUpload {
 public:
  enum class Phase { clean, writing, waiting, uploading, failed, discarded };

  // The state of a node that has none yet: clean, closed.
  static const FileUpload& of(const Node& node);
  // The node's state, made on first use.
  static FileUpload& at(Node& node);

  Phase phase() const;
  bool isStaged() const { return staging != nullptr; }

  // --- The file.
  bool isOpen = false;               // the system holds it open; no attempt begins
  bool dirty = false;                // the staged content has changes no upload has carried yet
  bool uploading = false;            // an attempt runs
  std::uint32_t holds = 0;           // namespace edits under way (WriteBack::holdUploads)
  std::uint32_t writesInFlight = 0;  // writes and resizes counted but not carried out yet
  std::uint64_t writeCount = 0;      // writes and resizes since the node was made; never reset

  // --- Its staging: present from the first change until finished. Its size is Node::stagedSize.
  std::shared_ptr<StagingFile> staging;
  // The state the record carries at its next save.
  PendingUpload::State recordState = PendingUpload::State::writing();
  // The target of the last record built: kept when a new file's folder node is gone, so the upload
  // still goes where it was going instead of into the account's root.
  std::optional<PendingUpload::Target> lastTarget;
  // The record was left by an earlier process.
  bool fromEarlierSession = false;
  // An earlier attempt may have created this new file on the service without learning so (a process
  // ended or a reply was lost): the same bytes under the same name there are taken for this upload.
  bool mayBeOnService = false;
  // A new file's id at the service, fixed before its first attempt where the service takes one (and
  // kept in its record), so that whatever becomes of an attempt no later one makes a second file.
  std::optional<std::string> newFileID;
  // Removed while open: the record and data file are gone, the descriptor serves the open handles.
  bool discarded = false;

  // --- Its quiet-period checks still to run, and their one timer. Only checks of the current write
  // count can pass, so a write drops the others; they go when the timer finds nothing left to wait for.
  struct QuietChecks {
    std::uint64_t writeCount = 0;
    std::vector<Date> due;    // ascending
    Date armedFor;            // the deadline of the pending timer
    std::uint64_t token = 0;  // only the latest timer acts (a clock set back needs an earlier one)
  };
  std::optional<QuietChecks> quietChecks;
};

}  // namespace qm::fs
