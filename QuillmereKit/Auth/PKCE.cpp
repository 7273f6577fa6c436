/*
 * Produces the random material of one sign-in: a verifier, the challenge derived from it, and a
 * separate state text. The constructor draws the bytes, encodes them as the verifier and hashes
 * that text. A failure of either random source ends in the same authorization error.
 */
#include "QuillmereKit/Auth/PKCE.h"

#include <array>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "Platform/Uuid.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

constexpr std::size_t kVerifierBytes = 32;

// Standard Base64 with "+" and "/" replaced by "-" and "_" and the padding removed.
std::string base64UrlNoPadding(std::span<const std::uint8_t> bytes) {
  // Base64 writes four characters per started group of three bytes, and EVP_EncodeBlock adds a
  // NUL: 32 bytes need 4 * 11 + 1 = 45. The resize below drops the NUL.
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(length));
  std::string out;
  out.reserve(encoded.size());
  for (const char c : encoded) {
    if (c == '=') continue;
    out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return out;
}

bool systemRandomBytes(std::span<std::uint8_t> buffer) {
  // Compared with 1 because RAND_bytes can also report failure as -1, which would count as true.
  return RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) == 1;
}

[[noreturn]] void failRandom() {
  throw CloudError::authorizationFailed("Couldn't create a secure random value. Please try again.");
}

}  // namespace

PKCE::PKCE() : PKCE(systemRandomBytes) {}

PKCE::PKCE(const RandomSource& random) {
  std::array<std::uint8_t, kVerifierBytes> bytes{};
  if (!random(bytes)) failRandom();
  verifier_ = base64UrlNoPadding(bytes);
  challenge_ = challenge(verifier_);
}

std::string PKCE::randomState() {
  try {
    return Uuid::random().uuidString();
  } catch (const std::runtime_error&) {
    failRandom();
  }
}

std::string PKCE::challenge(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  // The hash covers the encoded verifier text, not the raw random bytes, because the server
  // recomputes it from the text it receives.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64UrlNoPadding(digest);
}

}  // namespace qm
