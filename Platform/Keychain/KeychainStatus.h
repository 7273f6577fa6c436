#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// The keychain's status codes, one fixed set of numbers, so that callers, logs and stored diagnostics
// mean the same thing whichever secret backend answered.
struct KeychainStatus {
  static constexpr std::int32_t success = 0;
  static constexpr std::int32_t param = -50;
  static constexpr std::int32_t allocate = -108;
  static constexpr std::int32_t notAvailable = -25291;
  static constexpr std::int32_t authFailed = -25293;
  static constexpr std::int32_t duplicateItem = -25299;
  static constexpr std::int32_t itemNotFound = -25300;
  static constexpr std::int32_t noDefaultKeychain = -25307;
  static constexpr std::int32_t interactionNotAllowed = -25308;
  static constexpr std::int32_t decode = -26275;
  static constexpr std::int32_t internalComponent = -2070;
  static constexpr std::int32_t io = -36;

  // The message text for a status, or nothing for a status without one.
  static std::optional<std::string> message(std::int32_t status);
};

}  // namespace qm
