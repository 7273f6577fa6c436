#include "QuillmereKit/Auth/OAuthClientRegistry.h"

#include "Platform/BundleInfo.h"
#include "Platform/Json.h"
#include "QuillmereKit/Auth/KeychainStore.h"

namespace qm {
namespace {

struct Keys {
  const char* clientID;
  const char* clientSecret;  // null when the service has none
};

Keys keysOf(ProviderKind provider) {
  switch (provider) {
    case ProviderKind::googleDrive: return {"QMGoogleClientID", "QMGoogleClientSecret"};
    case ProviderKind::dropbox: return {"QMDropboxAppKey", nullptr};
    case ProviderKind::oneDrive: return {"QMMicrosoftClientID", nullptr};
  }
  return {"", nullptr};
}

bool isBlankHorizontally(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

std::string trimmedOfWhitespaceAndNewlines(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(kWhitespace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::optional<OAuthClientCredentials> OAuthClientRegistry::credentials(ProviderKind provider) {
  const Json info = BundleInfo::main();
  const Keys keys = keysOf(provider);
  const auto id = info.find(keys.clientID);
  if (id == info.end() || !id->is_string()) return std::nullopt;
  const auto& clientID = id->get_ref<const std::string&>();
  // Only spaces and tabs count as blank; a line break is content.
  if (isBlankHorizontally(clientID)) return std::nullopt;
  OAuthClientCredentials credentials{.clientID = clientID};
  if (keys.clientSecret != nullptr) {
    const auto secret = info.find(keys.clientSecret);
    if (secret != info.end() && secret->is_string() && !secret->get_ref<const std::string&>().empty()) {
      credentials.clientSecret = secret->get<std::string>();
    }
  }
  return credentials;
}

bool OAuthClientRegistry::isConfigured(ProviderKind provider) { return credentials(provider).has_value(); }

std::vector<ProviderKind> OAuthClientRegistry::connectableProviders() {
  std::vector<ProviderKind> kinds;
  for (const ProviderKind kind : kAllProviderKinds) {
    if (isConfigured(kind)) kinds.push_back(kind);
  }
  return kinds;
}

void OAuthClientRegistry::save(std::string_view clientID, std::optional<std::string_view> clientSecret,
                               ProviderKind provider) {
  const std::string key = "oauth-client." + std::string(rawValue(provider));
  const std::string id = trimmedOfWhitespaceAndNewlines(clientID);
  if (id.empty()) {
    KeychainStore::remove(key);
    return;
  }
  std::optional<std::string> secret;
  if (clientSecret) {
    if (auto trimmed = trimmedOfWhitespaceAndNewlines(*clientSecret); !trimmed.empty()) secret = std::move(trimmed);
  }
  const Json stored = JsonWriter(DateCoding::secondsSinceReferenceDate)
                          .set("clientID", id)
                          .set("clientSecret", secret)
                          .take();
  KeychainStore::set(dumpJson(stored), key);
}

}  // namespace qm
