#pragma once

#include <cstdint>
#include <optional>

namespace fsk {

// The attributes a caller asks to change. Only the size is carried: the volume supports no other
// change, and callers drop mode, owner and time changes before they get here.
struct SetAttributesRequest {
  std::optional<std::uint64_t> size;

  bool isSizeSet() const { return size.has_value(); }
};

}  // namespace fsk
