#pragma once

// A scripted in-process HttpTransport for wire-level tables.
//
// Every request is recorded exactly (method, URL, headers, idle time-out, and the body bytes as they
// would go on the wire: a file body is read at send time, so a test sees what each attempt uploaded).
// Replies come from a queue of scripted steps (a response, or an error to throw) or, when the queue is
// empty, from a handler function; with neither, the request fails the test and gets a 599 reply.
//
// Replies are delivered the way the real transport delivers them: progress callbacks (upload, then
// download, each ending at total/total), the body through bodySink when one is set (then the returned
// body is empty), maxBodyBytes cutting the body off. A step may carry a hook that runs when the request
// arrives (to block, to cancel the caller, ...). A file body's watcher sees the body as the real
// transport shows it, in two pieces where there are two bytes or more, before the request arrives; a
// throw from it ends the send there: nothing is recorded and no step is taken.
//
// Thread-safe: any number of threads may send at once; steps are taken in arrival order.

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Http/HttpTransport.h"

namespace qm::testing {

struct SentRequest {
  std::string method;
  std::string url;
  HttpHeaders headers;
  // The bytes sent: the memory body, or the file slice read at send time. Empty without a body.
  std::string body;
  bool hasBody = false;
  bool bodyFromFile = false;
  double idleTimeoutSeconds = 0;
  double deadlineSeconds = 0;

  std::optional<std::string> header(std::string_view name) const { return headers.value(name); }
};

struct ScriptedReply {
  int status = 200;
  HttpHeaders headers;
  std::string body;

  static ScriptedReply json(int status, std::string body) {
    return {status, HttpHeaders{{"Content-Type", "application/json"}}, std::move(body)};
  }
};

class ScriptedTransport : public HttpTransport {
 public:
  using Handler = std::function<ScriptedReply(const SentRequest&)>;
  using Hook = std::function<void(const SentRequest&)>;

  // Queues a reply.
  ScriptedTransport& reply(int status, std::string body = "", HttpHeaders headers = {});
  ScriptedTransport& reply(ScriptedReply reply, Hook onArrival = {});
  // Queues an error (a TransportError, CancellationError, ...) thrown instead of a reply.
  template <class E>
  ScriptedTransport& fail(E error, Hook onArrival = {}) {
    return failWith(std::make_exception_ptr(std::move(error)), std::move(onArrival));
  }
  ScriptedTransport& failWith(std::exception_ptr error, Hook onArrival = {});
  // Answers every request once the queue is empty.
  void setHandler(Handler handler);

  HttpResponse send(const HttpRequest& request, const TransferOptions& options = {}) override;

  std::vector<SentRequest> requests() const;
  SentRequest request(size_t index) const;
  size_t requestCount() const;
  // Steps still queued.
  size_t pendingSteps() const;

 private:
  struct Step {
    std::optional<ScriptedReply> reply;
    std::exception_ptr error;
    Hook onArrival;
  };

  static SentRequest record(const HttpRequest& request);
  static void showWatcher(const HttpRequest& request, const SentRequest& recorded);

  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  Handler handler_;
  std::vector<SentRequest> requests_;
};

}  // namespace qm::testing
