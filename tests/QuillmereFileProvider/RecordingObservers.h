/*
 * Collects the callbacks of an enumeration so that a test can wait for its end and then inspect
 * it. Callbacks may come from another thread: they write under a mutex, and the finishing call
 * wakes the waiter. The public fields and the accessors error() and anchor() take no lock, so read
 * them after wait() has returned true.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "Platform/FileProvider/ChangeObserver.h"
#include "Platform/FileProvider/EnumerationObserver.h"

namespace qm::testing {

// Records what an enumerator reports; wait() returns once it finished (or fails the test after 20 s).
class RecordingListObserver : public fp::EnumerationObserver {
 public:
  void didEnumerateItems(std::vector<fp::Item> items) override {
    std::lock_guard lock(mutex_);
    batches.push_back(std::move(items));
  }
  void finishEnumeratingUpToPage(std::optional<fp::Page> page) override { finish(std::move(page)); }
  void finishEnumeratingWithError(fp::Error error) override { finish(std::move(error)); }

  bool wait() {
    // The predicate tests the counter, so a finish that came before wait() is noticed too. A
    // timeout returns false, which the caller has to assert on.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return finishes > 0; });
  }
  bool finished() {
    std::lock_guard lock(mutex_);
    return finishes > 0;
  }

  std::vector<std::vector<fp::Item>> batches;
  // Holds monostate until the enumeration finishes, then a page (possibly nullopt) or an error.
  std::variant<std::monostate, std::optional<fp::Page>, fp::Error> result;
  int finishes = 0;

 private:
  template <class T>
  void finish(T value) {
    std::lock_guard lock(mutex_);
    // The first outcome is kept, but later ones still raise the counter, so a test can detect a
    // double finish.
    if (++finishes == 1) result = std::move(value);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
};

class RecordingChangeObserver : public fp::ChangeObserver {
 public:
  // One event per callback, with one of the two lists filled. A single sequence preserves the
  // order between updates and deletions.
  struct Event {
    std::vector<fp::Item> updated;
    std::vector<fp::ItemIdentifier> deleted;
  };
  void didUpdateItems(std::vector<fp::Item> items) override {
    std::lock_guard lock(mutex_);
    events.push_back(Event{std::move(items), {}});
  }
  void didDeleteItemsWithIdentifiers(std::vector<fp::ItemIdentifier> ids) override {
    std::lock_guard lock(mutex_);
    events.push_back(Event{{}, std::move(ids)});
  }
  void finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor anchor, bool more) override {
    finish(std::make_pair(std::move(anchor), more));
  }
  void finishEnumeratingWithError(fp::Error error) override { finish(std::move(error)); }

  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return finishes > 0; });
  }
  const fp::Error* error() const { return std::get_if<fp::Error>(&result); }
  std::optional<std::pair<fp::SyncAnchor, bool>> anchor() const {
    // Gives nullopt both before the finish and after an error.
    if (const auto* a = std::get_if<std::pair<fp::SyncAnchor, bool>>(&result)) return *a;
    return std::nullopt;
  }

  std::vector<Event> events;
  std::variant<std::monostate, std::pair<fp::SyncAnchor, bool>, fp::Error> result;
  int finishes = 0;

 private:
  template <class T>
  void finish(T value) {
    std::lock_guard lock(mutex_);
    if (++finishes == 1) result = std::move(value);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace qm::testing
