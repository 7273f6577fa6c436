/*
 * Builds the error as an invalidResponse CloudError with a fixed message and keeps the reported
 * size beside it.
 */
#include "QuillmereKit/Content/ContentChangedError.h"

namespace qm {

ContentChangedError::ContentChangedError(std::optional<std::int64_t> size)
    : CloudError(CloudError::invalidResponse("The file changed at the service while it was read.")), size_(size) {}

}  // namespace qm
