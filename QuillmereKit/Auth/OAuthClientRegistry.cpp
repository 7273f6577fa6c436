/*
 * Reads each service's client id and optional secret from the bundle's info dictionary, and writes
 * credentials supplied by the host to the keychain. The two paths do not meet: what save() stores
 * does not change what credentials() returns. isConfigured() and connectableProviders() both rest
 * on credentials(), so they follow its rule for what counts as configured.
 */
#include "QuillmereKit/Auth/OAuthClientRegistry.h"

#include "Platform/BundleInfo.h"
#include "Platform/Json.h"
#include "QuillmereKit/Auth/KeychainStore.h"
#include "QuillmereKit/Model/ServiceDescriptor.h"

namespace qm {
namespace {

// Empty text counts as blank too, since nothing is found in it.
bool isBlankHorizontally(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// Both ends are cut and inner whitespace stays: " a b\n" has first 1 and last 3, which gives "a
// b".
std::string trimmedOfWhitespaceAndNewlines(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(kWhitespace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::optional<OAuthClientCredentials> OAuthClientRegistry::credentials(ProviderKind provider) {
  // Kept in a local because clientID below is a reference into it.
  const Json info = BundleInfo::main();
  const ServiceDescriptor& service = ServiceDescriptor::of(provider);
  const auto id = info.find(service.clientIDKey);
  if (id == info.end() || !id->is_string()) return std::nullopt;
  const auto& clientID = id->get_ref<const std::string&>();
  // Only spaces and tabs count as blank; a line break is content.
  if (isBlankHorizontally(clientID)) return std::nullopt;
  OAuthClientCredentials credentials{.clientID = clientID};
  // An empty key in the service table means the service has no secret to look up.
  if (!service.clientSecretKey.empty()) {
    const auto secret = info.find(service.clientSecretKey);
    if (secret != info.end() && secret->is_string() && !secret->get_ref<const std::string&>().empty()) {
      credentials.clientSecret = secret->get<std::string>();
    }
  }
  return credentials;
}

bool OAuthClientRegistry::isConfigured(ProviderKind provider) { return credentials(provider).has_value(); }

std::vector<ProviderKind> OAuthClientRegistry::connectableProviders() {
  std::vector<ProviderKind> kinds;
  for (const ServiceDescriptor& service : ServiceDescriptor::all()) {
    if (isConfigured(service.kind)) kinds.push_back(service.kind);
  }
  return kinds;
}

void OAuthClientRegistry::save(std::string_view clientID, std::optional<std::string_view> clientSecret,
                               ProviderKind provider) {
  const std::string key = "oauth-client." + std::string(rawValue(provider));
  const std::string id = trimmedOfWhitespaceAndNewlines(clientID);
  // A blank id removes the whole item, and any secret passed along with it is ignored.
  if (id.empty()) {
    KeychainStore::remove(key);
    return;
  }
  std::optional<std::string> secret;
  if (clientSecret) {
    // A secret of nothing but whitespace is treated like one that was not given.
    if (auto trimmed = trimmedOfWhitespaceAndNewlines(*clientSecret); !trimmed.empty()) secret = std::move(trimmed);
  }
  const Json stored = JsonWriter(DateCoding::secondsSinceReferenceDate)
                          .set("clientID", id)
                          .set("clientSecret", secret)
                          .take();
  KeychainStore::set(dumpJson(stored), key);
}

}  // namespace qm
