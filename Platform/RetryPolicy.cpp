/*
 * Decides which HTTP statuses are repeated and turns a named or computed wait into a pause, a
 * pause cut to the limit, or a refusal.
 */
#include "Platform/RetryPolicy.h"

#include <algorithm>

namespace qm {

bool RetryPolicy::retries(int status) const { return std::ranges::find(statuses, status) != statuses.end(); }

std::optional<double> RetryPolicy::wait(std::optional<double> named, int waitsMade) const {
  const double seconds = named.value_or(firstWait + waitStep * waitsMade);
  if (seconds <= longestWait) return seconds;
  // A named 45 s against a limit of 30 gives nothing here; under shorten it becomes 30.
  if (longWait == LongWait::giveUp) return std::nullopt;
  return longestWait;
}

}  // namespace qm
