/*
 * Lets a test decide which link each item resolves to, while range reads go through a given HTTP
 * client. The fetchers it hands out share one link cache with the provider, so a test can inspect
 * or empty the cache they use.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "QuillmereKit/Auth/AuthorizedHTTPClient.h"
#include "QuillmereKit/Content/ContentLocationCache.h"
#include "QuillmereKit/Content/RangeReadable.h"
#include "tests/support/StubProvider.h"

namespace qm::testing {

// A range-readable provider whose links come from a test's function, counted.
class FakeRangeProvider : public StubProvider, public RangeReadable {
 public:
  using Resolve = std::function<ContentLocation(const CloudItem&)>;

  // The base class is initialised first, so the provider is read from http before the pointer is
  // moved into http_.
  FakeRangeProvider(std::shared_ptr<AuthorizedHTTPClient> http, Resolve resolve)
      : StubProvider(CloudAccount{.id = Uuid::random(), .provider = http->tokens()->provider()}),
        http_(std::move(http)),
        resolve_(std::move(resolve)) {}

  RangeFetcher rangeFetcher() const override { return RangeFetcher{http_, linkCache_}; }
  ContentLocation contentLocation(const CloudItem& item) override {
    // Counted before the test's function runs, so a resolution that throws is counted too.
    ++resolutions_;
    return resolve_(item);
  }
  RangeReadable* asRangeReadable() override { return this; }

  int resolutions() const { return resolutions_; }
  const std::shared_ptr<ContentLocationCache>& linkCache() const { return linkCache_; }

 private:
  std::shared_ptr<AuthorizedHTTPClient> http_;
  std::shared_ptr<ContentLocationCache> linkCache_ = ContentLocationCache::create();
  Resolve resolve_;
  std::atomic<int> resolutions_ = 0;
};

}  // namespace qm::testing
