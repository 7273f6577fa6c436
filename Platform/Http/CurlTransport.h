#pragma once

// The transport over libcurl: the process-wide HTTP session.
//
// - One session per process (shared()): a pool of easy handles sharing connections, DNS answers and
//   TLS sessions, usable from any number of threads at once.
// - Every URL, including each redirect target, passes checkedURL(): https, or plain http to a
//   loopback host only. Header names and values are checked before anything is sent.
// - Redirects (301, 302, 303, 307, 308) are followed here, at most 16 of them. The Authorization
//   header is dropped for good as soon as a redirect leaves the request's origin (scheme, host, port).
//   A 303, and a 301 or 302 answering a POST, continue as a GET without body. A 307 or 308 that
//   would send a body to another origin is not followed: it is returned as the response, as is every
//   redirect of a request with followRedirects off.
// - HttpRequest::deadlineSeconds, when set, limits the whole exchange (API calls, never contents).
// - The time-out is an idle time-out (connect time-out plus a low-speed limit), never a total one.
// - No "Expect: 100-continue", no Content-Type the caller did not set. "Accept-Encoding" set by the
//   caller is both sent and decoded.
// - Response headers are those of the final response. A body shorter than its Content-Length is a
//   transport error. TransferOptions::maxBodyBytes ends the transfer after that many body bytes.
// - The current task's cancellation ends the transfer promptly with CancellationError.
// - A file body's watcher (FileBody::watcher) sees each piece as it is read and each restart of the
//   body, and runs just before the last piece is handed over; its throw ends the transfer and is
//   rethrown.

#include <memory>

#include "Platform/Http/HttpTransport.h"

namespace qm {

class CurlHandlePool;

class CurlTransport final : public HttpTransport {
 public:
  // The process-wide session, made on first use and kept for the life of the process.
  static std::shared_ptr<HttpTransport> shared();

  // A session of its own (its own connections); for tests and measurements.
  CurlTransport();
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  HttpResponse send(const HttpRequest& request, const TransferOptions& options = {}) override;

  static constexpr int kMaxRedirects = 16;

 private:
  std::unique_ptr<CurlHandlePool> pool_;
};

}  // namespace qm
