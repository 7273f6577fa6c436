/*
 * Converts between dates, system time and ISO 8601 text using integer calendar arithmetic in UTC.
 * Formatting splits a time into days and a remainder, and turns the days into year, month and day;
 * parsing checks each field and goes the opposite way through the day count.
 */
#include "Platform/Date.h"

#include <cmath>
#include <cstdio>

namespace qm {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian civil date (Howard Hinnant's algorithm), so no
// local-time function is ever involved.
constexpr long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end and January and February belong
  // to the year before.
  y -= m <= 2;
  // Rounds the 400-year era down for negative years too: -1 gives era -1, where plain division
  // would give 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 2024-03-01 has era 5, yoe 24 and doy 0, so doe is 8766 and the result is 730485 + 8766 -
  // 719468 = 19783.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct Civil {
  long long year;
  unsigned month, day;
};

constexpr Civil civilFromDays(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. For day 19783, doe is 8766, and (8766 - 6) /
  // 365 gives year 24 of era 5, which is 2024.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool digits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  out = value;
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Date Date::now() { return fromSystemTime(std::chrono::system_clock::now()); }

Date Date::fromSystemTime(std::chrono::system_clock::time_point tp) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch());
  return fromUnixSeconds(static_cast<double>(micros.count()) / 1e6);
}

std::chrono::system_clock::time_point Date::systemTime() const {
  // Rounds to the nearest microsecond, since the product can land just below the whole number that
  // was stored.
  const auto micros = static_cast<long long>(std::llround(unixSeconds() * 1e6));
  return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

std::string Date::iso8601WholeSeconds() const {
  const auto total = static_cast<long long>(std::floor(unixSeconds()));
  long long days = total / 86400;
  long long rem = total % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 with
  // 86399 seconds left, 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const Civil c = civilFromDays(days);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", c.year, c.month, c.day,
                rem / 3600, (rem / 60) % 60, rem % 60);
  return buffer;
}

std::optional<Date> Date::parseISO8601(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size check comes before the direct indexing; 20 is the 19 characters of date and time plus
  // at least one for the zone.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is checked first because daysInMonth indexes a table with it. Second 60 is let
  // through for leap seconds and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  double fraction = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    double scale = 0.1;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offsetSeconds = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // An offset is ahead of UTC when positive, so it is subtracted below: 12:00 at +02:00 gives
    // 7200 and becomes 10:00 UTC.
    offsetSeconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const long long sinceEpoch = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  // Whole seconds and the fraction are combined relative to the reference date so that a whole-second
  // date is exact and a fractional one is as close as a double allows.
  return Date(static_cast<double>(sinceEpoch - static_cast<long long>(kUnixOffset)) + fraction);
}

}  // namespace qm
