#include "QuillmereKit/Content/RangeFetcher.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "Platform/Http/HttpTransport.h"
#include "Platform/TransportError.h"
#include "QuillmereKit/Auth/AuthorizedHTTPClient.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

// Error replies are read whole up to this size even for short ranges, so that the provider can tell
// a rate limit from a missing file; a body beyond it is cut off.
constexpr std::int64_t kErrorBodyRoom = 64 * 1024;
constexpr double kRequestIdleTimeout = 60;

// The client's one reading of "Retry-After", made a wait by the reads' policy. Its waits do not grow
// from one to the next, so the fetch, which counts none, names the wait itself.
double retryDelay(const RetryPolicy& retry, const HttpHeaders& headers) {
  return retry.wait(AuthorizedHTTPClient::retryAfterSeconds(headers), 0).value_or(retry.longestWait);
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

// The file's whole size that a "Content-Range" header names ("bytes first-last/total" or
// "bytes */total"); none when it names none ("*") or is not of that form.
std::optional<std::int64_t> contentRangeTotal(const HttpHeaders& headers) {
  const auto value = headers.value("Content-Range");
  if (!value || !std::string_view(*value).starts_with("bytes ")) return std::nullopt;
  const std::string_view text(*value);
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::int64_t total = 0;
  const char* const end = text.data() + text.size();
  const auto [last, ec] = std::from_chars(text.data() + slash + 1, end, total);
  if (ec != std::errc() || last != end || total < 0) return std::nullopt;
  return total;
}

// The whole body's length that a 200 reply announces.
std::optional<std::int64_t> announcedLength(const HttpHeaders& headers) {
  const auto value = headers.value("Content-Length");
  if (!value) return std::nullopt;
  std::int64_t length = 0;
  const char* const end = value->data() + value->size();
  const auto [last, ec] = std::from_chars(value->data(), end, length);
  if (ec != std::errc() || last != end || length < 0) return std::nullopt;
  return length;
}

// Where the body of one attempt goes: the caller's buffer first, then (only to be quoted in an error)
// a small spill string for whatever a reply sends beyond it. Bytes of a reply that carries the range
// are handed on as they land; once some have been, the buffer below them is never written again:
// a repeated request sends the same bytes (they are skipped), and any other reply goes to the spill
// string only.
class BodyDestination {
 public:
  BodyDestination(std::span<char> into, const std::function<void(std::int64_t)>& arrived)
      : into_(into), arrived_(arrived) {}

  // A new reply begins; `carriesRange` when its body is the range asked for.
  void reset(bool carriesRange) {
    written_ = 0;
    spill_.clear();
    carriesRange_ = carriesRange;
  }

  void receive(std::string_view piece) {
    if (!carriesRange_ && handedOn_ > 0) {
      spill_.append(piece);
      return;
    }
    const std::size_t fits = std::min(piece.size(), into_.size() - written_);
    // Bytes below what was handed on are in place already, and may be being read.
    const std::size_t skip = std::min(fits, handedOn_ > written_ ? handedOn_ - written_ : std::size_t{0});
    std::memcpy(into_.data() + written_ + skip, piece.data() + skip, fits - skip);
    written_ += fits;
    spill_.append(piece.substr(fits));
    if (carriesRange_ && arrived_ && written_ > handedOn_) {
      handedOn_ = written_;
      arrived_(static_cast<std::int64_t>(handedOn_));
    }
  }

  // The bytes of the range that arrived (anything beyond the range is not the caller's).
  std::int64_t count() const { return static_cast<std::int64_t>(written_); }
  // The whole body as received, for an error reply.
  std::string text() const {
    if (handedOn_ > 0 && !carriesRange_) return spill_;
    return std::string(into_.data(), written_) + spill_;
  }

 private:
  const std::span<char> into_;
  const std::function<void(std::int64_t)>& arrived_;
  std::size_t written_ = 0;
  std::size_t handedOn_ = 0;
  bool carriesRange_ = false;
  std::string spill_;
};

}  // namespace

RangeFetcher::Outcome RangeFetcher::fetch(const ContentLocation& location, std::int64_t offset, std::span<char> into,
                                          const std::function<void(std::int64_t)>& arrived,
                                          std::optional<std::int64_t> fileSize) const {
  const auto length = static_cast<std::int64_t>(into.size());
  HttpRequest request;
  request.method = "GET";
  request.url = location.url;
  request.idleTimeoutSeconds = kRequestIdleTimeout;
  request.headers.set("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1));
  request.headers.set("Accept-Encoding", "identity");
  // The token goes only to the service's own API: a link elsewhere is read as one that needs none,
  // whatever it says, so a wrong link can never carry the account's token away.
  const bool withToken = location.authorize && http->mayCarryToken(location.url);

  // The body goes straight into the caller's buffer.
  BodyDestination body(into, arrived);
  TransferOptions options;
  options.bodySink = [&body](std::string_view piece) { body.receive(piece); };
  options.bodyStarts = [&body, offset, fileSize](int status, const HttpHeaders& headers) {
    const auto start = contentRangeStart(headers);
    const auto named = status == 206 ? contentRangeTotal(headers) : announcedLength(headers);
    const bool sameVersion = !fileSize || !named || *named == *fileSize;
    body.reset(sameVersion && ((status == 206 && start == offset) || (status == 200 && offset == 0)));
  };
  // A server that ignores Range would send the whole file: stop receiving once the range is in.
  options.maxBodyBytes = std::max(length, kErrorBodyRoom);

  // The client's one step for every request: token, refresh after a 401, transport failures. What
  // follows classifies only the statuses of a ranged GET.
  AuthorizedHTTPClient::Attempt result = http->attempt(request, withToken, [&](HttpRequest&) {
    body.reset(false);
    return options;
  });
  const HttpResponse& response = result.response;
  const int status = response.status;
  switch (status) {
    case 206:
      if (const auto start = contentRangeStart(response.headers); start && *start != offset) {
        throw CloudError::invalidResponse("The server sent a different part of the file than the one asked for.");
      }
      return Outcome::data(body.count(), contentRangeTotal(response.headers));
    case 200:
      if (offset != 0) throw CloudError::unsupported("This file's server doesn't support partial reads.");
      return Outcome::data(body.count(), announcedLength(response.headers));
    case 416: {
      Outcome outcome = Outcome::data(0, contentRangeTotal(response.headers));
      outcome.pastEnd = true;
      return outcome;
    }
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
      if (retry.retries(status)) return Outcome::retryAfter(retryDelay(retry, response.headers));
      break;
  }
  // A success status other than 200 and 206 still carries the file's bytes (or something the
  // service meant as content): those never go where an error text may quote them.
  const bool success = status >= 200 && status <= 299;
  const CloudError mapped = http->mappedError(status, success ? std::string() : body.text());
  // A rate limit that the service reports with another status (Google Drive's 403
  // userRateLimitExceeded) is waited for like a 429, not turned into a read error.
  if (mapped.kind() == CloudError::Case::rateLimited) return Outcome::retryAfter(retryDelay(retry, response.headers));
  throw mapped;
}

}  // namespace qm
