#include "Platform/RetryPolicy.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace qm {
namespace {

// The named policies differ on purpose; each row is what one of them decides, so joining two of them
// (one status set for all, one longest wait) shows here at once.
TEST(RetryPolicyTest, EachNamedPolicyRetriesItsOwnStatusesAsOftenAndAsLongAsItSays) {
  constexpr double kForever = std::numeric_limits<double>::infinity();
  constexpr std::optional<double> kGivesUp;
  struct Case {
    const char* name;
    RetryPolicy policy;
    std::vector<int> retried;
    // Waits without a named one, one per repeat allowed.
    std::vector<double> defaultWaits;
    // A named wait of 31 s, 120 s and one that never ends.
    std::optional<double> after31, after120, afterForever;
  } cases[] = {
      {"authorized requests", RetryPolicy::authorizedRequests(), {429, 503}, {2, 4}, kGivesUp, kGivesUp, kGivesUp},
      {"range reads", RetryPolicy::rangeReads(), {429, 500, 502, 503, 504}, {1, 1, 1}, 10, 10, 10},
      // Tries again at once: it waits for nothing.
      {"content replacement", RetryPolicy::contentReplacement(), {}, {0, 0}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<int> retried;
    for (int status = 100; status < 600; ++status) {
      if (c.policy.retries(status)) retried.push_back(status);
    }
    EXPECT_EQ(retried, c.retried) << c.name;

    std::vector<double> waits;
    for (int made = 0; c.policy.mayRepeat(made); ++made) waits.push_back(c.policy.wait(std::nullopt, made).value());
    EXPECT_EQ(waits, c.defaultWaits) << c.name;

    EXPECT_EQ(c.policy.wait(31, 0), c.after31) << c.name;
    EXPECT_EQ(c.policy.wait(120, 0), c.after120) << c.name;
    EXPECT_EQ(c.policy.wait(kForever, 0), c.afterForever) << c.name;
  }
  // Up to its longest wait, a named wait is taken as it is.
  EXPECT_EQ(RetryPolicy::authorizedRequests().wait(30, 1), 30);
  EXPECT_EQ(RetryPolicy::rangeReads().wait(0.5, 2), 0.5);
}

}  // namespace
}  // namespace qm
