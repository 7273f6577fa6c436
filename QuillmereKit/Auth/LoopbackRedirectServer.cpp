/*
 * Turns one browser redirect to a loopback port into a single settled outcome. start() binds the
 * socket and launches a thread on run(), where serve() polls the listener, the accepted
 * connections and an eventfd. A request to the callback path is answered first and then handed to
 * finish(), which releases waitForCallback(). Cancellation, stop(), the destructor and a failed
 * loop reach finish() too, and the first call wins. The outcome, port, expected state and shutdown
 * flag are shared under mutex_, while the connections belong to the loop thread alone.
 */
#include "QuillmereKit/Auth/LoopbackRedirectServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

#include "Platform/Task.h"
#include "Platform/TextCase.h"
#include "QuillmereKit/Auth/OAuthClientRegistry.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The start failure names the sign-in port whatever port was asked for, as users are told to free
// that port.
constexpr int kSignInPort = OAuthClientRegistry::redirectPort;
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// After the reply, how long the peer may take to close before we close on it.
constexpr auto kDrainTime = std::chrono::seconds(2);
// After a failed accept for want of descriptors, how long to leave the listener alone.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// Ends inside an open h1 element; page() appends the title and closes h1, main, body and html, so
// the two must be changed together.
constexpr std::string_view kPageHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillmere</title>\n"
    "<style>\n"
    ":root { color-scheme: light dark; }\n"
    "body { font-family: -apple-system, system-ui; display:flex; align-items:center; justify-content:center; "
    "height:100vh; margin:0; background: Canvas; color: CanvasText; }\n"
    "main { text-align:center; } h1 { font-size: 20px; font-weight: 600; margin: 0 0 6px; } p { margin:0; "
    "opacity:.65; font-size: 14px; }\n"
    "</style></head><body><main><h1>";

constexpr std::string_view kNotCompletedTitle = "Sign-in was not completed";
constexpr std::string_view kNotCompletedMessage = "You can close this tab and return to Quillmere.";

// Title and message are inserted as they are, so they must already be valid HTML text.
std::string page(std::string_view title, std::string_view message) {
  std::string out(kPageHead);
  out.append(title).append("</h1><p>").append(message).append("</p></main></body></html>");
  return out;
}

// Content-Length counts bytes, not characters: the body "Not found" gives 9. It must match the
// body exactly, or the browser waits for more or cuts the page.
std::string reply(std::string_view status, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out.append(status)
      .append("\r\nContent-Type: ")
      .append(type)
      .append("; charset=utf-8\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n")
      .append(body);
  return out;
}

std::string errnoText(int error) { return std::generic_category().message(error); }

CloudError refusedListener(std::uint16_t port) {
  return CloudError::authorizationFailed("Couldn't listen on " + std::string(OAuthClientRegistry::kRedirectHost) +
                                         ":" + std::to_string(port) + ". Is another app using it?");
}

// The request line: the first line that is not empty, once its CRLF has arrived.
std::optional<std::string_view> completeRequestLine(std::string_view input) {
  while (input.starts_with("\r\n")) input.remove_prefix(2);
  // The result is a view into the input, valid until that buffer changes. "\r\nGET /callback
  // HTTP/1.1\r\nHo" yields "GET /callback HTTP/1.1"; without the second CRLF it yields nothing and
  // the caller reads on.
  const auto end = input.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return input.substr(0, end);
}

// Runs of spaces produce no empty pieces: "GET  /callback HTTP/1.1" with two spaces still gives
// three pieces, so the target stays at index 1.
std::vector<std::string_view> splitAtSpaces(std::string_view line) {
  std::vector<std::string_view> pieces;
  while (!line.empty()) {
    const auto space = line.find(' ');
    if (space != 0) pieces.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return pieces;
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// One accepted connection: reading its request line, writing its reply, or waiting for the peer to
// close after the reply (closing with unread input would reset the connection and could cost the
// browser the page).
struct Connection {
  enum class Phase { reading, writing, draining, closed };

  FileDescriptor fd;
  Phase phase = Phase::reading;
  std::string input;
  std::string output;
  // Bytes of output the socket has taken so far; flush() resumes from here after a partial send.
  std::size_t sent = 0;
  // Set on accept, again when the reply starts and again when draining starts. Arriving data does
  // not extend it, so a slow sender cannot hold its connection open.
  SteadyClock::time_point deadline;

  // The entry stays in the vector, marked closed, until serve() erases it at the end of the round;
  // erasing it here would shift the indexes that serve() is using.
  void close() {
    phase = Phase::closed;
    fd.reset();
  }

  // Reads what is there; false when the peer closed or the read failed.
  bool readAvailable(std::string* into, std::size_t limit) {
    char buffer[4096];
    for (;;) {
      // With 65000 bytes already held and a limit of 65536, at most 536 more are read. Without a
      // target the limit is not used, so room cannot be 0.
      const std::size_t room = into != nullptr ? std::min(sizeof buffer, limit - into->size()) : sizeof buffer;
      if (room == 0) return true;
      const ssize_t n = ::recv(fd.get(), buffer, room, 0);
      if (n > 0) {
        if (into != nullptr) into->append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && wouldBlock(errno)) return true;
      return false;
    }
  }

  void discardInput() {
    if (!readAvailable(nullptr, 0)) close();
  }

  // Clearing the input invalidates views into it. The first flush happens at once, so the
  // connection may already be draining or closed when this returns.
  void startReply(std::string bytes) {
    input.clear();
    output = std::move(bytes);
    sent = 0;
    phase = Phase::writing;
    deadline = SteadyClock::now() + kDrainTime;
    flush();
  }

  void flush() {
    while (sent < output.size()) {
      // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE, which by default ends the
      // whole process.
      const ssize_t n = ::send(fd.get(), output.data() + sent, output.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The phase stays at writing, so serve() polls for POLLOUT and calls flush() again.
      if (n < 0 && wouldBlock(errno)) return;
      close();  // the peer went away; nothing more to do for it
      return;
    }
    ::shutdown(fd.get(), SHUT_WR);
    phase = Phase::draining;
    deadline = SteadyClock::now() + kDrainTime;
    discardInput();
  }
};

}  // namespace

LoopbackRedirectServer::LoopbackRedirectServer(std::uint16_t port, std::string callbackPath, std::string doneTitle,
                                               std::string doneMessage, double requestTimeoutSeconds)
    : requestedPort_(port),
      callbackPath_(std::move(callbackPath)),
      doneTitle_(std::move(doneTitle)),
      doneMessage_(std::move(doneMessage)),
      requestTimeoutSeconds_(requestTimeoutSeconds) {
  // Both descriptors are made here, but the port is not taken before start().
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  wakeEvent_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  const int one = 1;
  // SO_REUSEADDR lets a new server bind while connections of an earlier one on the same port still
  // linger in TIME_WAIT.
  if (!listener_.valid() || !wakeEvent_.valid() ||
      ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw refusedListener(port);
  }
}

// finish() releases waiters and wakes the loop, but the loop may use up that wake-up before the
// shutdown flag is set. The second wake() makes sure it sees the flag; without it the join could
// block.
LoopbackRedirectServer::~LoopbackRedirectServer() {
  finish(std::make_exception_ptr(CloudError::authorizationCancelled()));
  {
    MutexLock lock(mutex_);
    shuttingDown_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void LoopbackRedirectServer::start() {
  // After a stop() that came first, this returns quietly without listening, and waitForCallback()
  // reports the cancellation.
  if (thread_.joinable() || isFinished()) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(requestedPort_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // getsockname() replaces a requested port of 0 with the one the kernel chose. The chain stops at
  // the first failure, so errno belongs to that call.
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Built before the listener is closed, since closing may change errno.
    const CloudError error = CloudError::authorizationFailed(
        "Couldn't listen for the sign-in callback (" + errnoText(errno) + "). Another app may be using port " +
        std::to_string(kSignInPort) + ".");
    listener_.reset();
    finish(std::make_exception_ptr(error));
    throw error;
  }
  {
    MutexLock lock(mutex_);
    port_ = ntohs(address.sin_port);
  }
  // Started last, because from here on the loop thread owns listener_ and may close it.
  thread_ = std::thread([this] { run(); });
}

UrlComponents LoopbackRedirectServer::waitForCallback() {
  // Registered before the lock is taken: a token that is stopped already runs the callback at once.
  const std::stop_callback onCancel(Task::currentStopToken(), [this] {
    finish(std::make_exception_ptr(CloudError::authorizationCancelled()));
  });
  // Declared after onCancel so that it is released first. The destructor of onCancel waits for a
  // callback that is running, and that callback needs this mutex; the other order could deadlock.
  MutexLock lock(mutex_);
  lock.wait(settled_, [this]() QM_REQUIRES(mutex_) { return outcome_.has_value(); });
  // The outcome is copied out and left in place, so later calls find it too.
  if (const auto* error = std::get_if<std::exception_ptr>(&*outcome_)) std::rethrow_exception(*error);
  return std::get<UrlComponents>(*outcome_);
}

void LoopbackRedirectServer::expectState(std::string state) {
  MutexLock lock(mutex_);
  expectedState_ = std::move(state);
}

bool LoopbackRedirectServer::carriesExpectedState(const std::vector<UrlComponents::QueryItem>& items) const {
  MutexLock lock(mutex_);
  if (!expectedState_) return true;
  // The first "state" item decides: with "b" expected, "state=a&state=b" is refused. An item
  // without a value matches nothing, not even an empty expected state.
  const auto found = std::find_if(items.begin(), items.end(), [](const auto& item) { return item.name == "state"; });
  return found != items.end() && found->value == *expectedState_;
}

void LoopbackRedirectServer::stop() { finish(std::make_exception_ptr(CloudError::authorizationCancelled())); }

std::optional<std::uint16_t> LoopbackRedirectServer::port() const {
  MutexLock lock(mutex_);
  return port_;
}

// Called from the loop thread as well as from others. The lock is released before notifying, so a
// woken waiter can take it at once, and wake() gets the loop to close the listener.
void LoopbackRedirectServer::finish(Outcome outcome) {
  {
    MutexLock lock(mutex_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  settled_.notify_all();
  wake();
}

void LoopbackRedirectServer::wake() const {
  const std::uint64_t one = 1;
  // A full counter means a wake-up is pending already.
  [[maybe_unused]] const ssize_t n = ::write(wakeEvent_.get(), &one, sizeof one);
}

bool LoopbackRedirectServer::isFinished() const {
  MutexLock lock(mutex_);
  return outcome_.has_value();
}

bool LoopbackRedirectServer::isShuttingDown() const {
  MutexLock lock(mutex_);
  return shuttingDown_;
}

// An exception leaving a thread function would terminate the process, so it is dropped here and
// turned into an outcome below. After a normal end the outcome is already settled and that last
// finish() changes nothing.
void LoopbackRedirectServer::run() {
  try {
    serve();
  } catch (...) {
  }
  listener_.reset();
  // Whatever ended the loop, nobody may wait for ever on a server that no longer listens.
  finish(std::make_exception_ptr(CloudError::authorizationFailed("The sign-in listener stopped unexpectedly.")));
}

// Each round builds the poll set, waits, serves the connections by index and then erases the
// closed ones.
void LoopbackRedirectServer::serve() {
  const auto requestTimeout = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(requestTimeoutSeconds_));
  std::vector<Connection> connections;
  SteadyClock::time_point acceptPausedUntil{};

  const auto handleRequestLine = [&](Connection& connection, std::string_view line) {
    if (!isValidUtf8(line)) {
      connection.close();
      return;
    }
    const auto pieces = splitAtSpaces(line);
    // In "GET /callback?code=a HTTP/1.1" the second piece is the target. Method and version are
    // not checked.
    const auto components = pieces.size() >= 2 ? UrlComponents::parse(pieces[1]) : std::nullopt;
    if (!components || components->path != callbackPath_) {
      connection.startReply(reply("404 Not Found", "text/plain", "Not found"));
      return;
    }
    const auto items = components->queryItems();
    // Checked before "error" is looked at, so an error reply without the right state does not end
    // the wait either.
    if (!carriesExpectedState(items)) {
      connection.startReply(reply("400 Bad Request", "text/html", page(kNotCompletedTitle, kNotCompletedMessage)));
      return;
    }
    const bool declined = std::any_of(items.begin(), items.end(), [](const auto& i) { return i.name == "error"; });
    connection.startReply(reply("200 OK", "text/html",
                                declined ? page(kNotCompletedTitle, kNotCompletedMessage)
                                         : page(doneTitle_, doneMessage_)));
    // Comes after startReply() because the released waiter may destroy the server at once; by then
    // the socket has taken as much of the reply as it could. A repeated callback still gets its
    // page, but the outcome stays as it was.
    finish(*components);
  };

  const auto serviceRead = [&](Connection& connection) {
    // The line is looked for before the open flag counts, so a peer that sent a full request and
    // then closed its sending side is still answered.
    const bool open = connection.readAvailable(&connection.input, kMaxRequestBytes);
    if (const auto line = completeRequestLine(connection.input)) {
      // Passed as a copy, because startReply() clears the input the line points into.
      handleRequestLine(connection, std::string(*line));
    } else if (!open || connection.input.size() >= kMaxRequestBytes) {
      // An incomplete request line is never parsed: a cut line would cut the code or the state.
      connection.close();
    }
  };

  const auto acceptAll = [&] {
    for (;;) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        Connection connection;
        connection.fd.reset(fd);
        connection.deadline = SteadyClock::now() + requestTimeout;
        connections.push_back(std::move(connection));
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The waiting connection keeps the listener readable, so without a pause poll() would return
      // at once and the loop would spin.
      if (!wouldBlock(errno)) acceptPausedUntil = SteadyClock::now() + kAcceptBackoff;
      return;
    }
  };

  std::vector<pollfd> polled;
  while (!isShuttingDown()) {
    if (isFinished() && listener_.valid()) listener_.reset();
    const auto now = SteadyClock::now();
    const bool accepting = listener_.valid() && now >= acceptPausedUntil;

    polled.clear();
    polled.push_back({wakeEvent_.get(), POLLIN, 0});
    // poll() skips a negative descriptor. The slot is kept so that the listener is always entry 1
    // and connection i is entry i + 2.
    polled.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
    auto nearest = listener_.valid() && !accepting ? acceptPausedUntil : SteadyClock::time_point::max();
    for (const auto& connection : connections) {
      const short events = connection.phase == Connection::Phase::writing ? POLLOUT : POLLIN;
      polled.push_back({connection.fd.get(), events, 0});
      nearest = std::min(nearest, connection.deadline);
    }
    int timeout = -1;
    if (nearest != SteadyClock::time_point::max()) {
      // Rounded up: 0.4 ms becomes 1, where 0 would make the loop spin until the deadline. A
      // deadline already past gives 0, and the upper bound keeps the value within an int.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nearest - now).count();
      timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
    }
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }

    if (polled[0].revents != 0) {
      // Reading resets the counter to 0, so the next poll() can block again. The flags are set
      // before each wake() and checked after this read, so no change is missed.
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wakeEvent_.get(), &count, sizeof count);
    }
    // Connections accepted below are not in `polled`; they are served from the next round.
    const std::size_t served = connections.size();
    if (polled[1].revents != 0 && !isFinished()) acceptAll();

    const auto after = SteadyClock::now();
    for (std::size_t i = 0; i < served; ++i) {
      // Taken after acceptAll(), whose push_back may move the vector's elements.
      Connection& connection = connections[i];
      // Any event counts, since poll() also reports POLLHUP and POLLERR unasked; the recv() or
      // send() that follows finds out what happened.
      if (polled[i + 2].revents != 0) {
        switch (connection.phase) {
          case Connection::Phase::reading: serviceRead(connection); break;
          case Connection::Phase::writing: connection.flush(); break;
          case Connection::Phase::draining: connection.discardInput(); break;
          case Connection::Phase::closed: break;
        }
      }
      // A reply started in this round has a deadline later than `after`, so a request completed at
      // the last moment is not cut off.
      if (connection.phase != Connection::Phase::closed && after >= connection.deadline) connection.close();
    }
    std::erase_if(connections, [](const Connection& c) { return c.phase == Connection::Phase::closed; });
  }

  // Closing with unread input would reset the connection, and a reset can cost the peer a reply that
  // is still in flight; read what is there first.
  for (auto& connection : connections) {
    if (connection.phase == Connection::Phase::draining) connection.discardInput();
  }
}

}  // namespace qm
