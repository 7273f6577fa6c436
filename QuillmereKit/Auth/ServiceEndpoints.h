#pragma once

// The base URLs of every host the system talks to: the services' APIs and their OAuth servers, as the
// service table (ServiceDescriptor) lists them.
//
// Each host defaults to the service's published HTTPS base URL. The bundle's info dictionary may point
// any of them at another base URL, which is how tests, the local demo and self-hosted setups reach a
// fake service. Nothing else changes endpoints.
//
// Info dictionary key "QMServiceEndpoints": an object from host name (serviceHostKey below) to base URL,
// for example
//
//   "QMServiceEndpoints": {
//     "googleOAuth": "http://127.0.0.1:40123",
//     "googleAPI":   "http://127.0.0.1:40124/google"
//   }
//
// Host names: the keys of the service table's hosts ("googleAccounts", "googleOAuth", "googleAPI",
// "dropboxWeb", "dropboxAPI", "dropboxContent", "microsoftLogin", "microsoftGraph").
//
// A base URL is "https://host[:port][/path]" for any host, or "http://host[:port][/path]" only when the
// host is a loopback address (127.0.0.0/8, [::1] or "localhost"). It carries no user name, password,
// query or fragment; one trailing "/" is dropped. A value that breaks these rules (or is not a string)
// is ignored with one error line in the log, and the published default stays in effect, so a mistyped
// override can never send tokens over plain HTTP to another machine.
//
// The OAuth scope URL of Google Drive is an identifier, not an endpoint, and is never overridden; nor is
// the sign-in redirect host, the literal "127.0.0.1" (OAuthClientRegistry::kRedirectHost).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereKit/Model/ProviderKind.h"
#include "QuillmereKit/Model/ServiceHost.h"

namespace qm {

class ServiceEndpoints {
 public:
  static constexpr std::string_view kInfoKey = "QMServiceEndpoints";

  // The base URL in effect (override or default), without a trailing "/". Read at every call.
  static std::string baseURL(ServiceHost host);
  // baseURL(host) + path; `path` starts with "/" (e.g. "/drive/v3/files").
  static std::string url(ServiceHost host, std::string_view path);

  static std::string defaultBaseURL(ServiceHost host);
  // The name of the host in the override dictionary ("googleAPI", ...).
  static std::string_view serviceHostKey(ServiceHost host);

  // The API hosts whose requests carry an account's bearer token (the table's carriesToken): googleAPI
  // for Google Drive; dropboxAPI and dropboxContent for Dropbox; microsoftGraph for OneDrive.
  static std::vector<ServiceHost> apiHosts(ProviderKind provider);
  // True when `url` has the origin (scheme, host, port) of one of the provider's API hosts as currently
  // configured. The bearer token goes only to such URLs, never to a link handed out by a service.
  static bool isTokenOrigin(ProviderKind provider, std::string_view url);

  // `value` as a base URL when it obeys the rules above (trailing "/" dropped); nothing otherwise.
  static std::optional<std::string> validatedBaseURL(std::string_view value);
};

}  // namespace qm
