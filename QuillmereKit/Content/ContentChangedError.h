#pragma once

#include <cstdint>
#include <optional>

#include "QuillmereKit/Model/CloudError.h"

namespace qm {

// A content reply showed that the service now holds another version of the file than the item it
// was read for: another size, or no byte where the item still has some. Whatever was read of the
// range belongs to the new version. It is a CloudError (invalidResponse) to every caller that does
// not look for it, so a read that cannot start over fails with its message.
class ContentChangedError : public CloudError {
 public:
  // `size`: what the service says the file holds now, when its reply said so.
  explicit ContentChangedError(std::optional<std::int64_t> size);

  const std::optional<std::int64_t>& size() const { return size_; }

 private:
  std::optional<std::int64_t> size_;
};

}  // namespace qm
