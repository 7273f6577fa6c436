#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The parts of a request target that a browser sends back to the loopback listener: the path,
// percent-decoded, and the query, kept as sent. Query items are read the way browsers write them:
// split at "&", then at the first "=", name and value percent-decoded ("+" stays "+").
struct UrlComponents {
  struct QueryItem {
    std::string name;
    std::optional<std::string> value;  // nothing when the item has no "="
    bool operator==(const QueryItem&) const = default;
  };

  std::string path;
  std::optional<std::string> query;  // nothing when the target has no "?"

  // In the order of the query; none when there is no query or it is empty.
  std::vector<QueryItem> queryItems() const;

  // Parses an origin-form ("/callback?code=x") or absolute-form target. Nothing when it holds a
  // character that a URL cannot hold (space, control, non-ASCII, ...), a malformed percent escape, or
  // escapes that decode to invalid UTF-8.
  static std::optional<UrlComponents> parse(std::string_view target);
};

}  // namespace qm
