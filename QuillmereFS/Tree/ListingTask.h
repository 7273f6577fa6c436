#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/Mutex.h"
#include "QuillmereFS/Tree/Node.h"

namespace qm::fs {

// One folder listing, shared by every caller that needs the folder while it runs: a handle that
// copies cheaply and compares by identity.
//
// The listing runs under a stop token of its own. Each caller that waits for it joins it first; a
// waiter whose own task is cancelled stops waiting at once, and when it was the last one waiting the
// listing is cancelled too, since nobody needs its result any more. A listing that nobody waits for
// (a refresh in the background) is never cancelled this way. A cancelled listing takes no new
// waiters: a caller then starts another.
class ListingTask {
 public:
  using Result = std::vector<NodePtr>;

  // No listing.
  ListingTask() = default;
  // A new listing, not yet finished.
  static ListingTask started();

  bool valid() const { return state_ != nullptr; }
  bool operator==(const ListingTask& other) const { return state_ == other.state_; }

  // --- The listing's side
  std::stop_token stopToken() const;
  // The first of these settles the listing; later ones change nothing.
  void succeed(Result result) const;
  void fail(std::exception_ptr error) const;

  // Stops the listing whoever waits for it (the volume's end): its requests see the cancellation and no
  // caller joins it any more.
  void cancel() const;

  // --- The waiters' side
  // True once the listing ended, with its result or its error.
  bool isDone() const;
  // True once the last waiter left it early: no further caller joins it.
  bool isCancelled() const;
  // Joins as a waiter; false (not joined) when the listing was cancelled.
  bool join() const;
  // How many joined and have not left yet.
  int waiters() const;
  // Waits, as a waiter that joined, until the listing ends, and leaves. Returns its result or throws
  // its error; throws CancellationError as soon as the calling task is cancelled.
  const Result& wait() const;

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace qm::fs
