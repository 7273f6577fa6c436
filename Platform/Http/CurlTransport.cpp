#include "Platform/Http/CurlTransport.h"

#include <optional>

#include "Platform/Http/CurlHandlePool.h"
#include "Platform/Http/CurlTransfer.h"
#include "Platform/Http/RequestChecks.h"
#include "Platform/Http/URLOrigin.h"
#include "Platform/Task.h"
#include "Platform/TransportError.h"

namespace qm {
namespace {

// A 307 or 308 repeats the request with its body; a body is never sent again to another origin than
// the one it was meant for (it may hold a client secret, a refresh token or a file's contents).
bool wouldReplayBodyElsewhere(const CurlExchange& exchange, int status, const std::string& target,
                              const URLOrigin& origin) {
  if (status != 307 && status != 308) return false;
  const bool carriesBody = exchange.hasBody() || exchange.method == "POST" || exchange.method == "PUT" ||
                           exchange.method == "PATCH";
  return carriesBody && URLOrigin::of(target) != origin;
}

// The request for the next hop of a redirect chain, changed in place.
void followRedirect(CurlExchange& exchange, int status, std::string target, const URLOrigin& origin) {
  exchange.url = checkedURL(target);
  // The bearer token belongs to the origin it was meant for; once the chain leaves that origin it is
  // never sent again, even if a later hop comes back.
  if (URLOrigin::of(exchange.url) != origin) exchange.headers.remove("Authorization");
  const bool becomesGet = (status == 303 && exchange.method != "HEAD") ||
                          ((status == 301 || status == 302) && exchange.method == "POST");
  if (becomesGet) {
    exchange.method = "GET";
    exchange.body = nullptr;
    exchange.headers.remove("Content-Type");
  }
}

}  // namespace

std::shared_ptr<HttpTransport> CurlTransport::shared() {
  // Deliberately never destroyed: requests may still run on other threads while the process exits.
  static auto* const session = new std::shared_ptr<HttpTransport>(std::make_shared<CurlTransport>());
  return *session;
}

CurlTransport::CurlTransport() : pool_(std::make_unique<CurlHandlePool>()) {}

CurlTransport::~CurlTransport() = default;

HttpResponse CurlTransport::send(const HttpRequest& request, const TransferOptions& options) {
  checkMethod(request.method);
  checkHeaders(request.headers);
  CurlExchange exchange{
      .method = request.method,
      .url = checkedURL(request.url),
      .headers = request.headers,
      .body = &request.body,
      .idleTimeoutSeconds = request.idleTimeoutSeconds,
      .deadlineSeconds = request.deadlineSeconds,
  };
  const std::optional<URLOrigin> origin = URLOrigin::of(exchange.url);
  Task::checkCancellation();

  const CurlHandlePool::Lease lease = pool_->acquire();
  for (int redirects = 0;; ++redirects) {
    CurlExchangeResult result = CurlTransfer(lease, exchange, options).run();
    // A redirect that is not followed is the response: its status and Location reach the caller.
    const bool stopHere = result.redirectURL &&
                          (!request.followRedirects ||
                           wouldReplayBodyElsewhere(exchange, result.status, *result.redirectURL, *origin));
    if (!result.redirectURL || stopHere) {
      return HttpResponse{
          .status = result.status,
          .headers = std::move(result.headers),
          .body = std::move(result.body),
          .url = std::move(exchange.url),
      };
    }
    if (redirects == kMaxRedirects) throw TransportError(TransportError::Code::httpTooManyRedirects);
    followRedirect(exchange, result.status, std::move(*result.redirectURL), *origin);
    Task::checkCancellation();
  }
}

}  // namespace qm
