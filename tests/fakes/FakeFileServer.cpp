/*
 * Serves computed file contents over HTTP and bends chosen replies according to queued faults. A
 * GET reaches serve(), which looks up the size, parses the range, takes at most one matching
 * fault, settles the status and headers, and hands the body to streamBytes(). The mutex guards the
 * file table and its fault queues; streaming needs neither, since the bytes follow from the offset
 * alone. Add a file before its faults, because addFile() replaces the whole entry.
 */
#include "tests/fakes/FakeFileServer.h"

#include <algorithm>
#include <charconv>
#include <memory>

namespace qm::testing {
namespace {

// The generated content repeats every 251 bytes, so every piece of it is a slice of this buffer
// starting at (offset mod 251): streaming needs no per-byte work.
constexpr std::int64_t kPeriod = 251;
constexpr std::int64_t kPiece = 256 * 1024;

// One period longer than a piece, so a full piece fits from any starting phase: the largest, 250,
// plus 262144 bytes ends within the 262395 held. Built once, on first use.
const std::string& patternBuffer() {
  static const std::string buffer = [] {
    std::string bytes(static_cast<std::size_t>(kPiece + kPeriod), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = FakeFileServer::byteAt(static_cast<std::int64_t>(i));
    return bytes;
  }();
  return buffer;
}

struct Range {
  std::int64_t first = 0;
  std::optional<std::int64_t> last;  // inclusive; absent for "bytes=a-"
};

// One "bytes=a-b" or "bytes=a-" range; anything else is ignored, as HTTP allows.
std::optional<Range> parseRange(const std::string& header) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  const char* p = header.data() + kUnit.size();
  const char* end = header.data() + header.size();
  Range range;
  // A suffix range such as "bytes=-500" is read as the number -500 with nothing after it, so it is
  // refused here and the request is treated as having no range.
  auto [afterFirst, ec] = std::from_chars(p, end, range.first);
  if (ec != std::errc() || afterFirst == end || *afterFirst != '-') return std::nullopt;
  if (afterFirst + 1 == end) return range;
  std::int64_t last = 0;
  auto [afterLast, ec2] = std::from_chars(afterFirst + 1, end, last);
  // Text left after the second number is refused too, which rules out lists such as
  // "bytes=0-1,5-6".
  if (ec2 != std::errc() || afterLast != end || last < range.first) return std::nullopt;
  range.last = last;
  return range;
}

}  // namespace

FakeFileServer::FakeFileServer() : FakeFileServer(Options{}) {}

FakeFileServer::FakeFileServer(Options options) : FakeHttpServer(options) {
  // httplib applies "Range" to every reply on its own; this server decides about ranges itself.
  server().set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    // Only the parsed list is emptied. The header itself stays, and serve() reads the range from
    // there.
    const_cast<httplib::Request&>(request).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  route("GET", "/files/([^/]+)", [this](const httplib::Request& request, httplib::Response& response) {
    serve(request, response);
  });
  // Started last, so that no request can arrive before the route is in place.
  start();
}

// Stopped here and not left to the base class, because the route handler uses mutex_ and files_,
// which are destroyed before the base destructor runs.
FakeFileServer::~FakeFileServer() { stop(); }

void FakeFileServer::addFile(const std::string& name, std::int64_t size) {
  std::lock_guard lock(mutex_);
  files_[name] = File{size, {}};
}

void FakeFileServer::addFault(const std::string& name, Fault fault) {
  std::lock_guard lock(mutex_);
  // An unknown name gets an entry of size 0 here, so it no longer answers 404.
  files_[name].faults.push_back(std::move(fault));
}

std::size_t FakeFileServer::pendingFaults(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(name);
  return it == files_.end() ? 0 : it->second.faults.size();
}

std::vector<std::string> FakeFileServer::rangesRequested(const std::string& name) const {
  std::vector<std::string> ranges;
  for (const auto& request : requests()) {
    if (request.path == "/files/" + name) ranges.push_back(request.header("Range"));
  }
  return ranges;
}

std::string FakeFileServer::bytes(std::int64_t offset, std::int64_t length) {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
  for (std::int64_t done = 0; done < length;) {
    const std::int64_t n = std::min(kPiece, length - done);
    // For offset 500 the slice starts at 500 mod 251 = 249, where the buffer holds the same bytes
    // as the file does at 500.
    out.append(patternBuffer().data() + (offset + done) % kPeriod, static_cast<std::size_t>(n));
    done += n;
  }
  return out;
}

std::optional<FakeFileServer::Fault> FakeFileServer::takeFault(const std::string& name,
                                                               std::optional<std::int64_t> rangeStart) {
  std::lock_guard lock(mutex_);
  auto& faults = files_[name].faults;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    // The first match is taken, not just the head of the queue, so a fault waiting for another
    // offset does not hold back those behind it. A request without a range counts as starting at
    // 0.
    if (!it->atOffset || it->atOffset == rangeStart.value_or(0)) {
      Fault fault = std::move(*it);
      faults.erase(it);
      return fault;
    }
  }
  return std::nullopt;
}

void FakeFileServer::streamBytes(httplib::Response& response, std::int64_t offset, std::int64_t length,
                                 std::int64_t sendOnly) {
  response.set_content_provider(
      static_cast<std::size_t>(length), "application/octet-stream",
      [offset, sendOnly](std::size_t at, std::size_t, httplib::DataSink& sink) {
        // Counts from the start of this reply, not of the file.
        const auto sent = static_cast<std::int64_t>(at);
        if (sent >= sendOnly) return false;  // drop the connection before the announced end
        const std::int64_t position = offset + sent;
        // With 300000 bytes to send, the first call writes 262144 and the second 37856.
        const std::int64_t n = std::min(kPiece, sendOnly - sent);
        return sink.write(patternBuffer().data() + position % kPeriod, static_cast<std::size_t>(n));
      });
}

void FakeFileServer::serve(const httplib::Request& request, httplib::Response& response) {
  const std::string name = request.matches[1];
  std::int64_t size = 0;
  {
    // The scope ends before takeFault(), which locks the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    const auto it = files_.find(name);
    if (it == files_.end()) {
      response.status = 404;
      response.set_content("Not Found", "text/plain");
      return;
    }
    size = it->second.size;
  }
  const auto range = request.has_header("Range") ? parseRange(request.get_header_value("Range")) : std::nullopt;
  // Taken before the range is checked, so a matching fault is used up even when the reply turns
  // out to be a 416 or the whole file.
  const auto fault = takeFault(name, range ? std::optional(range->first) : std::nullopt);
  const auto answerWhole = [&] {
    response.status = 200;
    streamBytes(response, 0, size, size);
  };
  if (fault && fault->kind == Fault::Kind::status) {
    response.status = fault->status;
    for (const auto& [field, value] : fault->headers) response.set_header(field, value);
    response.set_content(fault->body, "application/json");
    return;
  }
  if (!range || (fault && fault->kind == Fault::Kind::ignoreRange)) return answerWhole();
  if (range->first >= size) {
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  std::int64_t first = range->first;
  // Both ends are inclusive: for size 1000, "bytes=900-" and "bytes=900-2000" both end at 999.
  std::int64_t last = std::min(range->last.value_or(size - 1), size - 1);
  // At least one byte, since Content-Range cannot express an empty range. From 100 with 10 bytes,
  // the last is 109.
  if (fault && fault->kind == Fault::Kind::shortReply) last = first + std::max<std::int64_t>(fault->bytes, 1) - 1;
  if (fault && fault->kind == Fault::Kind::shiftedRange) {
    // Both ends are kept inside the file: for size 1000, 900-999 shifted by 50 becomes 950-999.
    // The length is computed afterwards, so header and body agree.
    first = std::clamp<std::int64_t>(first + fault->shift, 0, size - 1);
    last = std::clamp<std::int64_t>(last + fault->shift, first, size - 1);
  }
  const std::int64_t length = last - first + 1;
  const std::int64_t sendOnly = fault && fault->kind == Fault::Kind::truncated ? std::min(fault->bytes, length) : length;
  response.status = 206;
  response.set_header("Content-Range",
                      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  streamBytes(response, first, length, sendOnly);
}

}  // namespace qm::testing
