#pragma once

#include <string>

namespace qm {

// What a provider reports about the signed-in user.
struct AccountProfile {
  std::string providerUserID;
  std::string email;
  std::string displayName;

  bool operator==(const AccountProfile&) const = default;
};

}  // namespace qm
