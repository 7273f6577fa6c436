#pragma once

// A stand-in for the user's web browser in sign-in tests: it fetches a URL over plain HTTP on
// 127.0.0.1 with raw sockets, follows redirects (to the loopback listener, say) and keeps every
// reply exactly as received. open() does this on a thread of its own, as a browser would; visit()
// does it on the calling thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::testing {

// One HTTP reply as received.
struct BrowserPage {
  std::string url;  // the URL that was fetched
  int status = 0;   // 0 when the connection closed without a reply
  std::string raw;  // every byte received
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  std::string headerBlock;
};

class StandInBrowser {
 public:
  StandInBrowser() = default;
  ~StandInBrowser();  // waits for a visit started by open()
  StandInBrowser(const StandInBrowser&) = delete;
  StandInBrowser& operator=(const StandInBrowser&) = delete;

  // Starts a visit of `url` in the background and returns at once.
  void open(const std::string& url);
  // Waits for the visit started by open(); returns every page of it, redirects first.
  std::vector<BrowserPage> finish();

  // Fetches `url` and follows up to five redirects; returns every page, the last one last.
  static std::vector<BrowserPage> visit(const std::string& url);

  // Sends `request` as it is to 127.0.0.1:`port` and returns every byte received until the server
  // closes (empty when it closes without a reply). With `endAfterSending` the client then shuts its
  // sending side, as a client that has nothing more to say does. Gives up after five seconds.
  static std::string exchange(std::uint16_t port, std::string_view request, bool endAfterSending = false);

  // "GET <target> HTTP/1.1" with the headers a browser sends.
  static std::string getRequest(std::string_view target, std::uint16_t port);

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::vector<BrowserPage> pages_;
};

}  // namespace qm::testing
