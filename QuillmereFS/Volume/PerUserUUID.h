#pragma once

#include <cstdint>
#include <string_view>

#include "Platform/Uuid.h"

namespace qm::fs {

// The container and the volume are identified by constants made per-user: the last four bytes are
// XORed with the user id in big-endian order, so every process of one user computes the same
// identifiers and nothing needs to be stored. `text` must be a valid UUID (it is always one of the
// constants below); anything else is a programming error and throws std::invalid_argument.
Uuid perUserUUID(std::string_view text, std::uint32_t uid);
// The same for the real user id of this process.
Uuid perUserUUID(std::string_view text);

inline constexpr std::string_view kContainerUUIDText = "6C0D1D4E-5A3B-4F7B-9E52-1C2D3E4F5A6B";
inline constexpr std::string_view kVolumeUUIDText = "0B7F3C2A-1D4E-4A5B-8C6D-7E8F9A0B1C2D";

}  // namespace qm::fs
