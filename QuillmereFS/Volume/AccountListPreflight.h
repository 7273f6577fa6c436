#pragma once

#include <optional>
#include <string>

namespace qm::fs {

// What quillmere-fs checks of the account list before it mounts.
class AccountListPreflight {
 public:
  // Why there is nothing to mount, for the person at the terminal: no accounts yet, or an account
  // list that cannot be read (named, so it can be mended; an empty volume would hide it). Nothing
  // when the list holds an account.
  static std::optional<std::string> problem();
};

}  // namespace qm::fs
