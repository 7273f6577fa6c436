#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A 128-bit identifier, written as canonical upper-case 8-4-4-4-12 text everywhere.
class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Version 4 from OpenSSL's generator. Throws std::runtime_error if the generator fails: a
  // predictable identifier is worse than none.
  static Uuid random();
  // Accepts the hyphenated form in either case; nothing else.
  static std::optional<Uuid> parse(std::string_view text);

  std::string uuidString() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace qm

template <>
struct std::hash<qm::Uuid> {
  size_t operator()(const qm::Uuid& u) const noexcept {
    size_t h = 0;
    for (auto b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
