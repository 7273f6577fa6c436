/*
 * Fetches loopback URLs over raw sockets and records each reply along a chain of redirects.
 * visit() is the core: it builds a request, passes it through exchange(), splits the bytes into a
 * page and follows that page's Location header. open() runs visit() on the object's one thread and
 * stores the result under the mutex, and finish() joins that thread before it copies the pages
 * out. A failed connection is not an exception but an empty reply, which shows up as a page with
 * status 0.
 */
#include "QuillmereDemoCloud/Fakes/StandInBrowser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace qm::testing {
namespace {

struct ParsedURL {
  std::uint16_t port = 0;
  std::string target;
};

// Only what the fakes hand out: "http://127.0.0.1:<port><target>".
ParsedURL parseLoopbackURL(const std::string& url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  // Redirect targets come through here too, so a Location that is relative or names another host
  // throws.
  if (!url.starts_with(kPrefix)) throw std::invalid_argument("The stand-in browser visits only http://127.0.0.1.");
  const auto slash = url.find('/', kPrefix.size());
  const std::string port = url.substr(kPrefix.size(), slash == std::string::npos ? std::string::npos
                                                                                 : slash - kPrefix.size());
  return {static_cast<std::uint16_t>(std::stoi(port)), slash == std::string::npos ? "/" : url.substr(slash)};
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

BrowserPage parsePage(std::string url, std::string raw) {
  BrowserPage page{.url = std::move(url), .raw = std::move(raw)};
  const auto end = page.raw.find("\r\n\r\n");
  // Without a complete header block the page keeps only its URL and raw bytes, and its status
  // stays 0.
  if (!page.raw.starts_with("HTTP/1.") || end == std::string::npos) return page;
  // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
  page.status = std::stoi(page.raw.substr(9, 3));
  page.headerBlock = page.raw.substr(0, end);
  page.body = page.raw.substr(end + 4);
  return page;
}

}  // namespace

std::optional<std::string> BrowserPage::header(std::string_view name) const {
  const std::string wanted = lowercased(name) + ":";
  // Starting at the first line break skips the status line. The block was cut before its blank
  // line, so the last header has no line break after it; end is then npos, which takes the rest of
  // the text and also ends the loop.
  std::size_t start = headerBlock.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    const auto end = headerBlock.find("\r\n", start);
    const std::string line = headerBlock.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Only the comparison is in lower case; the value is cut from the line as received. The colon
    // in wanted stops a longer name from matching, and the first of several equal headers wins.
    if (lowercased(line).starts_with(wanted)) {
      std::string value = line.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      return value;
    }
    start = end;
  }
  return std::nullopt;
}

StandInBrowser::~StandInBrowser() {
  // Destroying a joinable std::thread terminates the program, and the running visit still uses
  // mutex_ and pages_.
  if (thread_.joinable()) thread_.join();
}

void StandInBrowser::open(const std::string& url) {
  // Assigning to a joinable std::thread would terminate the program, so a second open() first
  // waits for the earlier visit, whose pages are then replaced.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this, url] {
    // The visit runs without the lock, which is held only while the finished pages are stored.
    auto pages = visit(url);
    std::lock_guard lock(mutex_);
    pages_ = std::move(pages);
  });
}

std::vector<BrowserPage> StandInBrowser::finish() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return pages_;
}

std::vector<BrowserPage> StandInBrowser::visit(const std::string& url) {
  std::vector<BrowserPage> pages;
  std::string next = url;
  // Six fetches are the first page and five redirects. The sixth reply is kept even if it is a
  // redirect itself.
  for (int hop = 0; hop < 6; ++hop) {
    const ParsedURL parsed = parseLoopbackURL(next);
    pages.push_back(parsePage(next, exchange(parsed.port, getRequest(parsed.target, parsed.port))));
    const BrowserPage& page = pages.back();
    const auto location = page.header("Location");
    if (page.status < 300 || page.status > 399 || !location) break;
    next = *location;
  }
  return pages;
}

std::string StandInBrowser::exchange(std::uint16_t port, std::string_view request, bool endAfterSending) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a SIGPIPE that would end the process; whatever the server
      // had already answered is still read below.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Closes only the sending direction: the server sees the end of the input while its reply can
    // still arrive.
    if (endAfterSending) ::shutdown(fd, SHUT_WR);
    // One deadline covers the whole reply, so a slow trickle cannot extend it: after 2 seconds of
    // reading, the next poll waits at most 3. Bytes received before the time runs out are still
    // returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return received;
}

std::string StandInBrowser::getRequest(std::string_view target, std::uint16_t port) {
  std::string request = "GET ";
  request.append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:").append(std::to_string(port));
  // This asks for keep-alive, so a server that holds the connection open makes exchange() wait
  // until its deadline.
  request.append(
      "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) StandIn/1.0\r\n"
      "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\nAccept-Language: en\r\nConnection: keep-alive\r\n\r\n");
  return request;
}

}  // namespace qm::testing
