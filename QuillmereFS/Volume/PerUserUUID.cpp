#include "QuillmereFS/Volume/PerUserUUID.h"

#include <unistd.h>

#include <stdexcept>
#include <string>

namespace qm::fs {

Uuid perUserUUID(std::string_view text, std::uint32_t uid) {
  const auto parsed = Uuid::parse(text);
  if (!parsed) throw std::invalid_argument("not a UUID: " + std::string(text));
  auto bytes = parsed->bytes();
  bytes[12] ^= static_cast<std::uint8_t>(uid >> 24);
  bytes[13] ^= static_cast<std::uint8_t>(uid >> 16);
  bytes[14] ^= static_cast<std::uint8_t>(uid >> 8);
  bytes[15] ^= static_cast<std::uint8_t>(uid);
  return Uuid(bytes);
}

Uuid perUserUUID(std::string_view text) { return perUserUUID(text, static_cast<std::uint32_t>(::getuid())); }

}  // namespace qm::fs
