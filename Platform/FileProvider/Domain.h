#pragma once

#include <string>

namespace qm::fp {

// One domain of replicated items: what the system creates an extension instance for.
struct Domain {
  std::string identifier;
  std::string displayName;

  bool operator==(const Domain&) const = default;
};

}  // namespace qm::fp
