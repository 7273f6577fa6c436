#pragma once

#include <optional>
#include <set>
#include <string>

namespace qm {

// Follows the page tokens (or next-page links) of one paged listing and stops it when the service
// hands out a token it handed out before: following it would ask for the same pages for ever.
class PageTokenGuard {
 public:
  PageTokenGuard() = default;
  // A walk that started from `first` (a token the caller was given).
  explicit PageTokenGuard(std::string first) { seen_.insert(std::move(first)); }

  // Records the next token; throws CloudError::invalidResponse when it was seen in this walk already.
  const std::string& next(const std::string& token);
  // The same for an optional token (nothing is recorded for none).
  void next(const std::optional<std::string>& token) {
    if (token) next(*token);
  }

 private:
  std::set<std::string> seen_;
};

}  // namespace qm
