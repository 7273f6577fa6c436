#pragma once

// The HTTP transport: the process's one HTTP session. One process-wide implementation runs over
// libcurl (CurlTransport); tests substitute a scripted transport.
//
// The transport knows nothing of tokens, retries or services: it sends one request (following
// redirects under its own rules) and returns the final response, or throws TransportError (or
// CancellationError when the current task is cancelled).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Http/BodyWatcher.h"

namespace qm {

// Header fields in order; names are matched without regard to case.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name.
  void set(const std::string& name, std::string value);
  void remove(const std::string& name);
  // The first value of that name.
  std::optional<std::string> value(std::string_view name) const;
  bool contains(std::string_view name) const { return value(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body streamed from a file: `length` bytes from `offset`.
struct FileBody {
  std::filesystem::path file;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  // Sees the body as it is sent, when set.
  std::shared_ptr<BodyWatcher> watcher;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // No body, bytes in memory, or a slice of a file.
  std::variant<std::monostate, std::string, FileBody> body;
  // The request fails with timedOut when no byte moves for this long (never a total limit).
  double idleTimeoutSeconds = 60;
  // False: a redirect is not followed but returned as the response (status 3xx, its Location header).
  // For requests whose body or headers hold secrets meant for one server only, such as token requests.
  bool followRedirects = true;
  // When positive, the whole exchange fails with timedOut after this many seconds however steadily
  // bytes move: for requests whose reply is small (API calls, token requests), so a server that
  // trickles a byte now and then cannot hold the caller. Never for transfers of file contents, which
  // keep only the idle limit.
  double deadlineSeconds = 0;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response
  std::string body;     // empty when the body went to a sink
  std::string url;      // the final URL after redirects
};

struct TransferOptions {
  // Bytes sent and bytes to send (0 when unknown). Called on the transfer's thread.
  std::function<void(std::int64_t sent, std::int64_t total)> uploadProgress;
  // Bytes received and bytes announced (0 when unknown).
  std::function<void(std::int64_t received, std::int64_t total)> downloadProgress;
  // When set, receives the body in pieces instead of HttpResponse::body. A throw from the sink ends
  // the transfer and is rethrown to the caller.
  std::function<void(std::string_view piece)> bodySink;
  // With bodySink: called with the status and headers of the response whose body follows, before
  // its first piece (a redirect followed or an interim response is not that response).
  std::function<void(int status, const HttpHeaders& headers)> bodyStarts;
  // When set, stop receiving after this many body bytes and return what arrived, as a success (for a
  // server that ignores Range and sends the whole file).
  std::optional<std::int64_t> maxBodyBytes;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpResponse send(const HttpRequest& request, const TransferOptions& options = {}) = 0;
};

}  // namespace qm
