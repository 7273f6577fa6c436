/*
 * Builds a service's OAuth settings from its row in the service table, with both URLs resolved
 * through ServiceEndpoints.
 */
#include "QuillmereKit/Auth/OAuthEndpoints.h"

#include "QuillmereKit/Auth/ServiceEndpoints.h"
#include "QuillmereKit/Model/ServiceDescriptor.h"

namespace qm {

OAuthEndpoints OAuthEndpoints::forProvider(ProviderKind provider) {
  const ServiceDescriptor& service = ServiceDescriptor::of(provider);
  OAuthEndpoints e;
  e.authorizeURL = ServiceEndpoints::url(service.authorize.host, service.authorize.path);
  e.tokenURL = ServiceEndpoints::url(service.token.host, service.token.path);
  e.scopes.assign(service.scopes.begin(), service.scopes.end());
  for (const ServiceDescriptor::Parameter& parameter : service.authorizeParameters) {
    // emplace() keeps the first value if the table names a parameter twice.
    e.extraAuthorizeParameters.emplace(parameter.name, parameter.value);
  }
  return e;
}

std::string OAuthEndpoints::joinedScopes() const {
  std::string joined;
  for (const auto& scope : scopes) {
    // The space goes before each scope but the first: "a", "b" gives "a b", and no scopes give an
    // empty string.
    if (!joined.empty()) joined += ' ';
    joined += scope;
  }
  return joined;
}

}  // namespace qm
