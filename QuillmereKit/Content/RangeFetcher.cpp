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

// "Retry-After" read as a plain number of seconds ("3", "1.5"), limited to 0 ... 10. Anything else
// (white space, an HTTP date, a negative number, NaN) waits the default second.
double retryDelay(const HttpHeaders& headers) {
  const auto value = headers.value("Retry-After");
  if (!value || value->empty()) return RangeFetcher::kDefaultRetryDelay;
  std::string_view text(*value);
  if (text.front() == '+') text.remove_prefix(1);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(seconds) || seconds < 0) {
    return RangeFetcher::kDefaultRetryDelay;
  }
  return std::min(seconds, RangeFetcher::kMaxRetryDelay);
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

void setBearer(HttpRequest& request, const std::string& token) {
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw CloudError::invalidResponse("The access token holds a line break or NUL; it was not sent.");
  }
  request.headers.set("Authorization", "Bearer " + token);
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
  const auto& tokens = http->tokens();
  std::string sentToken;
  if (withToken) {
    sentToken = tokens->accessToken();
    setBearer(request, sentToken);
  }

  // The body goes straight into a reused buffer with room for the whole range.
  std::string body = ByteBufferPool::shared().take(static_cast<std::size_t>(length));
  TransferOptions options;
  options.bodySink = [&body](std::string_view piece) { body.append(piece); };
  // A server that ignores Range would send the whole file: stop receiving once the range is in.
  options.maxBodyBytes = std::max(length, kErrorBodyRoom);

  bool refreshed = false;
  while (true) {
    HttpResponse response;
    body.clear();
    try {
      response = http->transport()->send(request, options);
    } catch (const TransportError&) {
      if (auto cloud = asCloudError(std::current_exception())) throw *cloud;
      throw;
    }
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
        if (!withToken) return Outcome::linkExpired();
        if (refreshed) throw CloudError::reauthenticationRequired(tokens->provider());
        sentToken = tokens->refresh(sentToken).accessToken;
        setBearer(request, sentToken);
        refreshed = true;
        continue;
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
}

}  // namespace qm
