#include "QuillmereKit/Model/ServiceDescriptor.h"

#include <array>
#include <cstddef>
#include <stdexcept>

#include "Platform/TextCase.h"

namespace qm {
namespace {

using Host = ServiceDescriptor::Host;
using Parameter = ServiceDescriptor::Parameter;

namespace google {
constexpr std::array<std::string_view, 1> kCommandNames = {"google"};
constexpr std::array kHosts = {
    Host{ServiceHost::googleAccounts, "googleAccounts", "https://accounts.google.com"},
    Host{ServiceHost::googleOAuth, "googleOAuth", "https://oauth2.googleapis.com"},
    Host{ServiceHost::googleAPI, "googleAPI", "https://www.googleapis.com", true},
};
// A scope is a name the service knows, not an address: it never follows an endpoint override.
constexpr std::array<std::string_view, 1> kScopes = {"https://www.googleapis.com/auth/drive.file"};
constexpr std::array kAuthorizeParameters = {Parameter{"access_type", "offline"},
                                             Parameter{"prompt", "consent select_account"}};
}  // namespace google

namespace dropbox {
constexpr std::array<std::string_view, 1> kCommandNames = {"dropbox"};
constexpr std::array kHosts = {
    Host{ServiceHost::dropboxWeb, "dropboxWeb", "https://www.dropbox.com"},
    Host{ServiceHost::dropboxAPI, "dropboxAPI", "https://api.dropboxapi.com", true},
    Host{ServiceHost::dropboxContent, "dropboxContent", "https://content.dropboxapi.com", true},
};
constexpr std::array<std::string_view, 5> kScopes = {"account_info.read", "files.metadata.read",
                                                     "files.metadata.write", "files.content.read",
                                                     "files.content.write"};
constexpr std::array kAuthorizeParameters = {Parameter{"token_access_type", "offline"},
                                             Parameter{"force_reapprove", "true"}};
}  // namespace dropbox

namespace microsoft {
constexpr std::array<std::string_view, 1> kCommandNames = {"onedrive"};
constexpr std::array kHosts = {
    Host{ServiceHost::microsoftLogin, "microsoftLogin", "https://login.microsoftonline.com"},
    Host{ServiceHost::microsoftGraph, "microsoftGraph", "https://graph.microsoft.com", true},
};
constexpr std::array<std::string_view, 3> kScopes = {"offline_access", "Files.ReadWrite.All", "User.Read"};
constexpr std::array kAuthorizeParameters = {Parameter{"prompt", "select_account"}};
}  // namespace microsoft

constexpr std::array kServices = {
    ServiceDescriptor{
        .kind = ProviderKind::googleDrive,
        .rawValue = "googleDrive",
        .displayName = "Google Drive",
        .rootFolderName = "My Drive",
        .deletionDescription = "Items will be moved to the Google Drive trash.",
        .commandNames = google::kCommandNames,
        .clientIDKey = "QMGoogleClientID",
        .clientSecretKey = "QMGoogleClientSecret",
        .hosts = google::kHosts,
        .authorize = {ServiceHost::googleAccounts, "/o/oauth2/v2/auth"},
        .token = {ServiceHost::googleOAuth, "/token"},
        .scopes = google::kScopes,
        .authorizeParameters = google::kAuthorizeParameters,
        .itemsPickedInHost = true,
    },
    ServiceDescriptor{
        .kind = ProviderKind::dropbox,
        .rawValue = "dropbox",
        .displayName = "Dropbox",
        .rootFolderName = "Dropbox",
        .deletionDescription = "Deleted items can be restored from Dropbox for a limited time.",
        .commandNames = dropbox::kCommandNames,
        .clientIDKey = "QMDropboxAppKey",
        .hosts = dropbox::kHosts,
        .authorize = {ServiceHost::dropboxWeb, "/oauth2/authorize"},
        .token = {ServiceHost::dropboxAPI, "/oauth2/token"},
        .scopes = dropbox::kScopes,
        .authorizeParameters = dropbox::kAuthorizeParameters,
        .parentsNamedByPath = true,
        .refetchesItemsBeforeUse = true,
    },
    ServiceDescriptor{
        .kind = ProviderKind::oneDrive,
        .rawValue = "oneDrive",
        .displayName = "OneDrive",
        .rootFolderName = "OneDrive",
        .deletionDescription = "Items will be moved to the OneDrive recycle bin.",
        .commandNames = microsoft::kCommandNames,
        .clientIDKey = "QMMicrosoftClientID",
        .hosts = microsoft::kHosts,
        .authorize = {ServiceHost::microsoftLogin, "/common/oauth2/v2.0/authorize"},
        .token = {ServiceHost::microsoftLogin, "/common/oauth2/v2.0/token"},
        .scopes = microsoft::kScopes,
        .authorizeParameters = microsoft::kAuthorizeParameters,
        .tokenRequestsNameScopes = true,
    },
};

// ServiceDescriptor::of finds a kind's entry at the kind's index.
constexpr bool eachKindAtItsIndex() {
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    if (static_cast<std::size_t>(kServices[i].kind) != i) return false;
  }
  return true;
}
static_assert(eachKindAtItsIndex(), "one entry per provider kind, in the order of the enumeration");

// Each host belongs to exactly one service, and the hosts are numbered in the order of the table.
constexpr bool eachHostOnceInOrder() {
  std::size_t next = 0;
  for (const ServiceDescriptor& service : kServices) {
    for (const Host& host : service.hosts) {
      if (static_cast<std::size_t>(host.host) != next++) return false;
    }
  }
  return true;
}
static_assert(eachHostOnceInOrder(), "every service host in one entry, in the order of the enumeration");

}  // namespace

const ServiceDescriptor& ServiceDescriptor::of(ProviderKind kind) { return kServices.at(static_cast<std::size_t>(kind)); }

std::span<const ServiceDescriptor> ServiceDescriptor::all() { return kServices; }

std::optional<ProviderKind> ServiceDescriptor::named(std::string_view name) {
  const std::string lowered = asciiLowercased(name);
  for (const ServiceDescriptor& service : kServices) {
    if (lowered == asciiLowercased(service.rawValue)) return service.kind;
    for (const std::string_view command : service.commandNames) {
      if (lowered == command) return service.kind;
    }
  }
  return std::nullopt;
}

std::string ServiceDescriptor::commandNameChoices(std::string_view separator, std::string_view lastSeparator) {
  std::string joined;
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    if (i > 0) joined += i + 1 == kServices.size() ? lastSeparator : separator;
    joined += kServices[i].commandNames.front();
  }
  return joined;
}

const ServiceDescriptor::Host& ServiceDescriptor::hostEntry(ServiceHost host) {
  for (const ServiceDescriptor& service : kServices) {
    for (const Host& entry : service.hosts) {
      if (entry.host == host) return entry;
    }
  }
  throw std::out_of_range("no service has this host");
}

}  // namespace qm
