/*
 * Turns a request, a byte source and an optional fault into a reply. serveBytes() first settles
 * which span of the source to answer, then either copies that span into the response or installs a
 * provider that httplib calls while it writes the body. The provider serves generated sources, cut
 * bodies and paced bodies, and it runs after serveBytes() has returned, so it owns what it reads
 * from. Range parsing is strict: a header it cannot use counts as no range, which leads to a whole
 * reply and not an error.
 */
#include "QuillmereDemoCloud/Fakes/ServeBytes.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <thread>

namespace qm::testing {
namespace {

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at trailing junk and accepts a minus sign, so "5x" is caught by the
  // end check and the "-5" left from "bytes=--5" by the sign check. A number too large for 64 bits
  // sets the error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

struct Span {
  int status = 200;
  std::int64_t first = 0;
  std::int64_t length = 0;
};

// What a ranged read of `size` bytes answers: the whole (status 200), a part (206) or nothing (416).
Span chooseSpan(const httplib::Request& request, std::int64_t size, const std::optional<Fault>& fault,
                httplib::Response& response) {
  const auto range = RequestedRange::parse(request.get_header_value("Range"));
  const auto kind = fault ? fault->kind : Fault::Kind::status;
  if (!range || kind == Fault::Kind::ignoreRange) return Span{.status = 200, .first = 0, .length = size};
  std::int64_t first = 0;
  std::int64_t last = size - 1;
  if (range->first) {
    first = *range->first;
    if (range->last) last = std::min(*range->last, size - 1);
  } else {
    // For 10 bytes, "bytes=-3" starts at 7 and "bytes=-20" at 0. A suffix of 0 asks for nothing,
    // so it is placed at the end to get the 416 below.
    first = *range->last == 0 ? size : std::max<std::int64_t>(0, size - *range->last);
  }
  // An empty source ends here for every range that was not ignored, since first is at least 0.
  if (first >= size) {
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    return Span{.status = 416};
  }
  if (kind == Fault::Kind::shortReply) {
    // With bytes = 3, the range 10-19 becomes 10-12. The inner max keeps at least one byte, so
    // last cannot fall below first.
    last = std::min(last, first + std::max<std::int64_t>(fault->bytes.value_or(1), 1) - 1);
  }
  if (kind == Fault::Kind::shiftedRange) {
    first = std::clamp<std::int64_t>(first + fault->shift, 0, size - 1);
    // Clamping from the already moved first keeps the span non-empty. With 100 bytes and a shift
    // of 5, 0-9 becomes 5-14, but 90-99 becomes 95-99 and is shorter than what was asked.
    last = std::clamp<std::int64_t>(last + fault->shift, first, size - 1);
  }
  response.set_header("Content-Range",
                      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  return Span{.status = 206, .first = first, .length = last - first + 1};
}

}  // namespace

std::optional<RequestedRange> RequestedRange::parse(std::string_view header) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  const std::string_view spec = header.substr(kUnit.size());
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return std::nullopt;
  const std::string_view from = spec.substr(0, dash);
  const std::string_view to = spec.substr(dash + 1);
  RequestedRange range;
  if (from.empty()) {
    range.last = number(to);
    // For a suffix range, last carries the suffix length and not a position, so readers have to
    // test first before they use it.
    return range.last ? std::optional(range) : std::nullopt;
  }
  range.first = number(from);
  if (!range.first) return std::nullopt;
  if (to.empty()) return range;
  range.last = number(to);
  if (!range.last || *range.last < *range.first) return std::nullopt;
  return range;
}

int serveBytes(const httplib::Request& request, httplib::Response& response, const ByteSource& source,
               const BodyOptions& options, const std::optional<Fault>& fault) {
  Span span{.status = options.status, .first = 0, .length = source.size()};
  if (options.honourRange) span = chooseSpan(request, source.size(), fault, response);
  response.status = span.status;
  // Only a 416 or an empty source gets here, as a 206 has at least one byte. There is nothing to
  // cut or pace.
  if (span.length == 0) {
    if (span.status != 416 && !options.contentType.empty()) response.set_content(std::string(), options.contentType);
    return span.status;
  }

  const auto kind = fault ? fault->kind : Fault::Kind::status;
  // A 10-byte span without a byte count is cut after 5. A cut at or past the end leaves sendOnly
  // equal to the length, and the reply goes out whole.
  const std::int64_t sendOnly =
      kind == Fault::Kind::truncatedBody ? std::min(span.length, fault->bytes.value_or(span.length / 2)) : span.length;
  const std::optional<Pacing> pacing = kind == Fault::Kind::slowBody ? std::optional(fault->pacing) : std::nullopt;
  if (!source.isGenerated() && sendOnly == span.length && !pacing) {
    response.set_content(
        std::string(source.held().substr(static_cast<std::size_t>(span.first), static_cast<std::size_t>(span.length))),
        options.contentType);
    return span.status;
  }

  ByteSource::Piece read;
  if (source.isGenerated()) {
    // The provider counts from the start of the body, so first is added to reach the position in
    // the source: offset 0 of a range starting at 100 reads byte 100.
    read = [piece = source.piece(), first = span.first](std::int64_t offset, std::size_t maxLength) {
      return piece(first + offset, maxLength);
    };
  } else {
    // The caller's bytes may be gone by the time the body is written, so the span is copied. The
    // shared pointer lets copies of the callback use one buffer.
    auto copy = std::make_shared<const std::string>(
        source.held().substr(static_cast<std::size_t>(span.first), static_cast<std::size_t>(span.length)));
    read = [copy](std::int64_t offset, std::size_t maxLength) {
      return std::string_view(*copy).substr(static_cast<std::size_t>(offset), maxLength);
    };
  }
  // The full span length is announced even when less will be sent, which is how the client can
  // notice the cut. For 5 of 10 bytes, one call writes 5 and the next, at 5, returns false.
  response.set_content_provider(static_cast<std::size_t>(span.length), options.contentType,
                                [read, sendOnly, pacing](std::size_t at, std::size_t length, httplib::DataSink& sink) {
                                  const auto sent = static_cast<std::int64_t>(at);
                                  if (sent >= sendOnly) return false;  // drops the connection before the announced end
                                  std::size_t want = std::min(length, static_cast<std::size_t>(sendOnly - sent));
                                  if (pacing) {
                                    // At least one byte is asked for, so a piece size of 0 still
                                    // moves the body forward. At 4096 a piece, 10000 bytes go out
                                    // as 4096, 4096 and 1808, with a pause before each.
                                    want = std::min(want, std::max<std::size_t>(pacing->pieceBytes, 1));
                                    std::this_thread::sleep_for(pacing->pause);
                                  }
                                  const std::string_view piece = read(sent, want);
                                  return sink.write(piece.data(), piece.size());
                                });
  return span.status;
}

void decideRangesInHandlers(httplib::Server& server) {
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    // The request belongs to httplib's connection loop for as long as it is served.
    const_cast<httplib::Request&>(request).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

}  // namespace qm::testing
