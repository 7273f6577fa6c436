#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "Platform/Uuid.h"
#include "QuillmereKit/Model/AppGroup.h"
#include "QuillmereKit/State/PendingUpload.h"

namespace qm {

// The upload records of the mounted volume: one folder holding, per upload, "<ID>.json" (the record,
// compact JSON with dates as seconds since 2001) and "<ID>.data" (the staged bytes, written by the
// volume itself), both named by the upper-case UUID. Every change is announced to other processes.
// Nothing is kept in memory; safe from any thread.
class UploadQueue {
 public:
  static constexpr std::string_view changedNotification = "org.quillmere.uploads-changed";
  // Posted by another process (the host application) to have every failed upload retried at once.
  static constexpr std::string_view retryNotification = "org.quillmere.uploads-retry";

  // "Uploads" in the shared data folder (the group container's, else the user's own); not created.
  static std::filesystem::path directory();
  static std::filesystem::path recordURL(const Uuid& id);
  static std::filesystem::path dataURL(const Uuid& id);
  static std::filesystem::path fileURL(const Uuid& id, std::string_view extension);

  // Every readable record, newest first (equal times keep the listing's order). Records that do not
  // decode are skipped and left alone, and so are record files not named by their own id, which
  // remove() could never reach.
  static std::vector<PendingUpload> all();

  // Writes the record atomically, creating the folder (0700) when missing. True once the record is
  // on disk, and only then is the change announced. Only a record that an upload attempt works from
  // (`uploading`) or that failed is fsync'd: a `writing` record is discarded at the next start anyway,
  // and a `waiting` one survives a crash of the process once written; surviving a crash of the
  // machine waits for the attempt, which syncs the staged data too. A failure is logged as
  // "Quillmere: failed to save <ID>.json: <error>" and returned: the record's bytes are not safe.
  [[nodiscard]] static bool save(const PendingUpload& record) { return trySave(record) == 0; }
  // When trySave makes a record that must survive a crash of the machine do so.
  enum class Sync {
    now,    // before it returns
    later,  // not at all: the caller calls syncRecord() before relying on it
  };
  // Whether trySave announces the change itself.
  enum class Announce {
    now,
    byCaller,  // the caller calls announceChange() once for several changes
  };
  // save(), answering 0 or the errno of the failure (EIO when it had none).
  [[nodiscard]] static int trySave(const PendingUpload& record, Sync sync = Sync::now,
                                   Announce announce = Announce::now);
  // Tells other processes that records changed.
  static void announceChange();

  // trySave in two steps, for a writer that keeps the order in which records change on disk: the
  // record's bytes go into a temporary file beside it, at any time before, and that file then takes
  // the record's place. Neither step syncs or announces anything; failures are logged as by save().
  struct PreparedSave {
    Uuid id;
    std::filesystem::path temporary;  // empty when preparing failed
    int error = 0;                    // the errno of that failure
  };
  static PreparedSave prepareSave(const PendingUpload& record);
  // 0, or the errno of the failure (a prepared file that could not be put in place is deleted).
  [[nodiscard]] static int putInPlace(const PreparedSave& prepared);
  // Deletes a prepared file that will not be put in place.
  static void discardPrepared(const PreparedSave& prepared);
  // Whether save() makes a record in this state survive a crash of the machine.
  static bool survivesMachineCrash(const PendingUpload::State& state);
  // Makes the record saved with Sync::later survive a crash of the machine: its file (or the newer
  // one of a later save) and its folder are fsync'd. 0, also when the record was removed meanwhile,
  // or the errno of the failure.
  [[nodiscard]] static int syncRecord(const Uuid& id);

  // Deletes the record and its data (either may be missing) and announces the change.
  static void remove(const Uuid& id);
  // remove() in two steps, neither announced: the record (0 or the errno of the failure; a missing
  // record is no failure), then its data. A data file left alone by a process that ends in between
  // is an orphan, which the start-up sweep deletes.
  static int removeRecordFile(const Uuid& id);
  static void removeDataFile(const Uuid& id);

  // --- Records that cannot be read
  //
  // Their staged data may be the only copy of a file, so neither is ever deleted: the volume moves
  // both here, "Unreadable" in the uploads folder, where they stay for the user.
  static std::filesystem::path unreadableDirectory();
  // Ids of the record files named by their own id that do not decode (bad JSON, a missing or mistyped
  // field, another upload's id inside).
  static std::vector<Uuid> undecodable();
  // Moves the id's data file, then its record, into unreadableDirectory() under their own names, and
  // announces the change. Returns where they went. A name already taken there leaves that file where
  // it is; other failures throw.
  static std::vector<std::filesystem::path> setAside(const Uuid& id);
  // Every unreadable record file, in the uploads folder or set aside, sorted.
  static std::vector<std::filesystem::path> unreadable();
  // Deletes the id's unreadable record and its data, set aside or still in the uploads folder, when the
  // person no longer needs them, and announces the change. False when the id has no unreadable record
  // (a record that reads is never deleted here).
  static bool removeUnreadable(const Uuid& id);
};

static_assert(UploadQueue::changedNotification.starts_with(kAppGroupIdentifierPrefix));
static_assert(UploadQueue::retryNotification.starts_with(kAppGroupIdentifierPrefix));

}  // namespace qm
