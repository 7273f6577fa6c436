#pragma once

#include <optional>
#include <string>
#include <vector>

#include "QuillmereKit/Model/CloudItem.h"

namespace qm {

// One page of a folder listing; no next token on the last page.
struct CloudPage {
  std::vector<CloudItem> items;
  std::optional<std::string> nextPageToken;
};

}  // namespace qm
