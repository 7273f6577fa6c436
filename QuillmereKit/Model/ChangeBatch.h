#pragma once

#include <string>
#include <vector>

#include "QuillmereKit/Model/CloudItem.h"

namespace qm {

// One step of an account's change feed. Callers call again at once with nextToken while hasMore.
struct ChangeBatch {
  std::vector<CloudItem> updated;
  std::vector<std::string> deletedIDs;
  std::vector<std::string> deletedPaths;  // for services that report removals by path
  std::string nextToken;
  bool hasMore = false;
};

}  // namespace qm
