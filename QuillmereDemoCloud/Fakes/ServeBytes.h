#pragma once

// Writing a reply body the way the fakes' faults want it: a "Range" answered with 206 or 416, or
// ignored, shortened or shifted on purpose; a body cut off before its announced length; a body that
// trickles out slowly.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "QuillmereDemoCloud/Fakes/Fault.h"

namespace qm::testing {

// What a body is made of.
class ByteSource {
 public:
  // Up to `maxLength` (at least one) bytes from `offset`; the view stays valid until the next call.
  using Piece = std::function<std::string_view(std::int64_t offset, std::size_t maxLength)>;

  // Bytes the caller holds; only what is served is copied, during the serveBytes call.
  static ByteSource of(std::string_view bytes) {
    return ByteSource(bytes, nullptr, static_cast<std::int64_t>(bytes.size()));
  }
  // Bytes made on demand while the body is written, on the server's thread, so a body of any size
  // costs no memory.
  static ByteSource generated(std::int64_t size, Piece piece) { return ByteSource({}, std::move(piece), size); }

  std::int64_t size() const { return size_; }
  bool isGenerated() const { return static_cast<bool>(piece_); }
  std::string_view held() const { return held_; }
  const Piece& piece() const { return piece_; }

 private:
  ByteSource(std::string_view held, Piece piece, std::int64_t size)
      : held_(held), piece_(std::move(piece)), size_(size) {}

  std::string_view held_;
  Piece piece_;
  std::int64_t size_ = 0;
};

struct BodyOptions {
  int status = 200;  // the reply's status when no range is served
  std::string contentType = "application/octet-stream";
  // Answer one "bytes=first-last", "bytes=first-" or "bytes=-suffix" range with 206 and Content-Range,
  // or 416 with "Content-Range: bytes */size" (and no body) when it starts at or past the end. Any
  // other "Range" (several ranges, another unit, last before first) is ignored, as HTTP allows.
  bool honourRange = false;
};

// One range as a client asked for it, or nothing when "Range" is absent or ignored.
struct RequestedRange {
  std::optional<std::int64_t> first;  // absent for a suffix range
  std::optional<std::int64_t> last;   // absent for "bytes=first-"; the suffix length of "bytes=-n"
  static std::optional<RequestedRange> parse(std::string_view header);
};

// Writes `source` as the body of `response` under `options` and the fault's damage (truncatedBody,
// slowBody, and with honourRange also ignoreRange, shortReply, shiftedRange; other kinds change
// nothing here). Returns the status set.
int serveBytes(const httplib::Request& request, httplib::Response& response, const ByteSource& source,
               const BodyOptions& options, const std::optional<Fault>& fault);

// Keeps httplib from applying "Range" to replies on its own (error bodies included): the fakes decide
// about ranges themselves. Call before the server starts.
void decideRangesInHandlers(httplib::Server& server);

}  // namespace qm::testing
