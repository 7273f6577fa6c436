#pragma once

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A point in time as seconds since 2001-01-01T00:00:00Z, stored as one double: the stored files,
// keychain items and upload records hold exactly this number, so JSON round trips and comparisons are
// exact.
class Date {
 public:
  static constexpr double kUnixOffset = 978307200.0;

  constexpr Date() = default;
  constexpr explicit Date(double secondsSinceReferenceDate) : seconds_(secondsSinceReferenceDate) {}

  static Date now();
  static constexpr Date fromUnixSeconds(double secondsSince1970) { return Date(secondsSince1970 - kUnixOffset); }
  static Date fromSystemTime(std::chrono::system_clock::time_point tp);

  constexpr double secondsSinceReferenceDate() const { return seconds_; }
  constexpr double unixSeconds() const { return seconds_ + kUnixOffset; }
  std::chrono::system_clock::time_point systemTime() const;

  constexpr Date addingSeconds(double s) const { return Date(seconds_ + s); }
  constexpr double secondsSince(Date other) const { return seconds_ - other.seconds_; }

  // "2024-05-01T12:30:00Z": UTC, whole seconds (the fraction is dropped, rounding toward the past).
  std::string iso8601WholeSeconds() const;
  // Strict parse of "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)". Returns nothing for anything else.
  static std::optional<Date> parseISO8601(std::string_view text);

  constexpr auto operator<=>(const Date&) const = default;

 private:
  double seconds_ = 0;
};

}  // namespace qm
