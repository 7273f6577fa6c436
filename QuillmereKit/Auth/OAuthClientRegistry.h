#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereKit/Auth/OAuthClientCredentials.h"
#include "QuillmereKit/Model/ProviderKind.h"

namespace qm {

// Where client credentials come from (the bundle's info dictionary, read at every call), the fixed
// loopback redirect of sign-in, and which services can be connected.
//
// Info dictionary keys: each service's clientIDKey and clientSecretKey in the service table
// (ServiceDescriptor): "QMGoogleClientID", "QMGoogleClientSecret" (optional), "QMDropboxAppKey",
// "QMMicrosoftClientID". No client id or secret is compiled in.
class OAuthClientRegistry {
 public:
  // The loopback host of the sign-in redirect: an IP literal, which all three services accept and
  // which cannot be answered by another interface or a hosts-file entry.
  static constexpr std::string_view kRedirectHost = "127.0.0.1";
  static constexpr std::uint16_t redirectPort = 53682;
  // "http://127.0.0.1:53682/callback", sent as "redirect_uri" in the authorize request and the code
  // exchange; each service's client registration must list exactly this.
  static constexpr std::string_view redirectURI = "http://127.0.0.1:53682/callback";

  // Nothing when the service is not configured in this bundle: the id key missing, not a string, or
  // only spaces and tabs. The id is returned exactly as stored (untrimmed). For Google Drive a secret of
  // at least one character is added; every other value means no secret.
  static std::optional<OAuthClientCredentials> credentials(ProviderKind provider);
  static bool isConfigured(ProviderKind provider);
  // The services in the order of the service table (googleDrive, dropbox, oneDrive), each only when
  // configured.
  static std::vector<ProviderKind> connectableProviders();

  // For the host application: stores {"clientID": ..., "clientSecret": ...} (trimmed; an empty secret
  // left out) in the keychain item "oauth-client." + the kind's raw value, or removes that item when the
  // trimmed id is empty. Throws the keychain's error. Nothing in the library reads the item.
  static void save(std::string_view clientID, std::optional<std::string_view> clientSecret, ProviderKind provider);
};

}  // namespace qm
