#include "QuillmereDemoCloud/Fakes/FakeHttpServer.h"

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qm::testing {

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options options) {
  // httplib's default socket options ask for port reuse, which would let another process share
  // the port; an ephemeral port needs no reuse option at all.
  server_.set_socket_options([](socket_t) {});
  // httplib writes a reply's headers and body separately; without this, Nagle's algorithm holds the
  // body back until the client's delayed ACK (about 40 ms) on every reused connection.
  server_.set_tcp_nodelay(true);
  const std::size_t threads = options.threads == 0 ? 1 : options.threads;
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  if (options.keepAlive) {
    server_.set_keep_alive_max_count(1000);
    server_.set_keep_alive_timeout(1);
  } else {
    // One request per connection: an idle connection held by a client's pool would otherwise keep
    // a server thread (and stop()) waiting for the keep-alive time-out.
    server_.set_keep_alive_max_count(1);
  }
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("The fake server could not bind a port on 127.0.0.1.");
}

FakeHttpServer::~FakeHttpServer() {
  // A server that was never started still holds its bound socket; starting and stopping it closes
  // the socket through httplib's own path.
  start();
  stop();
}

FakeHttpServer& FakeHttpServer::route(std::string_view method, const std::string& pattern,
                                      httplib::Server::Handler handler) {
  auto recorded = [this, pattern, handler = std::move(handler)](const httplib::Request& request,
                                                                httplib::Response& response) {
    record(request);
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard lock(deferMutex_);
      if (delay_ && request.method == delay_->method && request.path.find(delay_->pathContains) != std::string::npos) {
        wait = delay_->delay;
      }
    }
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    if (deferOrLand(request, pattern, handler, response)) return;
    handler(request, response);
  };
  if (method == "GET") {
    server_.Get(pattern, std::move(recorded));
  } else if (method == "POST") {
    server_.Post(pattern, std::move(recorded));
  } else if (method == "PUT") {
    server_.Put(pattern, std::move(recorded));
  } else if (method == "PATCH") {
    server_.Patch(pattern, std::move(recorded));
  } else if (method == "DELETE") {
    server_.Delete(pattern, std::move(recorded));
  } else if (method == "OPTIONS") {
    server_.Options(pattern, std::move(recorded));
  } else {
    throw std::invalid_argument("FakeHttpServer::route: unsupported method");
  }
  return *this;
}

void FakeHttpServer::start() {
  std::lock_guard lock(startStopMutex_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only reaches a listener that already runs, so wait (briefly) until it does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FakeHttpServer::stop() {
  std::lock_guard lock(startStopMutex_);
  if (!thread_.joinable()) return;
  server_.stop();
  // Joining the listener also joins httplib's worker threads, so no handler runs after this.
  thread_.join();
}

std::string FakeHttpServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(requestsMutex_);
  return requests_;
}

void FakeHttpServer::clearRequests() {
  std::lock_guard lock(requestsMutex_);
  requests_.clear();
}

void FakeHttpServer::record(const httplib::Request& request) {
  const auto query = request.target.find('?');
  RecordedRequest entry{
      .method = request.method,
      .path = query == std::string::npos ? request.target : request.target.substr(0, query),
      .target = request.target,
      .headers = request.headers,
      .body = request.body,
      .remotePort = request.remote_port,
  };
  std::lock_guard lock(requestsMutex_);
  requests_.push_back(std::move(entry));
}

void FakeHttpServer::deferNext(std::string method, std::string pathContains, bool landBeforeNextMatch) {
  std::lock_guard lock(deferMutex_);
  deferral_ = Deferral{.method = std::move(method),
                       .pathContains = std::move(pathContains),
                       .landBeforeNextMatch = landBeforeNextMatch};
}

void FakeHttpServer::delayHandling(std::string method, std::string pathContains, std::chrono::milliseconds delay) {
  std::lock_guard lock(deferMutex_);
  if (delay.count() <= 0) {
    delay_.reset();
  } else {
    delay_ = Delay{.method = std::move(method), .pathContains = std::move(pathContains), .delay = delay};
  }
}

bool FakeHttpServer::holdsDeferred() const {
  std::lock_guard lock(deferMutex_);
  return deferral_ && deferral_->request;
}

bool FakeHttpServer::landDeferred() {
  std::optional<Deferral> held;
  {
    std::lock_guard lock(deferMutex_);
    if (!deferral_ || !deferral_->request) return false;
    held = std::move(deferral_);
    deferral_.reset();
  }
  httplib::Request& request = *held->request;
  // The route's captures point into the request they were matched on: match them again on the copy.
  const std::regex route(held->pattern);
  std::regex_match(request.path, request.matches, route);
  httplib::Response ignored;
  try {
    held->handler(request, ignored);
  } catch (...) {
    // What the service made of it is all that counts; its reply goes nowhere.
  }
  return true;
}

bool FakeHttpServer::deferOrLand(const httplib::Request& request, const std::string& pattern,
                                 const httplib::Server::Handler& handler, httplib::Response& response) {
  bool land = false;
  {
    std::lock_guard lock(deferMutex_);
    if (!deferral_ || request.method != deferral_->method ||
        request.path.find(deferral_->pathContains) == std::string::npos) {
      return false;
    }
    if (!deferral_->request) {
      deferral_->request = std::make_shared<httplib::Request>(request);
      deferral_->pattern = pattern;
      deferral_->handler = handler;
      response.status = 500;
      response.set_content("the connection ended", "text/plain");
      return true;
    }
    land = deferral_->landBeforeNextMatch;
  }
  if (land) landDeferred();
  return false;
}

}  // namespace qm::testing
