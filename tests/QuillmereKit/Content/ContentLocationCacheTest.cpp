/*
 * Drives the link cache through its lookup and removal calls with a hand-moved clock, so that
 * expiry is tested without waiting. Each lookup passes a resolver, and the tests tell a hit from a
 * miss by counting resolver calls, comparing the returned links, or passing a resolver that
 * throws. The threaded tests hold a resolution open at a gate: they wait until the resolver has
 * counted itself, act while it is blocked, then open the gate before joining, since a join first
 * would never return.
 */
#include "QuillmereKit/Content/ContentLocationCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// A door that resolutions wait at until the test opens it.
class Gate {
 public:
  // Opening is permanent: nothing resets the flag, so a resolver that arrives later passes
  // straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    // The predicate covers both a gate opened before the wait began and a spurious wakeup.
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class ContentLocationCacheTest : public ::testing::Test {
 protected:
  // Expiry is measured from the test clock's present time, so a negative value gives a link that
  // has already expired and nullopt gives one without an expiry.
  ContentLocation link(const std::string& name, std::optional<double> expiresIn) const {
    std::optional<Date> expires;
    if (expiresIn) expires = clock->now().addingSeconds(*expiresIn);
    return ContentLocation{"https://links.example/" + name, false, expires};
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Must stay declared after the clock, because members are initialised in declaration order and
  // the cache is created from it.
  std::shared_ptr<ContentLocationCache> cache = ContentLocationCache::create(clock);
  std::atomic<int> resolutions = 0;
};

TEST_F(ContentLocationCacheTest, UsableLinksAreServedFromTheCacheAndStaleOnesResolvedAgain) {
  // The boundary is strict: a link is reused with 61 s left, but one with exactly 60 s left is
  // resolved again.
  struct Case {
    const char* name;
    std::optional<double> expiresIn;
    bool reused;
  } cases[] = {
      {"never expires", std::nullopt, true},
      {"expires in 61 s", 61, true},
      {"expires in exactly 60 s", 60, false},
      {"expired", -5, false},
  };
  for (const auto& c : cases) {
    const std::string id = c.name;
    const auto first = link(id + "-1", c.expiresIn);
    const auto second = link(id + "-2", std::nullopt);
    int calls = 0;
    // The comma expression counts the call and then returns the link, so calls reveals whether the
    // resolver ran.
    EXPECT_EQ(cache->location(id, [&] { return ++calls, first; }), first) << c.name;
    const auto again = cache->location(id, [&] { return ++calls, second; });
    EXPECT_EQ(again, c.reused ? first : second) << c.name;
    EXPECT_EQ(calls, c.reused ? 1 : 2) << c.name;
  }
}

TEST_F(ContentLocationCacheTest, ALinkGoesStaleAsTimePasses) {
  cache->location("a", [&] { return link("a", 3600); });
  clock->advance(3540);  // exactly 60 s left
  // Built after the clock has moved, so it has a full 3600 s left and differs from the first link
  // in both name and expiry.
  const auto replacement = link("b", 3600);
  EXPECT_EQ(cache->location("a", [&] { return replacement; }), replacement);
}

TEST_F(ContentLocationCacheTest, ConcurrentLookupsShareOneResolution) {
  Gate gate;
  const auto resolved = link("shared", std::nullopt);
  std::vector<std::thread> callers;
  // Sized up front so that each thread writes its own element and the vector never reallocates
  // under them.
  std::vector<ContentLocation> results(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      results[i] = cache->location("id", [&] {
        ++resolutions;
        gate.pass();
        return resolved;
      });
    });
  }
  while (resolutions == 0) std::this_thread::sleep_for(1ms);
  // One resolver is known to be inside by now. Callers that arrive later still add no resolution,
  // because they find the stored link, which does not expire.
  gate.open();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(resolutions, 1);
  for (const auto& result : results) EXPECT_EQ(result, resolved);
}

TEST_F(ContentLocationCacheTest, AFailedResolutionReachesEveryWaiterAndLeavesNothingBehind) {
  Gate gate;
  std::atomic<bool> secondCalling = false;
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto failing = [&]() -> ContentLocation {
    ++resolutions;
    gate.pass();
    throw CloudError::notFound();
  };
  // An exception leaving a thread's function would terminate the process, so each thread keeps its
  // own for the checks after the joins.
  std::exception_ptr firstError, secondError;
  std::thread first([&] {
    try {
      cache->location("id", failing);
    } catch (...) {
      firstError = std::current_exception();
    }
  });
  while (resolutions == 0) std::this_thread::sleep_for(1ms);
  std::thread second([&] {
    secondCalling = true;
    try {
      cache->location("id", failing);
    } catch (...) {
      secondError = std::current_exception();
    }
  });
  while (!secondCalling) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // let the second caller join the resolution in flight
  gate.open();
  first.join();
  second.join();
  EXPECT_EQ(resolutions, 1);
  EXPECT_EQ(asCloudError(firstError), CloudError::notFound());
  EXPECT_EQ(asCloudError(secondError), CloudError::notFound());
  EXPECT_EQ(cache->count(), 0u);

  const auto resolved = link("ok", std::nullopt);
  // The earlier failure is not remembered: the same id resolves afresh, taking the count from 1 to
  // 2.
  EXPECT_EQ(cache->location("id", [&] { return ++resolutions, resolved; }), resolved);
  EXPECT_EQ(resolutions, 2);
}

TEST_F(ContentLocationCacheTest, RemovingDuringAResolutionDoesNotDisturbIt) {
  Gate gate;
  const auto resolved = link("new", std::nullopt);
  cache->location("id", [&] { return link("old", -1); });  // stale, so the next lookup resolves
  std::thread caller([&] {
    cache->location("id", [&] {
      ++resolutions;
      gate.pass();
      return resolved;
    });
  });
  while (resolutions == 0) std::this_thread::sleep_for(1ms);
  // The resolver is still blocked here, so this removal comes before its result can be stored.
  cache->removeLocation("id");
  gate.open();
  caller.join();
  // The throwing resolver proves a hit: had the cache called it, the exception would have failed
  // the test.
  EXPECT_EQ(cache->location("id", [&]() -> ContentLocation { throw CloudError::notFound(); }), resolved);
}

TEST_F(ContentLocationCacheTest, RemovingAFailedLinkKeepsTheOneThatReplacedIt) {
  const auto failed = link("old", std::nullopt);
  const auto replacement = link("new", std::nullopt);
  cache->location("id", [&] { return failed; });
  cache->removeLocation("id", failed);
  EXPECT_EQ(cache->count(), 0u);
  cache->location("id", [&] { return replacement; });
  // Passing a link makes the removal conditional: the entry now holds the replacement, which does
  // not match, so it stays.
  cache->removeLocation("id", failed);  // a reader that still held the old link
  EXPECT_EQ(cache->location("id", [&]() -> ContentLocation { throw CloudError::notFound(); }), replacement);
}

TEST_F(ContentLocationCacheTest, ACancelledCallerStillWaitsAndTheResultIsStored) {
  Gate gate;
  const auto resolved = link("id", std::nullopt);
  auto caller = runTask([&] {
    return cache->location("id", [&] {
      ++resolutions;
      gate.pass();
      // Cancellation comes before the gate opens, so this check runs after the caller was
      // cancelled and shows that the resolver does not see it.
      EXPECT_FALSE(Task::isCancelled());
      return resolved;
    });
  });
  while (resolutions == 0) std::this_thread::sleep_for(1ms);
  caller.cancel();
  gate.open();
  EXPECT_EQ(caller.value(), resolved);
  EXPECT_EQ(cache->count(), 1u);
}

TEST_F(ContentLocationCacheTest, StoringPastFiveHundredTwelveDropsStaleLinks) {
  for (int i = 0; i < 300; ++i) cache->location("expiring-" + std::to_string(i), [&] { return link("e", 100); });
  for (int i = 0; i < 212; ++i) cache->location("forever-" + std::to_string(i), [&] { return link("f", std::nullopt); });
  // Reaching 512 entries (300 + 212) drops nothing; the 513th store below triggers the clean-up.
  ASSERT_EQ(cache->count(), 512u);
  clock->advance(50);  // the expiring links now have 50 s left: stale
  cache->location("new", [&] { return link("n", 100); });
  EXPECT_EQ(cache->count(), 213u);  // the 212 that never expire and the new one
}

TEST_F(ContentLocationCacheTest, LinksThatNeverExpireAreBoundedByLeastRecentUse) {
  constexpr std::size_t kBound = 600;
  // Replaces the fixture's cache with one whose bound is 600, so links that never go stale can
  // still be pushed out.
  cache = ContentLocationCache::create(clock, kBound);
  const auto forever = link("f", std::nullopt);
  for (std::size_t i = 0; i < kBound; ++i) {
    cache->location(std::to_string(i), [&] { return forever; });
  }
  // "0" is used again; "1" becomes the least recently used and is the one to go.
  cache->location("0", [&]() -> ContentLocation { throw CloudError::notFound(); });
  cache->location("extra", [&] { return forever; });
  EXPECT_EQ(cache->count(), kBound);
  EXPECT_NO_THROW(cache->location("0", [&]() -> ContentLocation { throw CloudError::notFound(); }));
  // A miss runs the resolver, so the CloudError coming out shows that the entry was evicted.
  EXPECT_THROW(cache->location("1", [&]() -> ContentLocation { throw CloudError::notFound(); }), CloudError);
}

}  // namespace
}  // namespace qm
