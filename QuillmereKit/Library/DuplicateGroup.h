#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QuillmereKit/Model/CloudItem.h"

namespace qm {

// Files that are copies of one another, newest first.
struct DuplicateGroup {
  enum class Confidence { identical, likely };

  std::string id;  // the items' ids, sorted and joined with ","
  std::vector<CloudItem> items;
  Confidence confidence = Confidence::likely;
  std::int64_t fileSize = 0;  // the largest size among the items

  // The bytes freed if all but one copy were deleted; saturates instead of overflowing.
  std::int64_t recoverableBytes() const;
  // The name of the first item, or "".
  std::string displayName() const { return items.empty() ? std::string() : items.front().name; }
};

}  // namespace qm
