#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Platform/FileIO.h"
#include "Platform/Mutex.h"
#include "QuillmereKit/Auth/UrlComponents.h"

namespace qm {

// A minimal HTTP/1.1 listener on 127.0.0.1 that waits for one browser request on one path, answers
// it with a small page and hands the request's URL components to whoever waits for them. Sign-in
// uses it on the fixed redirect port; the browser round trip on any free port.
//
// One thread runs a poll loop over the listening socket and every accepted connection. Each
// connection is read until its request line is complete (at most 64 KiB) under a deadline of its
// own, so a browser's idle speculative connection never holds up the real callback. Every request
// gets at most one reply and the connection is closed after it. The first request to the callback
// path settles the outcome; other paths get a 404 and the server keeps listening. Once a state is
// expected (expectState), a callback whose first "state" item is missing or differs is answered with a
// 400 and ignored, error replies included: any page the browser shows can send a request to a
// loopback port, and none but the service's own redirect may end the wait.
//
// Cancelling the task that waits in waitForCallback(), or calling stop(), settles the outcome as
// CloudError::authorizationCancelled. Once settled, the listening socket is closed; connections
// already accepted are still answered. Destroying the server closes every descriptor and joins the
// thread.
class LoopbackRedirectServer {
 public:
  // How long a connection may take to send its request line.
  static constexpr double kDefaultRequestTimeoutSeconds = 30;

  // `port` 0 listens on any free port. Throws CloudError::authorizationFailed when no socket can be
  // made.
  LoopbackRedirectServer(std::uint16_t port, std::string callbackPath, std::string doneTitle,
                         std::string doneMessage, double requestTimeoutSeconds = kDefaultRequestTimeoutSeconds);
  ~LoopbackRedirectServer();
  LoopbackRedirectServer(const LoopbackRedirectServer&) = delete;
  LoopbackRedirectServer& operator=(const LoopbackRedirectServer&) = delete;

  // Binds and starts listening; returns once connections are accepted. Throws (and settles the
  // outcome with) CloudError::authorizationFailed when the port cannot be had. Called once.
  void start() QM_EXCLUDES(mutex_);

  // From now on only callbacks carrying this "state" value count. Callable at any time.
  void expectState(std::string state) QM_EXCLUDES(mutex_);

  // The components of the first request to the callback path, or the server's failure. Returns at
  // once when the outcome is settled already (every call gets the same outcome).
  UrlComponents waitForCallback() QM_EXCLUDES(mutex_);

  // Settles the outcome as authorizationCancelled unless it is settled already.
  void stop() QM_EXCLUDES(mutex_);

  // The port listened on, once started.
  std::optional<std::uint16_t> port() const QM_EXCLUDES(mutex_);

 private:
  using Outcome = std::variant<UrlComponents, std::exception_ptr>;

  void finish(Outcome outcome) QM_EXCLUDES(mutex_);
  void wake() const;
  bool isFinished() const QM_EXCLUDES(mutex_);
  bool isShuttingDown() const QM_EXCLUDES(mutex_);
  bool carriesExpectedState(const std::vector<UrlComponents::QueryItem>& items) const QM_EXCLUDES(mutex_);
  void run();
  void serve();

  const std::uint16_t requestedPort_;
  const std::string callbackPath_;
  const std::string doneTitle_;
  const std::string doneMessage_;
  const double requestTimeoutSeconds_;

  FileDescriptor listener_;  // owned by the loop thread once it runs
  FileDescriptor wakeEvent_;
  std::thread thread_;

  mutable Mutex mutex_;
  std::condition_variable settled_;
  std::optional<Outcome> outcome_ QM_GUARDED_BY(mutex_);
  std::optional<std::uint16_t> port_ QM_GUARDED_BY(mutex_);
  bool shuttingDown_ QM_GUARDED_BY(mutex_) = false;
  std::optional<std::string> expectedState_ QM_GUARDED_BY(mutex_);
};

}  // namespace qm
