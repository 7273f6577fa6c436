#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The origin of an http(s) URL: scheme and host in lower case, and the port with the scheme's default
// filled in. Two URLs share an origin when all three are equal; a credential meant for one origin is
// never sent to another.
struct URLOrigin {
  std::string scheme;
  std::string host;  // an IPv6 address keeps its brackets, as in the URL
  int port = 0;

  // The origin of an absolute http or https URL; nothing for any other text.
  static std::optional<URLOrigin> of(std::string_view url);

  bool operator==(const URLOrigin&) const = default;
};

}  // namespace qm
