#include "QuillmereKit/Auth/AuthorizedHTTPClient.h"

#include <stdexcept>

#include "QuillmereKit/Auth/ServiceEndpoints.h"

namespace qm {

AuthorizedHTTPClient::AuthorizedHTTPClient(std::shared_ptr<TokenManager> tokens, ErrorMapper mapError,
                                           std::shared_ptr<HttpTransport> transport, std::shared_ptr<Sleeper> sleeper)
    : tokens_(std::move(tokens)), mapError_(std::move(mapError)), transport_(std::move(transport)),
      sleeper_(std::move(sleeper)) {}

bool AuthorizedHTTPClient::mayCarryToken(std::string_view url) const {
  return ServiceEndpoints::isTokenOrigin(tokens_->provider(), url);
}

AuthorizedHTTPClient::Reply AuthorizedHTTPClient::send(const HttpRequest&, const Body&, bool,
                                                       const ProgressHandler&) const {
  throw std::logic_error("not implemented yet");
}

void AuthorizedHTTPClient::download(const HttpRequest&, const std::filesystem::path&, bool,
                                    const ProgressHandler&) const {
  throw std::logic_error("not implemented yet");
}

Json AuthorizedHTTPClient::parseReply(const std::string& body) {
  try {
    return parseJson(body);
  } catch (const DecodingError& e) {
    throw CloudError::invalidResponse(e.what());
  }
}

}  // namespace qm
