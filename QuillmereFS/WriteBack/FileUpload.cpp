/*
 * Keeps the upload state of one file as a state machine: callers build an event, and apply either
 * carries out its transition or throws before changing anything. A staged file goes from writing
 * to waiting, then through an attempt to clean or failed. During an attempt phase_ is uploading
 * while beneath_ holds the phase to return to, so writes and removals can change the outcome
 * before attemptEnds. The record state moves alongside, and the claim gathers what requests may
 * have made at the service. A record from an earlier session enters through resumed, and
 * shownInFolder later passes its state to a node's own upload.
 */
#include "QuillmereFS/WriteBack/FileUpload.h"

#include <algorithm>
#include <stdexcept>

namespace qm::fs {
namespace {

using State = PendingUpload::State;
using Phase = FileUpload::Phase;

// The phase a record's state stands for, with no attempt running.
Phase phaseOf(const State& state) {
  switch (state.kind()) {
    case State::Kind::writing:
      return Phase::writing;
    case State::Kind::failed:
      return Phase::failed;
    // A record left as uploading has no attempt behind it any more, so it waits to be sent again.
    case State::Kind::waiting:
    case State::Kind::uploading:
      break;
  }
  return Phase::waiting;
}

// Uploading is left out on purpose: attemptBegins tests phase_ with this, so a second attempt
// cannot start while one runs.
bool isRecorded(Phase phase) { return phase == Phase::writing || phase == Phase::waiting || phase == Phase::failed; }

bool isNewFile(const std::optional<PendingUpload::Target>& target) {
  return target && target->kind() == PendingUpload::Target::Kind::newFile;
}

// The claim after one more request to where `sent` says, carrying its digest (if any).
std::optional<NewFileClaim> joined(const std::optional<NewFileClaim>& claim, const std::optional<NewFileClaim>& sent) {
  // A request that sent no claim adds nothing. Otherwise its name, remote ID and first hash are
  // added to the existing claim, or to an empty one if there was none.
  if (!sent) return claim;
  const std::optional<ContentHash> digest =
      sent->hashes.empty() ? std::nullopt : std::optional<ContentHash>(sent->hashes.front());
  if (!claim) return NewFileClaim{}.with(sent->name, sent->remoteID, digest);
  return claim->with(sent->name, sent->remoteID, digest);
}

}  // namespace

// Set removed when the file was deleted while its staging file was being made; apply then discards
// the staging file at once.
FileUpload::Event FileUpload::Event::staged(std::shared_ptr<StagingFile> staging, bool removed) {
  Event event(Kind::staged);
  event.staging = std::move(staging);
  event.removed = removed;
  return event;
}

FileUpload::Event FileUpload::Event::newFileIDFixed(std::string id, std::optional<NewFileClaim> sent) {
  Event event(Kind::newFileIDFixed);
  event.text = std::move(id);
  event.sent = std::move(sent);
  return event;
}

// The message ends up in the record's failed state. With known set, the claim goes back to what it
// was before the attempt, even if a create was noticed.
FileUpload::Event FileUpload::Event::attemptFailed(std::string message, bool known) {
  Event event(Kind::attemptFailed);
  event.text = std::move(message);
  event.known = known;
  return event;
}

FileUpload::Event FileUpload::Event::attemptWith(Kind kind, std::optional<NewFileClaim> sent) {
  Event event(kind);
  event.sent = std::move(sent);
  return event;
}

// Only a pointer to the record is kept, so the record must outlive the call to apply.
FileUpload::Event FileUpload::Event::resumed(const PendingUpload& record) {
  Event event(Kind::resumed);
  event.record = &record;
  return event;
}

// The resumed upload is held by pointer and copied in apply, so it must live until then.
FileUpload::Event FileUpload::Event::shownInFolder(std::shared_ptr<StagingFile> staging, const FileUpload& resumed) {
  Event event(Kind::shownInFolder);
  event.staging = std::move(staging);
  event.source = &resumed;
  return event;
}

const char* FileUpload::name(Phase phase) {
  switch (phase) {
    case Phase::clean:
      return "clean";
    case Phase::writing:
      return "writing";
    case Phase::waiting:
      return "waiting";
    case Phase::uploading:
      return "uploading";
    case Phase::failed:
      return "failed";
    case Phase::discarded:
      return "discarded";
  }
  return "?";
}

const char* FileUpload::name(Event::Kind kind) {
  using K = Event::Kind;
  switch (kind) {
    case K::opened:
      return "opened";
    case K::closed:
      return "closed";
    case K::staged:
      return "staged";
    case K::markedDirty:
      return "markedDirty";
    case K::changed:
      return "changed";
    case K::flushed:
      return "flushed";
    case K::synced:
      return "synced";
    case K::attemptBegins:
      return "attemptBegins";
    case K::attemptRecorded:
      return "attemptRecorded";
    case K::newFileIDFixed:
      return "newFileIDFixed";
    case K::createNoticed:
      return "createNoticed";
    case K::writtenMeanwhile:
      return "writtenMeanwhile";
    case K::attemptFailed:
      return "attemptFailed";
    case K::attemptEnds:
      return "attemptEnds";
    case K::finished:
      return "finished";
    case K::removed:
      return "removed";
    case K::deletedWithClaim:
      return "deletedWithClaim";
    case K::claimSettled:
      return "claimSettled";
    case K::resumed:
      return "resumed";
    case K::resumedAttemptBegins:
      return "resumedAttemptBegins";
    case K::shownInFolder:
      return "shownInFolder";
    case K::itemGone:
      return "itemGone";
    case K::deleteUnsettled:
      return "deleteUnsettled";
  }
  return "?";
}

// A node without an upload reads as one shared, default-made object. It is const, so changes have
// to go through at, which gives the node its own.
const FileUpload& FileUpload::of(const Node& node) {
  // Never destroyed: a pool thread at process exit may still ask.
  static const FileUpload* const none = new FileUpload;
  return node.upload ? *node.upload : *none;
}

FileUpload& FileUpload::at(Node& node) {
  if (!node.upload) node.upload = std::make_shared<FileUpload>();
  return *node.upload;
}

// Throws in all cases, so the code after a call can rely on the condition that was tested. A
// staged event during an attempt on a waiting file gives "no upload transition from uploading
// (waiting beneath) on staged".
void FileUpload::refuse(const Event& event) const {
  std::string text = std::string("no upload transition from ") + name(phase_);
  if (phase_ == Phase::uploading) text += std::string(" (") + name(beneath_) + " beneath)";
  throw std::logic_error(text + " on " + name(event.kind));
}

bool FileUpload::recordedBeneath() const { return phase_ == Phase::uploading && isRecorded(beneath_); }

// The rows of the table in FileUpload.h, in its order.
void FileUpload::apply(const Event& event) {
  using K = Event::Kind;
  switch (event.kind) {
    case K::opened:
      isOpen_ = true;
      return;

    case K::closed:
      isOpen_ = false;
      // Closing ends the writing phase only; a file that is waiting, failed or discarded stays so.
      if (own() == Phase::writing) {
        own() = Phase::waiting;
        recordState_ = State::waiting();
      }
      return;

    case K::staged:
      if (own() != Phase::clean || staging_ || !event.staging) refuse(event);
      staging_ = event.staging;
      recordState_ = State::writing();
      // Whatever an earlier upload or session left here would be taken for facts about the new
      // staging file, so it is cleared first.
      lastTarget.reset();
      fromEarlierSession_ = false;
      mayBeOnService_ = false;
      newFileID_.reset();
      claim_.reset();
      claimBefore_.reset();
      createNoticed_ = false;
      sentDigest_.reset();
      own() = Phase::writing;
      if (event.removed) {
        staging_->discard();
        own() = Phase::discarded;
      }
      return;

    case K::markedDirty:
      dirty_ = true;
      return;

    case K::changed:
      // A discarded file still takes writes, because handles open at its removal go on using the
      // staged bytes.
      if (!isRecorded(own()) && own() != Phase::discarded) refuse(event);
      dirty_ = true;
      // createNoticed compares this count with the one saved at attemptBegins to tell whether the
      // bytes changed during the attempt.
      ++writeCount_;
      sentDigest_.reset();
      deleteUnsettled_ = false;  // written after it: the user keeps the file
      return;

    case K::deleteUnsettled:
      if (!staging_ || own() == Phase::discarded) refuse(event);
      deleteUnsettled_ = true;
      return;

    case K::flushed:
      // A handle that outlived the file's removal may still flush; there is nothing left to
      // upload.
      if (own() == Phase::discarded) return;
      if (own() != Phase::writing) refuse(event);
      own() = Phase::waiting;
      recordState_ = State::waiting();
      return;

    case K::synced:
      if (own() != Phase::writing || isOpen_) refuse(event);
      own() = Phase::waiting;
      recordState_ = State::waiting();
      return;

    case K::attemptBegins:
      if (!isRecorded(phase_)) refuse(event);
      beneath_ = phase_;
      phase_ = Phase::uploading;
      // Kept so that attemptFailed can take back what this attempt adds to the claim.
      claimBefore_ = claim_;
      createNoticed_ = false;
      attemptWriteCount_ = writeCount_;
      return;

    case K::attemptRecorded:
      if (phase_ != Phase::uploading) refuse(event);
      claim_ = joined(claim_, event.sent);
      // The claim is joined first because the request counts even if the file is being written or
      // was removed. In those cases the record state is left alone.
      if (!recordedBeneath() || beingWritten()) return;
      // The phase beneath is waiting although the record says uploading, so an attempt that ends
      // with no other event leaves the file due for another.
      beneath_ = Phase::waiting;
      recordState_ = State::uploading();
      return;

    case K::newFileIDFixed:
      if (phase_ != Phase::uploading) refuse(event);
      newFileID_ = event.text;
      claim_ = joined(claim_, event.sent);
      return;

    case K::createNoticed:
      if (phase_ != Phase::uploading || !event.sent) refuse(event);
      claim_ = joined(claim_, event.sent);
      // From here a failure keeps the claim unless it is marked known, since the file may exist at
      // the service.
      createNoticed_ = true;
      // A write since the attempt began may have gone out with it, in part.
      if (writeCount_ == attemptWriteCount_ && writesInFlight == 0 && !event.sent->hashes.empty()) {
        sentDigest_ = event.sent->hashes.front();
      } else {
        sentDigest_.reset();
      }
      return;

    case K::writtenMeanwhile:
      if (phase_ != Phase::uploading) refuse(event);
      // A file still being written keeps its writing state; otherwise it goes back to waiting, so
      // that the new bytes get an attempt of their own.
      if (!recordedBeneath() || beingWritten()) return;
      beneath_ = Phase::waiting;
      recordState_ = State::waiting();
      return;

    case K::itemGone:
      // The file it replaced is gone from the service: the bytes go up as a new file, which no attempt
      // has made yet.
      if (phase_ != Phase::uploading || !staging_ || deleteUnsettled_) refuse(event);
      dirty_ = true;
      claim_.reset();
      claimBefore_.reset();
      newFileID_.reset();
      mayBeOnService_ = false;
      sentDigest_.reset();
      if (!recordedBeneath() || beingWritten()) return;
      beneath_ = Phase::waiting;
      recordState_ = State::waiting();
      return;

    case K::attemptFailed:
      if (phase_ == Phase::uploading) {
        // An attempt that made nothing at the service leaves the claim as it found it.
        if (event.known || !createNoticed_) claim_ = claimBefore_;
        // A failure is not recorded over a file that is being written or has been removed.
        if (!recordedBeneath() || beingWritten()) return;
        beneath_ = Phase::failed;
        recordState_ = State::failed(event.text);
        return;
      }
      // A resumed record's attempt that never began (no provider for its account, a deletion at its
      // name not carried out): it sent nothing, and what its record claims stays claimed.
      if (!fromEarlierSession_ || staging_ || (phase_ != Phase::waiting && phase_ != Phase::failed)) refuse(event);
      phase_ = Phase::failed;
      recordState_ = State::failed(event.text);
      return;

    case K::attemptEnds:
      if (phase_ != Phase::uploading) refuse(event);
      phase_ = beneath_;
      return;

    case K::finished:
      if (own() == Phase::discarded) refuse(event);
      dirty_ = false;
      claim_.reset();
      if (staging_) {
        staging_->finish();
        // The removal is read before staging_ is dropped, as it can't be reached through it
        // afterwards.
        endedRemoval_ = staging_->removal();
        staging_.reset();
      }
      own() = Phase::clean;
      return;

    case K::removed:
    case K::deletedWithClaim:
      dirty_ = false;
      claim_.reset();
      // Without a staging file only the dirty mark and the claim are cleared; the phase stays as
      // it is.
      if (!staging_) return;
      // Nothing of a removed file may reach the service, now or from a later session: its record and
      // data file go at once and an attempt in flight stops; or, when an attempt may have made the file
      // already, the record is handed on to delete that file. Handles still open on it go on reading
      // and writing the staged bytes until the last close.
      if (event.kind == K::removed) {
        staging_->discard();
        endedRemoval_ = staging_->removal();
      } else {
        // The record lives on here to carry out the deletion, so no removal is noted.
        staging_->handOver();
      }
      // staging_ is kept while the file is open, for the handles that still use it.
      if (isOpen_) {
        own() = Phase::discarded;
        return;
      }
      staging_.reset();
      own() = Phase::clean;
      return;

    case K::claimSettled:
      claim_.reset();
      // The saved copy goes too, or a later attemptFailed would bring the settled claim back.
      claimBefore_.reset();
      mayBeOnService_ = false;
      return;

    case K::resumed: {
      if (phase_ != Phase::clean || staging_ || !event.record) refuse(event);
      const PendingUpload& record = *event.record;
      recordState_ = record.state;
      lastTarget = record.target;
      const bool newFile = isNewFile(lastTarget);
      newFileID_ = newFile ? record.target.remoteID() : std::nullopt;
      claim_ = record.target.claim();
      // A new file's record that keeps no claims can't say whether a request went out, so any
      // state but waiting counts as possibly sent: failed gives true, waiting gives false.
      mayBeOnService_ = newFile && !record.target.keepsClaims() && record.state.kind() != State::Kind::waiting;
      fromEarlierSession_ = true;
      dirty_ = true;
      phase_ = phaseOf(record.state);
      return;
    }

    case K::resumedAttemptBegins:
      if (phase_ != Phase::waiting && phase_ != Phase::failed) refuse(event);
      beneath_ = Phase::waiting;
      phase_ = Phase::uploading;
      // Unlike attemptBegins, this marks the record as uploading and joins the claim in one step,
      // with no attemptRecorded needed for either.
      recordState_ = State::uploading();
      claimBefore_ = claim_;
      createNoticed_ = false;
      claim_ = joined(claim_, event.sent);
      return;

    case K::shownInFolder: {
      if (phase_ != Phase::clean || staging_ || !event.staging || !event.source) refuse(event);
      const FileUpload& resumed = *event.source;
      // The source must come from an earlier session and have no staging file of its own, so two
      // uploads don't each hold one for the same record.
      if (!resumed.fromEarlierSession_ || resumed.staging_) refuse(event);
      staging_ = event.staging;
      // Both phases are copied, so an attempt already running on the resumed record carries on
      // here and its later events are accepted.
      phase_ = resumed.phase_;
      beneath_ = resumed.beneath_;
      recordState_ = resumed.recordState_;
      mayBeOnService_ = resumed.mayBeOnService_;
      newFileID_ = resumed.newFileID_;
      claim_ = resumed.claim_;
      claimBefore_ = resumed.claimBefore_;
      createNoticed_ = resumed.createNoticed_;
      fromEarlierSession_ = true;
      dirty_ = true;
      return;
    }
  }
  // Each case above returns or throws, so only an event kind without a case gets here.
  refuse(event);
}

}  // namespace qm::fs
