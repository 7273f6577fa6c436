#pragma once

#include <cstdint>
#include <optional>

#include "Platform/Date.h"
#include "Platform/FileProvider/ItemIdentifier.h"
#include "Platform/FileProvider/ItemVersion.h"
#include "Platform/FileProvider/OptionBits.h"
#include "Platform/FileProvider/UTType.h"

namespace qm::fp {

// What the system knows of one item: the properties an extension answers. A plain value, never
// changed once made; the system reads it on any thread.
struct Item {
  ItemIdentifier itemIdentifier;
  ItemIdentifier parentItemIdentifier;
  std::string filename;
  UTType contentType = UTType::data();
  std::optional<std::int64_t> documentSize;
  std::optional<Date> contentModificationDate;
  ItemCapabilities::Bits capabilities = 0;
  ItemVersion itemVersion;
  int contentPolicy = ContentPolicy::inherited;

  bool operator==(const Item&) const = default;
};

}  // namespace qm::fp
