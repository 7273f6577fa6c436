#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
    std::string bytes;   // data: the bytes of the range (possibly fewer than asked for, possibly none)
    double delay = 0;    // retryAfter: seconds to wait before trying again (0 to 10)

    static Outcome data(std::string bytes) { return Outcome{Kind::data, std::move(bytes), 0}; }
    static Outcome retryAfter(double seconds) { return Outcome{Kind::retryAfter, {}, seconds}; }
    static Outcome linkExpired() { return Outcome{Kind::linkExpired, {}, 0}; }
  };

  // The longest wait handed back for a busy service, and the wait when it names none.
  static constexpr double kMaxRetryDelay = 10.0;
  static constexpr double kDefaultRetryDelay = 1.0;

  std::shared_ptr<AuthorizedHTTPClient> http;
  std::shared_ptr<ContentLocationCache> cache;

  // Sends one GET for bytes offset ... offset + length - 1 of `location` through the client's one
  // request step (AuthorizedHTTPClient::attempt: token, one refresh after a 401, transport failures)
  // and classifies the reply's status: the bytes (never more than `length`), a wait (the client's
  // Retry-After reading, at most 10 s), or an expired link. The bearer token goes only on links that
  // need it and lie on the provider's own API origin. Throws CloudError, the token manager's errors,
  // an unclassified transport error, or CancellationError. `length` is 1 or more.
  Outcome fetch(const ContentLocation& location, std::int64_t offset, std::int64_t length) const;
};

}  // namespace qm
