#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Mutex.h"

namespace qm {

// The folders of one Google Drive account that the provider can see, and the account's root-folder id.
//
// The account is signed in with a scope that shows only some of its folders, so an item's parent may be
// a folder the provider can neither list nor fetch; such items are shown at the root. This registry is
// what decides it: reachableParents() keeps an item's parents when the first one is visible and
// otherwise puts the item at "root".
//
// Nothing is loaded at first (parents then pass through unchanged). A scan of the account's folders
// replaces the set whole; createFolder and the change feed add folders one by one. Scans may overlap:
// each one holds a ticket, folders added while it ran are merged into its result, and the result of a
// scan that started before the one already stored is dropped, so a slow old scan never takes away a
// folder that a newer scan or an addition brought in.
//
// Every member takes the one lock for a short synchronous step; nothing waits while holding it.
class ReachableFolders {
 public:
  // One scan in progress. Storing its result is optional: a scan that ends without storing (it failed)
  // changes nothing.
  class Scan {
   public:
    ~Scan();
    Scan(Scan&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), ticket_(other.ticket_) {}
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;
    Scan& operator=(Scan&&) = delete;

    // Stores the folders and the root-folder id that the scan found (see the class comment).
    void store(std::set<std::string> folders, std::string rootID);

   private:
    friend class ReachableFolders;
    Scan(ReachableFolders* owner, std::uint64_t ticket) : owner_(owner), ticket_(ticket) {}
    ReachableFolders* owner_;
    std::uint64_t ticket_;
  };

  ReachableFolders() = default;
  ReachableFolders(const ReachableFolders&) = delete;
  ReachableFolders& operator=(const ReachableFolders&) = delete;

  bool isLoaded() const QM_EXCLUDES(mutex_);
  // The root-folder id found by the stored scan; nothing before the first one.
  std::optional<std::string> rootID() const QM_EXCLUDES(mutex_);
  // Whether `id` is a known folder (false while nothing is loaded).
  bool contains(const std::string& id) const QM_EXCLUDES(mutex_);

  // The parents to show for an item whose service parents are `parents`: unchanged while nothing is
  // loaded; ["root"] when there are none; unchanged when the first is "root", the root-folder id or a
  // known folder; otherwise ["root"].
  std::vector<std::string> reachableParents(const std::vector<std::string>& parents) const QM_EXCLUDES(mutex_);

  // Adds one folder (a folder made here, or one the change feed reported); nothing while not loaded.
  void addFolder(const std::string& id) QM_EXCLUDES(mutex_);

  // Starts a scan; store its result through the returned object.
  Scan beginScan() QM_EXCLUDES(mutex_);

 private:
  void finish(std::uint64_t ticket, std::optional<std::pair<std::set<std::string>, std::string>> result)
      QM_EXCLUDES(mutex_);

  mutable Mutex mutex_;
  std::optional<std::set<std::string>> folders_ QM_GUARDED_BY(mutex_);
  std::optional<std::string> rootID_ QM_GUARDED_BY(mutex_);
  std::uint64_t clock_ QM_GUARDED_BY(mutex_) = 0;         // advanced by every scan start and every addition
  std::uint64_t storedTicket_ QM_GUARDED_BY(mutex_) = 0;  // the ticket of the scan whose result is held
  std::multiset<std::uint64_t> running_ QM_GUARDED_BY(mutex_);  // tickets of scans in progress
  // Additions made while scans run, with the clock value at the time; merged into a scan's result
  // when they happened after it started.
  std::vector<std::pair<std::uint64_t, std::string>> additions_ QM_GUARDED_BY(mutex_);
};

}  // namespace qm
