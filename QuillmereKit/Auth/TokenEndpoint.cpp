#include "QuillmereKit/Auth/TokenEndpoint.h"

#include <stdexcept>

namespace qm {

TokenEndpoint TokenEndpoint::shared() { throw std::logic_error("TokenEndpoint::shared is not available yet"); }

TokenEndpoint::TokenEndpoint(std::shared_ptr<HttpTransport> transport, std::shared_ptr<Clock> clock)
    : transport_(std::move(transport)), clock_(std::move(clock)) {}

OAuthTokens TokenEndpoint::refresh(ProviderKind, const std::string&) const {
  throw std::logic_error("not implemented yet");
}

OAuthTokens TokenEndpoint::exchangeCode(ProviderKind, const std::string&, const std::string&) const {
  throw std::logic_error("not implemented yet");
}

OAuthTokens TokenEndpoint::request(const std::string&, const std::map<std::string, std::string>&, ProviderKind,
                                   const std::optional<std::string>&) const {
  throw std::logic_error("not implemented yet");
}

}  // namespace qm
