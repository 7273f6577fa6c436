#pragma once

#include <optional>
#include <span>

namespace qm {

// When a request that the other side turned away for now is tried again: which answers are waited
// for, how many repeats one call makes, and how long each wait is. A policy only decides; the caller
// sleeps through its own Sleeper and gives its own error once the repeats are spent.
//
// Every such decision of the system is one of the named policies at the end, and they differ on
// purpose: a caller that blocks a user's request gives up on a long wait, a reader of content that is
// needed anyway waits longer and more often, and an upload that found its file changed or moved tries
// again at once.
struct RetryPolicy {
  // What a wait named by the answer (its "Retry-After") longer than `longestWait` leads to.
  enum class LongWait {
    giveUp,   // no wait: the call ends at once
    shorten,  // a wait of `longestWait`
  };

  // HTTP statuses that are waited for and repeated. Replies that a service's own error body marks as
  // a rate limit under another status are waited for too; telling those is the caller's.
  std::span<const int> statuses;
  // Repeats after the first try, all causes together.
  int repeats = 0;
  // The wait when the answer names none: firstWait + waitStep x the waits already made.
  double firstWait = 0;
  double waitStep = 0;
  double longestWait = 0;
  LongWait longWait = LongWait::shorten;

  bool retries(int status) const;
  bool mayRepeat(int repeatsMade) const { return repeatsMade < repeats; }
  // The wait before the next repeat, given the wait the answer named (any number of seconds, infinity
  // included; nothing when it named none) and the waits already made. Nothing when the policy gives up
  // rather than wait that long.
  std::optional<double> wait(std::optional<double> named, int waitsMade) const;

  // A request of the authorised client to a service's API: 429 and 503 twice at most, 2 s and then
  // 4 s, and a named wait over 30 s is not waited for.
  static constexpr RetryPolicy authorizedRequests() {
    return {.statuses = kAuthorizedRequestStatuses,
            .repeats = 2,
            .firstWait = 2,
            .waitStep = 2,
            .longestWait = 30,
            .longWait = LongWait::giveUp};
  }

  // A ranged GET of a file's content: 429 and the server errors that pass (500, 502, 503, 504) three
  // times at most, 1 s each, and a named wait is cut to 10 s.
  static constexpr RetryPolicy rangeReads() {
    return {.statuses = kRangeReadStatuses,
            .repeats = 3,
            .firstWait = 1,
            .waitStep = 0,
            .longestWait = 10,
            .longWait = LongWait::shorten};
  }

  // The write-back's replacement of a file's content when the service showed the file changed (a
  // conflict) or moved meanwhile: two repeats, at once, each against the file fetched again. No
  // status of its own: the service's answers reach it as errors of the provider.
  static constexpr RetryPolicy contentReplacement() { return {.repeats = 2}; }

 private:
  static constexpr int kAuthorizedRequestStatuses[] = {429, 503};
  static constexpr int kRangeReadStatuses[] = {429, 500, 502, 503, 504};
};

}  // namespace qm
