#pragma once

// One injected failure of a fake service: which requests it hits, what it does to them and how many
// times. The same record serves every fake; each fake only says what a route is called and what its
// service's error bodies look like.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::testing {

// Which requests a fault hits. An empty or absent criterion matches every request.
struct FaultMatch {
  // The fake's own name for the route: "files/download" (Dropbox), "filesMedia" (Google Drive),
  // "content" (the origin of a Graph request), ...
  std::string route;
  std::string method;        // "GET", "POST", ...
  std::string pathContains;  // a piece of the request path (without the query)
  // The item the request names: a file id in the path, a served file's name.
  std::optional<std::string> item;
  // Only ranged reads whose range starts here (a read without "Range" starts at 0).
  std::optional<std::int64_t> rangeStart;
};

// How a slow body trickles out: `pieceBytes` at a time with `pause` before each piece.
struct Pacing {
  std::size_t pieceBytes = 4096;
  std::chrono::milliseconds pause{5};
};

struct Fault {
  using Headers = std::vector<std::pair<std::string, std::string>>;

  enum class Kind {
    status,         // answer `status` with `headers` and `body` instead of serving the request
    truncatedBody,  // the real reply, announced whole, its connection dropped after `bytes` of the body
    slowBody,       // the real reply, its body paced by `pacing`
    ignoreRange,    // a ranged read answered 200 with the whole content
    shortReply,     // a ranged read answered 206 with only the first `bytes` of the range
    shiftedRange,   // a ranged read answered 206 with the range moved by `shift`, and a Content-Range saying so
    lostReply,      // the request served, then answered `status` (its error body) instead of its real reply:
                    // a service that did it and failed to say so
  };

  // `count` for a fault that never wears out.
  static constexpr int kEveryRequest = -1;

  FaultMatch match;
  Kind kind = Kind::status;
  int status = 500;
  // The body of a status fault; empty gives the service's own error body for `status`.
  std::string body;
  Headers headers;
  int count = 1;  // how many matching requests it hits; kEveryRequest for all of them
  Pacing pacing;
  // truncatedBody: body bytes sent before the cut (half the body when absent); shortReply: bytes of the
  // range served (one when absent).
  std::optional<std::int64_t> bytes;
  std::int64_t shift = 0;

  static Fault withStatus(int status, Headers headers = {}, std::string body = {}) {
    return Fault{.status = status, .body = std::move(body), .headers = std::move(headers)};
  }
  // The request takes effect, and its client hears `status` instead.
  static Fault lostReplyWith(int status) { return Fault{.kind = Kind::lostReply, .status = status}; }
  // A refusal that asks the client to wait: 429 (or `status`) with "Retry-After: <retryAfter>".
  static Fault throttled(std::string retryAfter, int status = 429) {
    return withStatus(status, {{"Retry-After", std::move(retryAfter)}});
  }

  Fault matching(FaultMatch criteria) const {
    Fault copy = *this;
    copy.match = std::move(criteria);
    return copy;
  }
  Fault times(int n) const {
    Fault copy = *this;
    copy.count = n;
    return copy;
  }
};

}  // namespace qm::testing
