#pragma once

#include <optional>
#include <string>

namespace qm {

// The application's client registration at one service.
struct OAuthClientCredentials {
  // The client id (Google, Microsoft) or the app key (Dropbox).
  std::string clientID;
  // Only Google Drive can have one; it is sent only when present.
  std::optional<std::string> clientSecret;

  bool operator==(const OAuthClientCredentials&) const = default;
};

}  // namespace qm
