#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Uuid.h"

namespace qm {

// The items the user hid in the host application, per account, and the hidden items not yet
// reported to the replicated front end as removed. Nothing here throws or reports a failure.
class HiddenItems {
 public:
  static constexpr std::string_view fileName = "hidden-items.json";
  static constexpr std::string_view pendingRemovalsFileName = "pending-removals.json";

  // Read without the lock; empty when there are none.
  static std::set<std::string> ids(const Uuid& account);
  // Adds the ids to the hidden set, then (in a second locked change) to the pending removals.
  static void hide(const std::vector<std::string>& ids, const Uuid& account);
  // Takes the ids out of the hidden set, then out of the pending removals.
  static void unhide(const std::vector<std::string>& ids, const Uuid& account);
  // Removes and returns every pending removal of the account.
  static std::vector<std::string> takePendingRemovals(const Uuid& account);
};

}  // namespace qm
