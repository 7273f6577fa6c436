#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Platform/RetryPolicy.h"
#include "QuillmereKit/Content/ContentLocation.h"

namespace qm {

class AuthorizedHTTPClient;
class ContentLocationCache;

// What a ranged GET needs of one provider: its HTTP client (token manager, error mapping, transport)
// and its link cache. Every range-readable provider hands out the very objects it holds.
struct RangeFetcher {
  // The classified reply of one ranged GET that did not throw.
  struct Outcome {
    enum class Kind { data, retryAfter, linkExpired };

    Kind kind = Kind::data;
    std::int64_t count = 0;  // data: how many bytes of the range were written (possibly fewer, possibly none)
    double delay = 0;        // retryAfter: seconds to wait before trying again (as `retry` says)
    // data: the file's whole size as the reply states it (the total of "Content-Range", or the length
    // of a 200 reply's whole body), when it does.
    std::optional<std::int64_t> fileSize;
    // data: the service refused the range as lying beyond the end of the file (416).
    bool pastEnd = false;

    static Outcome data(std::int64_t count, std::optional<std::int64_t> fileSize = std::nullopt) {
      return Outcome{Kind::data, count, 0, fileSize};
    }
    static Outcome retryAfter(double seconds) { return Outcome{Kind::retryAfter, 0, seconds}; }
    static Outcome linkExpired() { return Outcome{Kind::linkExpired, 0, 0}; }
  };

  std::shared_ptr<AuthorizedHTTPClient> http;
  std::shared_ptr<ContentLocationCache> cache;
  // Which replies mean a busy service, the wait handed back for them and how often a read waits.
  RetryPolicy retry = RetryPolicy::rangeReads();

  // Sends one GET for bytes offset ... offset + into.size() - 1 of `location` through the client's
  // one request step (AuthorizedHTTPClient::attempt: token, one refresh after a 401, transport
  // failures) and classifies the reply's status: the bytes, written straight into `into` from its
  // start (never more than into.size()), a wait (the client's Retry-After reading, as `retry` has it), or
  // an expired link. Whatever the outcome, `into` may have been written to. The bearer token goes
  // only on links that need it and lie on the provider's own API origin. Throws CloudError, the token
  // manager's errors, an unclassified transport error, or CancellationError. `into` holds 1 byte or
  // more.
  //
  // `arrived`, when given, is told as bytes of a reply that carries the range asked for (206 from
  // `offset`, or 200 from offset 0) land: its argument is how many bytes from the start of `into`
  // hold the file's bytes for good. Those bytes are never written again by this call, also when the
  // client repeats the request. With `fileSize`, the size the caller knows the file by, a reply that
  // names another size hands nothing on: its bytes are of another version.
  Outcome fetch(const ContentLocation& location, std::int64_t offset, std::span<char> into,
                const std::function<void(std::int64_t)>& arrived = {},
                std::optional<std::int64_t> fileSize = std::nullopt) const;
};

}  // namespace qm
