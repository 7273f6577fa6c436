#include "QuillmereKit/Model/PageTokenGuard.h"

#include "QuillmereKit/Model/CloudError.h"

namespace qm {

const std::string& PageTokenGuard::next(const std::string& token) {
  const auto [it, isNew] = seen_.insert(token);
  if (!isNew) throw CloudError::invalidResponse("The service repeated a page of its listing.");
  return *it;
}

}  // namespace qm
