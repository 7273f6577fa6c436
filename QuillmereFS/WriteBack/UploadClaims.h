#pragma once

#include <condition_variable>
#include <map>
#include <set>
#include <string>

#include "Platform/Mutex.h"
#include "Platform/Uuid.h"

namespace qm::fs {

// Which upload records this process is working on, shared by every write-back of the process: a
// staging file claims its id before its data file exists and a resumed upload claims its record's id
// for its whole life, so that no start-up sweep (of this or of a later volume of the process) deletes
// live data or uploads a record a second time.
//
// It also orders a resumed replacement of an item before a new staging of the same item, so that
// older content never lands on the service after newer content.
//
// A leaf lock: nothing here takes the tree lock or does I/O.
class UploadClaims {
 public:
  static UploadClaims& shared();

  // False when the id is claimed already.
  bool claim(const Uuid& id) QM_EXCLUDES(mutex_);
  void release(const Uuid& id) QM_EXCLUDES(mutex_);
  bool isClaimed(const Uuid& id) const QM_EXCLUDES(mutex_);

  // A resumed upload that replaces the item with this key is pending until endItem().
  void beginItem(const std::string& itemKey) QM_EXCLUDES(mutex_);
  // Whether an attempt of that upload is running (true) or it waits for its next attempt (false).
  void setItemAttempting(const std::string& itemKey, bool attempting) QM_EXCLUDES(mutex_);
  void endItem(const std::string& itemKey) QM_EXCLUDES(mutex_);
  // Before a new staging of the item: waits while an attempt of a pending resumed upload of the item
  // runs, and throws EBUSY while such an upload waits between failed attempts (it may wait for hours,
  // and a staging made meanwhile would be overwritten by the older content later).
  void awaitItem(const std::string& itemKey) QM_EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::condition_variable changed_;
  std::set<Uuid> claimed_ QM_GUARDED_BY(mutex_);
  std::map<std::string, bool> items_ QM_GUARDED_BY(mutex_);  // key → attempting
};

}  // namespace qm::fs
