/*
 * Drives a loopback HTTP listener over real sockets and checks the bytes it replies, the callback
 * it hands to its waiter and the moment its port is released. Tests usually build a Server on a
 * port picked by the system, send requests through StandInBrowser or a RawConnection, and then
 * call waitForCallback. The request can come before the wait because the first outcome is kept for
 * later waiters. Tests that send several requests give each its own code, so the value handed over
 * shows which request settled the wait.
 */
#include "QuillmereKit/Auth/LoopbackRedirectServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Platform/Task.h"
#include "QuillmereDemoCloud/Fakes/StandInBrowser.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

using testing::StandInBrowser;

// A literal copy of the page's fixed part, so a change to the served markup fails here until both
// agree.
const std::string kHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillmere</title>\n<style>\n"
    ":root { color-scheme: light dark; }\n"
    "body { font-family: -apple-system, system-ui; display:flex; align-items:center; justify-content:center; "
    "height:100vh; margin:0; background: Canvas; color: CanvasText; }\n"
    "main { text-align:center; } h1 { font-size: 20px; font-weight: 600; margin: 0 0 6px; } "
    "p { margin:0; opacity:.65; font-size: 14px; }\n"
    "</style></head><body><main><h1>";

// Title and message go in verbatim, without HTML escaping, and Content-Length counts the bytes of
// the whole body.
std::string expectedPage(const std::string& title, const std::string& message) {
  const std::string body = kHead + title + "</h1><p>" + message + "</p></main></body></html>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
}

// The 9 is the byte length of "Not found".
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
    "Connection: close\r\nCache-Control: no-store\r\n\r\nNot found";

// Must stay below kHead: namespace-scope objects of one file are initialised in the order of their
// definition.
const std::string kSignedInPage = expectedPage("You're signed in", "You can close this tab and return to Quillmere.");

// A client connection driven step by step.
class RawConnection {
 public:
  // A refused connection is not a failure here; it only leaves connected() false, which
  // listenerClosed relies on.
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  // Skipped after abort(), which sets fd_ to -1, since a second close could hit a descriptor
  // number already reused by the server's thread.
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process. A failed ASSERT leaves only this method, so the calling test
    // goes on.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // True when something (bytes or the end) arrives within `ms`.
  bool readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // A hang-up or socket error also makes poll return a positive count; 0 means that the time ran
    // out.
    return ::poll(&p, 1, ms) > 0;
  }
  std::string readToEnd() {
    std::string out;
    char buffer[4096];
    // The 5 seconds apply to each wait, not to the whole read. End of stream, an error and a
    // time-out all return the bytes collected so far.
    while (readable(5000)) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Closes with a reset, as a peer that gives up at once does.
  void abort() {
    // Lingering switched on with a zero time makes close() drop the connection with a RST instead
    // of the usual FIN.
    const linger immediately{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A started server together with its actual port. Port 0 lets the system choose, so tests do not
// collide on a fixed number.
struct Server {
  explicit Server(double requestTimeout = LoopbackRedirectServer::kDefaultRequestTimeoutSeconds)
      : server(0, "/callback", "You're signed in", "You can close this tab and return to Quillmere.", requestTimeout) {
    server.start();
    // The chosen port is known only once the socket is bound, so start() has to come first.
    port = *server.port();
  }
  std::string get(const std::string& target) {
    return StandInBrowser::exchange(port, StandInBrowser::getRequest(target, port));
  }

  LoopbackRedirectServer server;
  std::uint16_t port = 0;
};

// True once nothing accepts connections on `port` (the listener closes on the server's thread).
bool listenerClosed(std::uint16_t port) {
  // Up to 200 probes with 10 ms between them allow about two seconds. Each probe is a temporary
  // that closes its own socket before the sleep.
  for (int i = 0; i < 200; ++i) {
    if (!RawConnection(port).connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(LoopbackRedirectServerTest, AnswersTheCallbackWithTheExactPageAndHandsOverItsComponents) {
  // Guards the copied text itself: 451 bytes of head, 16 of title, 8 of "</h1><p>", 47 of message
  // and 25 of closing tags make the 547 below.
  ASSERT_EQ(kHead.size(), 451u);
  ASSERT_NE(kSignedInPage.find("Content-Length: 547\r\n"), std::string::npos);
  Server s;
  EXPECT_NE(s.port, 0);
  // Covers decoding as well: %2F becomes a slash, %20 a space, and "flag" without an equals sign
  // has no value rather than an empty one.
  EXPECT_EQ(s.get("/callback?code=4%2F0Ab%20c&state=AB-12&flag"), kSignedInPage);

  const UrlComponents components = s.server.waitForCallback();
  EXPECT_EQ(components.path, "/callback");
  const std::vector<UrlComponents::QueryItem> expected = {
      {"code", "4/0Ab c"}, {"state", "AB-12"}, {"flag", std::nullopt}};
  EXPECT_EQ(components.queryItems(), expected);
  EXPECT_TRUE(listenerClosed(s.port));
}

TEST(LoopbackRedirectServerTest, ACallbackWithAnErrorGetsTheNotCompletedPageAndStillSettles) {
  Server s;
  // The error parameter replaces the title given to the constructor, while the message stays the
  // same.
  EXPECT_EQ(s.get("/callback?error=access_denied&state=X"),
            expectedPage("Sign-in was not completed", "You can close this tab and return to Quillmere."));
  EXPECT_EQ(s.server.waitForCallback().queryItems().front().name, "error");
}

TEST(LoopbackRedirectServerTest, OtherRequestsGetA404OrNoReplyAndLeaveTheServerListening) {
  struct Case {
    std::string request;
    std::string reply;
  };
  // The path must match exactly, including case and the lack of a trailing slash. A complete but
  // unusable request line gets the 404; input that yields no readable line is closed without a
  // byte.
  const std::vector<Case> cases = {
      {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", kNotFound},
      {"GET /callback/ HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /Callback?code=a HTTP/1.1\r\n\r\n", kNotFound},
      {"GET\r\n\r\n", kNotFound},
      {"GET /callback?code=%zz HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /call<back> HTTP/1.1\r\n\r\n", kNotFound},
      {"", ""},                                          // connects and closes
      {"\r\n\r\n", ""},                                  // no request line at all
      {"GET /callback?code=\xff HTTP/1.1\r\n\r\n", ""},  // not UTF-8
      {"GET /callback?code=abc", ""},                    // the line never ends
      {std::string(64 * 1024, 'A'), ""},                 // the line is too long
  };
  Server s;
  for (const auto& c : cases) {
    // The message is cut to 40 characters because one request is 64 KiB long.
    EXPECT_EQ(StandInBrowser::exchange(s.port, c.request, /*endAfterSending=*/true), c.reply)
        << c.request.substr(0, 40);
  }
  // Leading empty lines are skipped, as the request line is the first line that is not empty.
  EXPECT_EQ(StandInBrowser::exchange(s.port, "\r\nGET /callback?code=c HTTP/1.1\r\n\r\n"), kSignedInPage);
  // One server took all the requests above, so "c" also proves that the cut-off "code=abc" never
  // settled the wait.
  EXPECT_EQ(s.server.waitForCallback().queryItems().front().value, "c");
}

TEST(LoopbackRedirectServerTest, ARequestLineSplitAcrossTwoWritesIsReadWhole) {
  Server s;
  RawConnection connection(s.port);
  // The split falls inside the code, so handling each read as a whole request would hand over a
  // truncated value.
  connection.send("GET /callback?code=first-half");
  EXPECT_FALSE(connection.readable(100));  // nothing answered on a fragment
  connection.send("-second-half&state=S HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(connection.readToEnd(), kSignedInPage);
  EXPECT_EQ(s.server.waitForCallback().queryItems().front().value, "first-half-second-half");
}

TEST(LoopbackRedirectServerTest, AnIdleConnectionDoesNotHoldUpTheCallbackOnAnother) {
  Server s;
  // Both connections open before the real one and stay open to the end of the test, so a server
  // that handled one connection at a time would be stuck on them.
  RawConnection idle(s.port);
  RawConnection halfSent(s.port);
  halfSent.send("GET /callback?code=never");
  EXPECT_EQ(s.get("/callback?code=real"), kSignedInPage);
  EXPECT_EQ(s.server.waitForCallback().queryItems().front().value, "real");
}

TEST(LoopbackRedirectServerTest, AConnectionThatStaysSilentPastItsDeadlineIsClosedWithoutReply) {
  // The deadline of 0.2 seconds lies far below the 5 seconds that readToEnd waits.
  Server s(0.2);
  RawConnection silent(s.port);
  silent.send("GET /callback?code=cut");
  EXPECT_EQ(silent.readToEnd(), "");  // closed by the server, well before the client gives up
  EXPECT_EQ(s.get("/callback?code=whole"), kSignedInPage);
  EXPECT_EQ(s.server.waitForCallback().queryItems().front().value, "whole");
}

TEST(LoopbackRedirectServerTest, APeerThatResetsBeforeTheReplyDoesNotDisturbTheServer) {
  Server s;
  for (int i = 0; i < 5; ++i) {
    // The path is not the callback, so none of these requests can settle the wait. Repeating them
    // varies where the reset falls relative to the server's reply.
    RawConnection impatient(s.port);
    impatient.send("GET /elsewhere HTTP/1.1\r\n\r\n");
    impatient.abort();
  }
  EXPECT_EQ(s.get("/callback?code=after"), kSignedInPage);
  EXPECT_EQ(s.server.waitForCallback().queryItems().front().value, "after");
}

TEST(LoopbackRedirectServerTest, OnlyTheFirstCallbackSettlesAndItIsKeptForLaterWaiters) {
  Server s;
  RawConnection second(s.port);  // accepted before the outcome is settled
  EXPECT_EQ(s.get("/callback?code=one"), kSignedInPage);
  second.send("GET /callback?code=two HTTP/1.1\r\n\r\n");
  EXPECT_EQ(second.readToEnd(), kSignedInPage);  // served, but its components are dropped
  EXPECT_EQ(s.server.waitForCallback().queryItems().front().value, "one");
  s.server.stop();  // no effect once settled
  EXPECT_EQ(s.server.waitForCallback().queryItems().front().value, "one");
}

TEST(LoopbackRedirectServerTest, StopBeforeTheCallbackCancelsTheWaitAndClosesTheListener) {
  Server s;
  // The task may or may not be waiting yet when stop() runs; both orders must end in the same
  // cancellation.
  auto waiter = runTask([&] { return s.server.waitForCallback(); });
  s.server.stop();
  try {
    waiter.value();
    FAIL() << "the wait ended without an error";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.kind(), CloudError::Case::authorizationCancelled);
  }
  EXPECT_TRUE(listenerClosed(s.port));
}

TEST(LoopbackRedirectServerTest, CancellingTheWaitingTaskSettlesAsCancelled) {
  Server s;
  auto waiter = runTask([&] { return s.server.waitForCallback(); });
  // Only the task is cancelled and stop() is not called, so the wait itself has to notice and shut
  // the listener.
  waiter.cancel();
  // The inner handler checks the kind and rethrows, so that EXPECT_THROW still sees the exception
  // type.
  EXPECT_THROW(
      {
        try {
          waiter.value();
        } catch (const CloudError& error) {
          EXPECT_EQ(error.kind(), CloudError::Case::authorizationCancelled);
          throw;
        }
      },
      CloudError);
  // A callback after that is answered by nobody: the listener is gone.
  EXPECT_TRUE(listenerClosed(s.port));
}

TEST(LoopbackRedirectServerTest, ThePortIsFreeAgainAsSoonAsTheServerIsGone) {
  std::uint16_t port = 0;
  {
    Server s;
    port = s.port;
    EXPECT_EQ(s.get("/callback?code=x"), kSignedInPage);
    s.server.waitForCallback();
  }
  // A connection served a moment ago can linger in TIME_WAIT, which by default makes a new bind to
  // its port fail; the restart has to succeed all the same.
  LoopbackRedirectServer again(port, "/callback", "t", "m");
  EXPECT_NO_THROW(again.start());
  EXPECT_EQ(again.port(), port);
}

TEST(LoopbackRedirectServerTest, APortInUseFailsTheStartAndTheWaitWithTheSignInPortNamed) {
  Server holder;
  LoopbackRedirectServer second(holder.port, "/callback", "t", "m");
  // The text names 53682 although the taken port is the holder's, so that number is fixed in the
  // message and not taken from the constructor.
  const std::string expected =
      "Couldn't listen for the sign-in callback (Address already in use). Another app may be using port 53682.";
  try {
    second.start();
    FAIL() << "started on a port in use";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.kind(), CloudError::Case::authorizationFailed);
    EXPECT_EQ(error.message(), expected);
  }
  // The failed start is kept as the outcome, so a later wait reports the same error instead of
  // blocking.
  try {
    second.waitForCallback();
    FAIL() << "waited on a server that never listened";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.message(), expected);
  }
}

}  // namespace
}  // namespace qm
