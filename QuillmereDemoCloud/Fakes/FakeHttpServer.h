#pragma once

// The common base of the fake cloud services: a cpp-httplib server on 127.0.0.1, on an ephemeral
// port, served from a thread of its own.
//
// Usage: construct (the port is bound at once, so port() and baseURL() are usable right away),
// register routes with route() or through server(), then start(). Routes must not be added after
// start(): httplib reads its route tables without a lock.
//
// A derived fake whose handlers touch its own members must call stop() in its own destructor, so
// that no handler still runs while those members are destroyed. stop() is idempotent.
//
// By default every reply closes its connection, so stop() never waits for an idle keep-alive
// connection that a client (such as the shared curl pool) holds open. Options::keepAlive turns
// reuse on for the few users that measure it.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::testing {

// One request as the server received it, recorded before its handler ran.
struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: path and query
  httplib::Headers headers;  // names compared without regard to case
  std::string body;
  int remotePort = -1;  // the client's port: one value per connection

  bool hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakeHttpServer {
 public:
  struct Options {
    bool keepAlive = false;
    std::size_t threads = 8;
  };

  FakeHttpServer();
  explicit FakeHttpServer(Options options);
  virtual ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Registers `handler` for `method` ("GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS") on the
  // httplib route pattern (a regular expression over the path). Each matched request is recorded.
  FakeHttpServer& route(std::string_view method, const std::string& pattern, httplib::Server::Handler handler);

  // Starts serving on the server's own thread; returns once the listener runs.
  void start();
  // Stops listening, ends the connections and joins the server's threads.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string baseURL() const;
  // baseURL() followed by `path` (which starts with "/").
  std::string url(std::string_view path) const { return baseURL() + std::string(path); }

  // The requests matched by route() so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  void clearRequests();

  // A request that reaches the service after its client has given up on it, as one sent by a process
  // that was then killed: the next request of `method` whose path holds `pathContains` is answered at
  // once with a bare 500 and takes effect only later, when landDeferred() runs its handler (its reply
  // going nowhere) or, with `landBeforeNextMatch`, just before the next request matching the same is
  // handled.
  void deferNext(std::string method, std::string pathContains, bool landBeforeNextMatch = false);
  // Lands the deferred request now; false when none was held.
  bool landDeferred();
  // Whether a deferred request is held.
  bool holdsDeferred() const;

  // A busy service: each request of `method` whose path holds `pathContains` waits `delay` before it is
  // handled, and is handled all the same when its client has gone meanwhile. Zero turns it off.
  void delayHandling(std::string method, std::string pathContains, std::chrono::milliseconds delay);

  // For anything route() does not cover (error handlers, raw routes without recording, ...).
  httplib::Server& server() { return server_; }

 private:
  void record(const httplib::Request& request);
  // The deferral's part in handling a request: true when the request was held (and answered).
  bool deferOrLand(const httplib::Request& request, const std::string& pattern, const httplib::Server::Handler& handler,
                   httplib::Response& response);

  struct Deferral {
    std::string method;
    std::string pathContains;
    bool landBeforeNextMatch = false;
    // Once held: a copy of the request, with the route that handles it.
    std::shared_ptr<httplib::Request> request;
    std::string pattern;
    httplib::Server::Handler handler;
  };

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex startStopMutex_;
  bool started_ = false;

  mutable std::mutex requestsMutex_;
  std::vector<RecordedRequest> requests_;

  mutable std::mutex deferMutex_;
  std::optional<Deferral> deferral_;
  struct Delay {
    std::string method;
    std::string pathContains;
    std::chrono::milliseconds delay{0};
  };
  std::optional<Delay> delay_;  // guarded by deferMutex_
};

}  // namespace qm::testing
