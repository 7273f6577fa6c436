#pragma once

// A plain file server for ranged GETs: the stand-in for the download links of the three services
// (Google Drive media URLs, Dropbox temporary links, OneDrive download URLs) as the range reader sees
// them. Files are generated, not stored: byte i of every file is byteAt(i), so a file of any size
// costs no memory and any range can be checked.
//
// A GET of /files/<name> with "Range: bytes=a-b" (one range) answers 206 with Content-Range; a range
// that starts at or past the end answers 416; no Range answers 200 with the whole file. Unknown files
// answer 404.
//
// Faults are queued per file and consumed in order by the requests they match (optionally only those
// whose range starts at a given offset): an error status (with headers such as Retry-After), a server
// that ignores Range, a 206 shorter than asked for, a 206 of another range than asked for, or a body
// cut off before its announced length.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/FakeHttpServer.h"

namespace qm::testing {

class FakeFileServer : public FakeHttpServer {
 public:
  struct Fault {
    enum class Kind {
      status,        // answer `status` with `headers` and `body`
      ignoreRange,   // 200 with the whole file
      shortReply,    // 206 of the first `bytes` bytes of the range, announced as such
      shiftedRange,  // 206 of the range moved by `shift` bytes, with a Content-Range that says so
      truncated,     // 206 announcing the whole range, then the connection drops after `bytes` bytes
    };
    Kind kind = Kind::status;
    int status = 500;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::int64_t bytes = 0;
    std::int64_t shift = 0;
    // Only requests whose range starts here; any request when absent.
    std::optional<std::int64_t> atOffset;

    static Fault withStatus(int status, std::vector<std::pair<std::string, std::string>> headers = {},
                            std::string body = {}) {
      return Fault{.kind = Kind::status, .status = status, .headers = std::move(headers), .body = std::move(body)};
    }
  };

  // Listens at once.
  FakeFileServer();
  explicit FakeFileServer(Options options);
  ~FakeFileServer() override;

  // Serves a generated file of `size` bytes at /files/<name> (no "/" in the name).
  void addFile(const std::string& name, std::int64_t size);
  std::string fileURL(const std::string& name) const { return url("/files/" + name); }

  void addFault(const std::string& name, Fault fault);
  // Faults of that file not consumed yet.
  std::size_t pendingFaults(const std::string& name) const;

  // The Range headers of the GETs of a file, in arrival order ("" for a GET without one).
  std::vector<std::string> rangesRequested(const std::string& name) const;

  static char byteAt(std::int64_t position) { return static_cast<char>((position * 7 + 3) % 251); }
  static std::string bytes(std::int64_t offset, std::int64_t length);

 private:
  struct File {
    std::int64_t size = 0;
    std::deque<Fault> faults;
  };

  void serve(const httplib::Request& request, httplib::Response& response);
  std::optional<Fault> takeFault(const std::string& name, std::optional<std::int64_t> rangeStart);
  // Streams bytes [offset, offset + length) of the generated content; stops after `sendOnly` bytes by
  // dropping the connection when that is less than `length`.
  static void streamBytes(httplib::Response& response, std::int64_t offset, std::int64_t length,
                          std::int64_t sendOnly);

  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
};

}  // namespace qm::testing
