/*
 * Answers ranged GETs of generated files: sizes_ holds just a size per name, and bodies are slices
 * of one shared pattern buffer. A request goes through serve, which looks up the size, takes a
 * queued fault for that name, and then either sends the fault's status or hands a generated source
 * to serveBytes. The route is installed before start, and the destructor stops the server before
 * the members its handler uses are destroyed.
 */
#include "QuillmereDemoCloud/Fakes/FakeFileServer.h"

#include <algorithm>
#include <memory>

#include "QuillmereDemoCloud/Fakes/ServeBytes.h"

namespace qm::testing {
namespace {

// The generated content repeats every 251 bytes, so every piece of it is a slice of this buffer
// starting at (offset mod 251): streaming needs no per-byte work.
constexpr std::int64_t kPeriod = 251;
constexpr std::int64_t kPiece = 256 * 1024;

const std::string& patternBuffer() {
  static const std::string buffer = [] {
    // The extra period leaves room for a full piece from the largest start: 250 + 262144 = 262394
    // bytes, within the 262395 held.
    std::string bytes(static_cast<std::size_t>(kPiece + kPeriod), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = FakeFileServer::byteAt(static_cast<std::int64_t>(i));
    return bytes;
  }();
  return buffer;
}

}  // namespace

FakeFileServer::FakeFileServer() : FakeFileServer(Options{}) {}

FakeFileServer::FakeFileServer(Options options) : FakeHttpServer(options) {
  decideRangesInHandlers(server());
  route("GET", "/files/([^/]+)", [this](const httplib::Request& request, httplib::Response& response) {
    serve(request, response);
  });
  start();
}

FakeFileServer::~FakeFileServer() { stop(); }

void FakeFileServer::addFile(const std::string& name, std::int64_t size) {
  std::lock_guard lock(mutex_);
  sizes_[name] = size;
}

void FakeFileServer::addFault(const std::string& name, Fault fault) {
  fault.match.item = name;
  faults_.add(std::move(fault));
}

std::size_t FakeFileServer::pendingFaults(const std::string& name) const { return faults_.pending(name); }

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
    // Offset 500, for example, starts at 500 mod 251 = 249 in the buffer, since byteAt(500) equals
    // byteAt(249).
    out.append(patternBuffer().data() + (offset + done) % kPeriod, static_cast<std::size_t>(n));
    done += n;
  }
  return out;
}

void FakeFileServer::serve(const httplib::Request& request, httplib::Response& response) {
  const std::string name = request.matches[1];
  std::int64_t size = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = sizes_.find(name);
    if (it == sizes_.end()) {
      response.status = 404;
      response.set_content("Not Found", "text/plain");
      return;
    }
    size = it->second;
  }
  // Taken only once the name is known to exist, so a 404 leaves the queue as it was.
  const auto fault = faults_.take(request, "", name);
  if (fault && fault->kind == Fault::Kind::status) {
    response.status = fault->status;
    for (const auto& [field, value] : fault->headers) response.set_header(field, value);
    response.set_content(fault->body, "application/json");
    return;
  }
  // Gives at most one piece per call, possibly less than maxLength. The view points into the
  // static buffer, so it outlives the callback.
  const auto generated = ByteSource::generated(size, [](std::int64_t offset, std::size_t maxLength) {
    const auto n = std::min<std::size_t>(maxLength, static_cast<std::size_t>(kPiece));
    return std::string_view(patternBuffer().data() + offset % kPeriod, n);
  });
  serveBytes(request, response, generated, BodyOptions{.honourRange = true}, fault);
}

}  // namespace qm::testing
