#pragma once

#include "Platform/FileProvider/Bytes.h"

namespace qm::fp {

// What the system compares to learn whether an item's contents or its metadata changed.
struct ItemVersion {
  Bytes contentVersion;
  Bytes metadataVersion;

  bool operator==(const ItemVersion&) const = default;
};

}  // namespace qm::fp
