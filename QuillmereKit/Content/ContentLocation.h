#pragma once

#include <optional>
#include <string>

#include "Platform/Date.h"

namespace qm {

// A direct download link of one item: where ranged GETs for its bytes go, whether they carry the
// account's bearer token, and until when the link works.
struct ContentLocation {
  // A link this close to its expiry (or closer) is not handed out any more: a read that starts now
  // must still find it working.
  static constexpr double kStaleMarginSeconds = 60;

  std::string url;
  // True for links on the service's own API that need the bearer token; false for pre-authorised
  // links, which never carry it.
  bool authorize = false;
  // Absent for links that never expire.
  std::optional<Date> expires;

  // True when the link never expires or expires strictly more than 60 seconds after `now`.
  bool isUsable(Date now) const;

  bool operator==(const ContentLocation&) const = default;
};

}  // namespace qm
