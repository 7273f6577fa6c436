#pragma once

#include "QuillmereKit/Content/ContentLocation.h"
#include "QuillmereKit/Content/RangeFetcher.h"
#include "QuillmereKit/Model/CloudItem.h"

namespace qm {

// What a provider implements to let its files be read by byte ranges. A provider that implements it
// returns itself from CloudProvider::asRangeReadable(); callers never test for it otherwise.
//
// Every provider answers rangeFetcher() the same way, with the HTTP client and link cache it holds
// (not copies): `return RangeFetcher{http_, linkCache_};`.
class RangeReadable {
 public:
  virtual ~RangeReadable() = default;

  virtual RangeFetcher rangeFetcher() const = 0;

  // A download link for the item's current content. May send a request; throws CloudError (or a
  // transport error) as the provider's other operations do. Called from a task of the link cache,
  // so it must not rely on the caller's thread.
  virtual ContentLocation contentLocation(const CloudItem& item) = 0;
};

}  // namespace qm
