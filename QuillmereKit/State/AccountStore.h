#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "QuillmereKit/Model/CloudAccount.h"

namespace qm {

// The connected accounts, in "accounts.json" of the shared data folder, in the order the host
// application saved them.
class AccountStore {
 public:
  static constexpr std::string_view fileName = "accounts.json";

  // Empty when the file is missing, unreadable, or does not decode as a whole (one bad account
  // empties the list).
  static std::vector<CloudAccount> load();
  // The list, empty when the file does not exist; nothing when a file is there that cannot be read
  // or decoded, which readers must not take for "no accounts".
  static std::optional<std::vector<CloudAccount>> loadIfReadable();
  // Written only by the host application; a failure is logged.
  static void save(const std::vector<CloudAccount>& accounts);
};

}  // namespace qm
