#include "QuillmereKit/Content/RangeFetcher.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "Platform/Http/HttpTransport.h"
#include "Platform/TransportError.h"
#include "QuillmereKit/Auth/AuthorizedHTTPClient.h"
#include "QuillmereKit/Content/ByteBufferPool.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

// Error replies are read whole up to this size even for short ranges, so that the provider can tell
// a rate limit from a missing file; a body beyond it is cut off.
constexpr std::int64_t kErrorBodyRoom = 64 * 1024;
constexpr double kRequestIdleTimeout = 60;

// The client's one reading of "Retry-After", limited to 0 ... 10 seconds for a reader that waits
// several times; a reply that names no usable wait waits the default second.
double retryDelay(const HttpHeaders& headers) {
  const auto seconds = AuthorizedHTTPClient::retryAfterSeconds(headers);
  if (!seconds) return RangeFetcher::kDefaultRetryDelay;
  return std::min(*seconds, RangeFetcher::kMaxRetryDelay);
}

// The first byte position of a "Content-Range: bytes first-last/total" header, when it names one.
std::optional<std::int64_t> contentRangeStart(const HttpHeaders& headers) {
  const auto value = headers.value("Content-Range");
  if (!value) return std::nullopt;
  std::string_view text(*value);
  constexpr std::string_view kUnit = "bytes ";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  std::int64_t first = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), first);
  if (ec != std::errc() || end == text.data() + text.size() || *end != '-') return std::nullopt;
  return first;
}

std::string firstBytes(std::string body, std::int64_t length) {
  if (static_cast<std::int64_t>(body.size()) > length) body.resize(static_cast<std::size_t>(length));
  return body;
}

}  // namespace

RangeFetcher::Outcome RangeFetcher::fetch(const ContentLocation& location, std::int64_t offset,
                                          std::int64_t length) const {
  HttpRequest request;
  request.method = "GET";
  request.url = location.url;
  request.idleTimeoutSeconds = kRequestIdleTimeout;
  request.headers.set("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1));
  request.headers.set("Accept-Encoding", "identity");
  // The token goes only to the service's own API: a link elsewhere is read as one that needs none,
  // whatever it says, so a wrong link can never carry the account's token away.
  const bool withToken = location.authorize && http->mayCarryToken(location.url);

  // The body goes straight into a reused buffer with room for the whole range.
  std::string body = ByteBufferPool::shared().take(static_cast<std::size_t>(length));
  TransferOptions options;
  options.bodySink = [&body](std::string_view piece) { body.append(piece); };
  // A server that ignores Range would send the whole file: stop receiving once the range is in.
  options.maxBodyBytes = std::max(length, kErrorBodyRoom);

  // The client's one step for every request: token, refresh after a 401, transport failures. What
  // follows classifies only the statuses of a ranged GET.
  AuthorizedHTTPClient::Attempt result = http->attempt(request, withToken, [&](HttpRequest&) {
    body.clear();
    return options;
  });
  HttpResponse& response = result.response;
  response.body = std::move(body);
  const int status = response.status;
  switch (status) {
    case 206:
      if (const auto start = contentRangeStart(response.headers); start && *start != offset) {
        throw CloudError::invalidResponse("The server sent a different part of the file than the one asked for.");
      }
      return Outcome::data(firstBytes(std::move(response.body), length));
    case 200:
      if (offset != 0) throw CloudError::unsupported("This file's server doesn't support partial reads.");
      return Outcome::data(firstBytes(std::move(response.body), length));
    case 416:
      return Outcome::data({});
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return Outcome::retryAfter(retryDelay(response.headers));
    case 401:
      // With the token, the client refreshed and repeated already.
      if (!withToken) return Outcome::linkExpired();
      throw CloudError::reauthenticationRequired(http->tokens()->provider());
    case 403:
    case 404:
    case 410:
      if (!withToken) return Outcome::linkExpired();
      break;
    default:
      break;
  }
  // A success status other than 200 and 206 still carries the file's bytes (or something the
  // service meant as content): those never go where an error text may quote them.
  const bool success = status >= 200 && status <= 299;
  const CloudError mapped = http->mappedError(status, success ? std::string() : std::move(response.body));
  // A rate limit that the service reports with another status (Google Drive's 403
  // userRateLimitExceeded) is waited for like a 429, not turned into a read error.
  if (mapped.kind() == CloudError::Case::rateLimited) return Outcome::retryAfter(retryDelay(response.headers));
  throw mapped;
}

}  // namespace qm
