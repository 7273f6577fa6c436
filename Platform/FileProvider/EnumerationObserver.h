#pragma once

#include <optional>
#include <vector>

#include "Platform/FileProvider/Bytes.h"
#include "Platform/FileProvider/Error.h"
#include "Platform/FileProvider/Item.h"

namespace qm::fp {

// Receives one page of a container's listing. The enumerator calls didEnumerateItems any number of
// times, then exactly one of the two finish calls.
class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void didEnumerateItems(std::vector<Item> items) = 0;
  // The next page to ask for, or nothing when the listing is complete.
  virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
};

}  // namespace qm::fp
