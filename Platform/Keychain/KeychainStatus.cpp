/*
 * Maps a keychain status code to a fixed English sentence through a single switch.
 */
#include "Platform/Keychain/KeychainStatus.h"

namespace qm {

std::optional<std::string> KeychainStatus::message(std::int32_t status) {
  // The case labels are compile-time constants, so two codes given the same number would not
  // compile. A newly added code does compile without a case and falls through to the default.
  switch (status) {
    case success: return "No error.";
    case param: return "One or more parameters passed to the keychain were not valid.";
    case allocate: return "The keychain could not allocate memory.";
    case io: return "An input or output error occurred in the keychain.";
    case internalComponent: return "An internal component of the keychain failed.";
    case notAvailable: return "No keychain is available.";
    case authFailed: return "The keychain could not be unlocked with the given credentials.";
    case duplicateItem: return "The item already exists in the keychain.";
    case itemNotFound: return "The item could not be found in the keychain.";
    case noDefaultKeychain: return "No default keychain could be found.";
    case interactionNotAllowed: return "The keychain is locked and asking the user is not allowed.";
    case decode: return "The keychain item could not be decoded.";
    // An unlisted code gives nothing instead of a generic text, so callers must handle the empty
    // result.
    default: return std::nullopt;
  }
}

}  // namespace qm
