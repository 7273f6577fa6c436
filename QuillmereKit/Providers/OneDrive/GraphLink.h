#pragma once

#include <string_view>

namespace qm {

// Which URLs handed out by Graph (next-page and delta links) or kept by callers (page and change
// tokens) may be requested with the account's bearer token: those under the configured Graph base
// URL's own path, on its origin (scheme, host, port). A link anywhere else - another host, plain http
// where the base is https, a path outside the API version, dot segments that would climb out of it -
// never gets the token.
class GraphLink {
 public:
  // `base` is the Graph base URL in effect, such as "https://graph.microsoft.com/v1.0".
  static bool isTrusted(std::string_view url, std::string_view base);
};

}  // namespace qm
