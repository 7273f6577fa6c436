#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Platform/Http/HttpTransport.h"
#include "Platform/Json.h"
#include "Platform/RetryPolicy.h"
#include "Platform/Sleeper.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {

// The request pipeline of every cloud provider. A provider builds a complete request (URL, method,
// headers, idle time-out) and hands it over with a body; the client adds the account's bearer token,
// sends it, refreshes the token and repeats once on 401, waits and repeats on 429/503 (and on any reply
// the provider maps to rateLimited, such as Google's 403 userRateLimitExceeded), reports progress, and
// turns every failure into the error callers expect. Nothing here logs.
//
// Holds only constants: any number of threads may use one client at once.
class AuthorizedHTTPClient {
 public:
  // The provider's translation of an error reply (status, body). Callable from any thread.
  using ErrorMapper = std::function<CloudError(std::int64_t status, const std::string& body)>;
  // A fraction from 0 to 1. Called on the transfer's thread, possibly concurrently with the caller.
  using ProgressHandler = std::function<void(double fraction)>;

  // What a request uploads. The request's own body field is ignored: this replaces it at every attempt.
  class Body {
   public:
    Body() = default;  // none
    static Body none() { return Body(); }
    static Body data(std::string bytes) { return Body(std::move(bytes)); }
    // The whole file, read again from its start at every attempt; `watcher`, when set, sees it as
    // it is sent (FileBody::watcher), attempt after attempt.
    static Body file(std::filesystem::path path, std::shared_ptr<BodyWatcher> watcher = nullptr) {
      return Body(std::move(path), std::move(watcher));
    }

    bool isNone() const { return std::holds_alternative<std::monostate>(value_); }
    const std::string* bytes() const { return std::get_if<std::string>(&value_); }
    const std::filesystem::path* filePath() const { return std::get_if<std::filesystem::path>(&value_); }
    const std::shared_ptr<BodyWatcher>& watcher() const { return watcher_; }

   private:
    explicit Body(std::string bytes) : value_(std::move(bytes)) {}
    Body(std::filesystem::path path, std::shared_ptr<BodyWatcher> watcher)
        : value_(std::move(path)), watcher_(std::move(watcher)) {}
    std::variant<std::monostate, std::string, std::filesystem::path> value_;
    std::shared_ptr<BodyWatcher> watcher_;
  };

  struct Reply {
    std::string body;
    HttpResponse response;  // status, headers of the final response, final URL; its body is empty
  };

  // The largest reply body send() keeps in memory: a listing page of a few hundred thousand items.
  static constexpr std::int64_t kMaxReplyBytes = std::int64_t{64} << 20;

  // `retry` decides which replies send() waits for, how often and how long.
  AuthorizedHTTPClient(std::shared_ptr<TokenManager> tokens, ErrorMapper mapError,
                       std::shared_ptr<HttpTransport> transport, std::shared_ptr<Sleeper> sleeper = Sleeper::real(),
                       RetryPolicy retry = RetryPolicy::authorizedRequests());

  // One exchange the way every request of this client goes: send, download and the range reader's
  // GETs all take this step. `prepare` finishes each attempt's copy of `request` (its body) and returns
  // that attempt's transfer options. Then, when `authorized`, the bearer token is set (refused with
  // CloudError::invalidResponse, nothing sent, when the URL lies outside the service's API hosts or the
  // token holds CR, LF or NUL); the request is sent; transport failures of the offline family become
  // CloudError::offline (others pass unchanged) and a reply without an HTTP status is
  // CloudError::invalidResponse("No HTTP response."). A 401 to the token sent, while `mayRefresh`,
  // refreshes once (TokenManager::refresh(sent token): a token replaced meanwhile spends no refresh
  // token) and repeats. Returns the final response, whatever its status (a second 401 too). Throws
  // CancellationError when the calling task is cancelled before the repeat (the transport ends a
  // cancelled transfer the same way).
  struct Attempt {
    HttpResponse response;
    bool refreshed = false;
  };
  using PrepareAttempt = std::function<TransferOptions(HttpRequest& request)>;
  Attempt attempt(const HttpRequest& request, bool authorized, const PrepareAttempt& prepare,
                  bool mayRefresh = true) const;

  // "Retry-After" read as a plain number of seconds ("2", "1.5", "+3"). Nothing when the header is
  // absent, negative or anything else (white space, an HTTP date); a number that is not finite (NaN,
  // infinity) reads as infinity, longer than any caller waits.
  static std::optional<double> retryAfterSeconds(const HttpHeaders& headers);

  // The parts the range reader uses for its own ranged GETs.
  const std::shared_ptr<TokenManager>& tokens() const { return tokens_; }
  const ErrorMapper& mapError() const { return mapError_; }
  const std::shared_ptr<HttpTransport>& transport() const { return transport_; }
  const std::shared_ptr<Sleeper>& sleeper() const { return sleeper_; }

  // True when a request to `url` may carry this account's bearer token: the URL has the origin
  // (scheme, host, port) of one of the service's configured API hosts (ServiceEndpoints). Links handed
  // out by a service elsewhere never get it.
  bool mayCarryToken(std::string_view url) const;

  // The provider's mapping of an error reply, given only the first 64 KiB of the body, with every
  // access token this client sent (the current one and the one before) cut out of it first.
  CloudError mappedError(int status, std::string body) const;

  // Returns only for a 2xx reply. `authorized` adds "Authorization: Bearer <token>" (replacing any the
  // caller set); providers pass false for pre-authorised links. Throws:
  //   - CancellationError when the calling task is cancelled (before an attempt or during a wait);
  //   - the token manager's errors, unchanged;
  //   - transport failures classified by asCloudError (offline, ...), else unchanged; never repeated;
  //   - CloudError::invalidResponse when the access token holds CR, LF or NUL, or when an authorized
  //     request is addressed outside the service's API hosts; nothing is sent then (the transport
  //     refuses other headers with CR, LF or NUL);
  //   - 401 after one refresh-and-repeat, or 401 without the token: reauthenticationRequired;
  //   - a status the retry policy names (429, 503) or a reply mapped to rateLimited: waited for as the
  //     policy says (Retry-After when it is a plain number; by default at most twice in all, else 2 s
  //     then 4 s); a wait the policy gives up on (over 30 s), or such a reply after the last wait, gives
  //     rateLimited (a 503 then: mapError(503, body); a mapped reply: its mapped error);
  //   - any other status: mapError(status, body);
  //   - a 2xx body longer than kMaxReplyBytes: CloudError::invalidResponse, as soon as it passes the
  //     limit (a longer error body is cut there and mapped).
  Reply send(const HttpRequest& request, const Body& body = Body(), bool authorized = true,
             const ProgressHandler& progress = {}) const;

  // Streams the reply body into a new temporary file in the destination's folder and, on 2xx, publishes
  // it over `destination` with one rename (the old file stays whole until then), then reports 1.0.
  // Only the 401 rule applies; every other status outside 2xx is mapError(status, body read from the
  // temporary file). The temporary file never outlives the call.
  void download(const HttpRequest& request, const std::filesystem::path& destination, bool authorized,
                const ProgressHandler& progress) const;

  // download() into a new file in `folder`, published under the first free form of `name`
  // (FileNaming::uniqueURL's rule) after the transfer, never over anything that took the name
  // meanwhile. Returns the file's path.
  std::filesystem::path downloadToNewFile(const HttpRequest& request, const std::filesystem::path& folder,
                                          std::string_view name, bool authorized,
                                          const ProgressHandler& progress) const;

  // send() with the token and without progress, then the body decoded as T through JsonCoder<T>. A body
  // that does not decode (empty, not JSON, a missing key, a wrong type) gives
  // CloudError::invalidResponse naming the key path and the expected type, never quoting the body.
  template <class T>
  T sendAndDecode(const HttpRequest& request, const Body& body = Body()) const {
    const Reply reply = send(request, body, true, {});
    return decodeReply<T>(reply.body);
  }

  // The decoding step of sendAndDecode, for callers that send by themselves.
  template <class T>
  static T decodeReply(const std::string& body) {
    const Json document = parseReply(body);
    try {
      return decodeJson<T>(document, DateCoding::iso8601WholeSeconds);
    } catch (const DecodingError& e) {
      throw CloudError::invalidResponse(e.what());
    }
  }

 private:
  // Sets the bearer token on a request to the service's API; returns the token sent.
  std::string authorize(HttpRequest& request) const;

  // The transport, with its offline-family errors classified; a reply without an HTTP status is
  // CloudError::invalidResponse("No HTTP response.").
  HttpResponse transfer(const HttpRequest& request, const TransferOptions& options) const;
  // parseServiceJson with its error turned into invalidResponse.
  static Json parseReply(const std::string& body);

  std::shared_ptr<TokenManager> tokens_;
  ErrorMapper mapError_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<Sleeper> sleeper_;
  RetryPolicy retry_;
};

}  // namespace qm
