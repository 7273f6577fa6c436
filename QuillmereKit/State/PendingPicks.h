#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Platform/Uuid.h"

namespace qm {

// Google Drive items the user picked in the host application that the replicated front end has not
// yet reported as new, per account. Nothing here throws or reports a failure.
class PendingPicks {
 public:
  static constexpr std::string_view fileName = "pending-picks.json";

  static void add(const std::vector<std::string>& ids, const Uuid& account);
  // Removes and returns every pending pick of the account.
  static std::vector<std::string> take(const Uuid& account);
};

}  // namespace qm
