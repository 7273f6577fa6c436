#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "QuillmereKit/Model/ProviderKind.h"
#include "QuillmereKit/Model/ServiceHost.h"

namespace qm {

// One cloud service as the rest of the system knows it: its names, its sign-in, its hosts and how it
// names things. Everything outside the service's provider reads the service from this table, so no
// code asks which service it is talking to; a new service is one more entry (and its provider).
struct ServiceDescriptor {
  struct Host {
    ServiceHost host;
    // The host's name in the endpoint overrides of the bundle's info dictionary.
    std::string_view key;
    std::string_view defaultBaseURL;
    // Requests to this host carry the account's bearer token.
    bool carriesToken = false;
  };
  struct Endpoint {
    ServiceHost host;
    std::string_view path;
  };
  struct Parameter {
    std::string_view name;
    std::string_view value;
  };

  ProviderKind kind;
  // The name stored in account records and upload records.
  std::string_view rawValue;
  std::string_view displayName;
  // The name the service gives the top of an account.
  std::string_view rootFolderName;
  // What becomes of an item the volume deletes.
  std::string_view deletionDescription;
  // What `quillmere account add` accepts besides the stored name (any letter case); the first is the
  // one shown.
  std::span<const std::string_view> commandNames;

  // The bundle's info keys of the OAuth client; no secret key when the service has none.
  std::string_view clientIDKey;
  std::string_view clientSecretKey;
  std::span<const Host> hosts;
  Endpoint authorize;
  Endpoint token;
  // In request order.
  std::span<const std::string_view> scopes;
  // Further query parameters of the authorize request.
  std::span<const Parameter> authorizeParameters;
  // Token requests (code exchange and refresh) repeat the scopes.
  bool tokenRequestsNameScopes = false;

  // Listings and change feeds name an item's parent by its path, not by an id: the front ends file
  // folders by path to place the items they list.
  bool parentsNamedByPath = false;
  // The service works on items by their current path, which only it knows for sure: an item held since
  // a listing is fetched afresh before an operation uses it.
  bool refetchesItemsBeforeUse = false;
  // The app sees only the items the user opened with it or picked in the host application: the
  // replicated front end reports the picks (PendingPicks) as they arrive.
  bool itemsPickedInHost = false;

  static const ServiceDescriptor& of(ProviderKind kind);
  // Every service, in the order they are offered.
  static std::span<const ServiceDescriptor> all();
  // The service `name` names on the command line: a command name or the stored name, in any letter
  // case.
  static std::optional<ProviderKind> named(std::string_view name);
  // The shown command names of every service, joined: ("|", "|") gives "google|dropbox|onedrive".
  static std::string commandNameChoices(std::string_view separator, std::string_view lastSeparator);
  // The entry of `host`.
  static const Host& hostEntry(ServiceHost host);
};

}  // namespace qm
