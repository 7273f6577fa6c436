/*
 * Checks that PKCE derives its verifier and challenge from 32 generated bytes as RFC 7636
 * prescribes, and that it gives up when the generator fails. An injected generator makes the
 * result predictable; the default one is checked only for form and difference.
 */
#include "QuillmereKit/Auth/PKCE.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

// RFC 7636, Appendix B.
constexpr std::array<std::uint8_t, 32> kRfcBytes = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                                    125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                                    191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
// Unpadded base64url carries 6 bits per character, so 32 bytes (256 bits) take 43 characters.
constexpr std::string_view kRfcVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kRfcChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(PKCETest, MatchesTheRfcVector) {
  const PKCE pkce([](std::span<std::uint8_t> buffer) {
    std::copy(kRfcBytes.begin(), kRfcBytes.end(), buffer.begin());
    return true;
  });
  EXPECT_EQ(pkce.verifier(), kRfcVerifier);
  EXPECT_EQ(pkce.challenge(), kRfcChallenge);
  // The challenge hashes the verifier's text, not the raw bytes behind it.
  EXPECT_EQ(PKCE::challenge(kRfcVerifier), kRfcChallenge);
}

TEST(PKCETest, FreshVerifiersAreUrlSafeUnpaddedAndDistinct) {
  const PKCE first;
  const PKCE second;
  for (const PKCE* pkce : {&first, &second}) {
    EXPECT_EQ(pkce->verifier().size(), 43u);
    // A SHA-256 digest is also 32 bytes long, hence the same 43 characters.
    EXPECT_EQ(pkce->challenge().size(), 43u);
    EXPECT_EQ(pkce->verifier().find_first_of("+/="), std::string::npos);
    EXPECT_EQ(pkce->challenge().find_first_of("+/="), std::string::npos);
    EXPECT_EQ(pkce->challenge(), PKCE::challenge(pkce->verifier()));
  }
  EXPECT_NE(first.verifier(), second.verifier());
}

TEST(PKCETest, AFailingGeneratorFailsTheSignInInsteadOfUsingZeros) {
  bool asked = false;
  try {
    const PKCE pkce([&](std::span<std::uint8_t>) {
      asked = true;
      return false;
    });
    // Prints only the length, so that no verifier ends up in the log.
    FAIL() << "made a verifier without random bytes: " << pkce.verifier().size();
  } catch (const CloudError& error) {
    EXPECT_EQ(error.kind(), CloudError::Case::authorizationFailed);
  }
  // Shows that the error came from the generator's refusal and not from an earlier step.
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace qm
