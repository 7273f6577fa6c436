/*
 * Checks Date's conversions to and from ISO 8601 text, system time and Unix time, mostly with
 * tables of worked pairs; a Date counts seconds from the start of 2001 in UTC.
 */
#include "Platform/Date.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Half a second before the reference date still belongs to 23:59:59 of the day before; cutting
// toward zero would print 00:00:00.
TEST(DateTest, WholeSecondTextIsUtcAndRoundsTowardThePast) {
  const std::pair<double, const char*> cases[] = {
      {0, "2001-01-01T00:00:00Z"},
      {-978307200, "1970-01-01T00:00:00Z"},
      {760000000.75, "2025-01-31T07:06:40Z"},
      {-0.5, "2000-12-31T23:59:59Z"},
      {Date::fromUnixSeconds(951782400).secondsSinceReferenceDate(), "2000-02-29T00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(Date(seconds).iso8601WholeSeconds(), text) << seconds;
}

TEST(DateTest, ParsesStrictISO8601) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"2001-01-01T00:00:00Z", 0},
      {"2001-01-01T00:00:00.250Z", 0.25},
      {"2001-01-01T01:00:00+01:00", 0},
      {"2000-12-31T23:00:00-01:00", 0},
      {"2024-02-29T12:00:00Z", Date::fromUnixSeconds(1709208000).secondsSinceReferenceDate()},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2001-01-01 00:00:00Z", std::nullopt},
      {"2001-01-01T00:00:00", std::nullopt},
      {"2001-01-01T00:00:00.Z", std::nullopt},
      {"2001-01-01T00:00:00Zjunk", std::nullopt},
      {"2001-13-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = Date::parseISO8601(c.text);
    // An assertion, so a mismatch stops the test before an empty expected value could be
    // dereferenced.
    ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
    if (parsed) {
      EXPECT_DOUBLE_EQ(parsed->secondsSinceReferenceDate(), *c.seconds) << c.text;
    }
  }
}

TEST(DateTest, SystemTimeRoundTrip) {
  // A half is exact in binary, so the round trip can be compared for equality.
  const Date date(123456789.5);
  EXPECT_EQ(Date::fromSystemTime(date.systemTime()), date);
  EXPECT_EQ(Date::fromUnixSeconds(978307200), Date(0));
}

}  // namespace
}  // namespace qm
