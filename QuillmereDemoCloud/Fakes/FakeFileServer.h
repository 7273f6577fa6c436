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
// that ignores Range, a 206 shorter than asked for, a 206 of another range than asked for, a body cut
// off before its announced length, or a slow one.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereDemoCloud/Fakes/FakeHttpServer.h"
#include "QuillmereDemoCloud/Fakes/FaultPlan.h"

namespace qm::testing {

class FakeFileServer : public FakeHttpServer {
 public:
  // A fault of a file hits only that file's GETs (its match.item is the file's name); match.rangeStart
  // narrows it to reads starting at that offset.
  using Fault = qm::testing::Fault;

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
  void serve(const httplib::Request& request, httplib::Response& response);

  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t> sizes_;
  FaultPlan faults_;
};

}  // namespace qm::testing
