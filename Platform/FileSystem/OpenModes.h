#pragma once

namespace fsk {

// The access an open asks for, or (on close) the access the item's remaining opens still hold.
struct OpenModes {
  bool read = false;
  bool write = false;

  bool any() const { return read || write; }
  bool operator==(const OpenModes&) const = default;
};

}  // namespace fsk
