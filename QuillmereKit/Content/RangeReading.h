#pragma once

// Reading byte ranges of an item from any provider. They are free functions over CloudProvider
// because the model layer knows nothing of content reading; they work for providers that return a
// RangeReadable from asRangeReadable() and refuse the others.
//
// Both reading operations share one retry loop around RangeFetcher::fetch: it takes the link from the
// provider's link cache, waits when the service is busy as the fetcher's retry policy says (at most 3
// times), and replaces an expired link once.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "QuillmereKit/Model/CloudItem.h"
#include "QuillmereKit/Model/CloudProvider.h"

namespace qm {

// Longest read of one readRange call.
inline constexpr std::int64_t kMaxRangeRead = 32 * 1024 * 1024;
// A copy is fetched in extents of this size, this many at a time.
inline constexpr std::int64_t kCopyExtentSize = 16 * 1024 * 1024;
inline constexpr int kCopyExtentsInFlight = 4;

// Bytes copied so far. Called from the copying thread, one call at a time, with a growing total.
using ByteCountProgress = std::function<void(std::int64_t)>;

// False for folders and Google-native documents (which have no bytes of their own); otherwise true
// exactly when the provider is range-readable.
bool supportsRangeReads(CloudProvider& provider, const CloudItem& item);

// Reads up to min(into.size(), 32 MiB) bytes of the item from `offset` on straight into `into` and
// returns how many it read: fewer when the file ends sooner (or the service sends fewer); 0 when
// `into` is empty (without any request) or `offset` lies beyond the end. Throws
// CloudError::unsupported ("Partial reads aren't available for “name”.") before any request when the
// item cannot be read by ranges; rateLimited after 3 waits; invalidResponse when a replaced link
// stops working too; ContentChangedError when a reply shows that the service holds another version
// than `item` (another size, or no byte where the item has some: the reply's bytes are not handed
// on, and that link is dropped); otherwise the errors of link resolution and of the GET, unchanged;
// CancellationError when the calling task is cancelled. `into` may be written to beyond the bytes
// returned. `arrived`, when given, is told how many bytes from the start of `into` hold the item's
// bytes for good as they land (RangeFetcher::fetch), before the call returns.
std::int64_t readRange(CloudProvider& provider, const CloudItem& item, std::int64_t offset, std::span<char> into,
                       const ByteCountProgress& arrived = {});
// The same, into a new string of min(length, 32 MiB) bytes' room, cut to the bytes read.
std::string readRange(CloudProvider& provider, const CloudItem& item, std::int64_t offset, std::int64_t length);

// Copies `length` bytes of the item from `offset` into the open file `fd` (owned by the caller), each
// byte at the position it has in the item, in 16 MiB extents fetched four at a time and written one at
// a time. An extent that comes back short is fetched on from where it stopped, so the copy never
// leaves a hole before the end of the file; a file that ends inside the range ends the copy there.
// Returns the number of bytes written; ContentChangedError as readRange() when the service holds
// another version than `item`. The first failing extent (fetch or write) cancels the others,
// which are waited for; then its error is thrown. Cancelling the calling task cancels the extents.
std::int64_t copyRange(CloudProvider& provider, const CloudItem& item, std::int64_t offset, std::int64_t length,
                       int fd, const ByteCountProgress& progress = {});

}  // namespace qm
