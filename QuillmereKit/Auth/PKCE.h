#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// One sign-in's proof key (RFC 7636, method S256): a code verifier of 32 random bytes in URL-safe
// Base64 without padding (43 characters) and its challenge, the same encoding of the verifier's
// SHA-256 digest.
class PKCE {
 public:
  // Fills the buffer with random bytes; returns false when the generator failed.
  using RandomSource = std::function<bool(std::span<std::uint8_t> buffer)>;

  // A fresh verifier from the system's secure random generator. Throws
  // CloudError::authorizationFailed when the generator fails: a zero-filled buffer would make a
  // verifier that anyone can guess.
  PKCE();
  // The same from another source of random bytes.
  explicit PKCE(const RandomSource& random);

  const std::string& verifier() const { return verifier_; }
  const std::string& challenge() const { return challenge_; }

  // The S256 challenge of `verifier`.
  static std::string challenge(std::string_view verifier);

  // A fresh round-trip state: a random UUID's text. Throws CloudError::authorizationFailed when the
  // generator fails, since a guessable state would let another page answer the round trip.
  static std::string randomState();

 private:
  std::string verifier_;
  std::string challenge_;
};

}  // namespace qm
