#pragma once

#include <map>
#include <string>
#include <vector>

#include "QuillmereKit/Library/DuplicateGroup.h"

namespace qm {

// Groups files that are copies of one another, across accounts: linked by an equal content hash, or
// by equal name (ignoring case) and size unless their hashes prove them different. Largest saving
// first. Pure: no I/O and no state between calls.
class DuplicateFinder {
 public:
  static std::vector<DuplicateGroup> findDuplicates(const std::vector<CloudItem>& items);

  // Internals, public for their tests.
  static size_t root(size_t position, std::vector<size_t>& parents);
  static std::map<std::string, std::vector<size_t>> nameSizeBuckets(const std::vector<CloudItem>& candidates);
  static bool sharesAlgorithm(const CloudItem& first, const CloudItem& second);
  static bool hasCommonHash(const std::vector<CloudItem>& items);
};

}  // namespace qm
