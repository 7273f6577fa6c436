/*
 * Builds the authorize URL of each service from fixed inputs and compares it as a whole string.
 * The verifier and the state are constants here, since random ones would change the URL on every
 * run.
 */
#include "QuillmereKit/Auth/OAuthFlow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "QuillmereKit/Model/CloudError.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

// The verifier of RFC 7636, Appendix B, whose challenge is E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM.
PKCE rfcPKCE() {
  static constexpr std::array<std::uint8_t, 32> kBytes = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                                          125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                                          191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // The generator fills the buffer and returns true to report success. The bytes are static, so
  // the lambda can use them without a capture.
  return PKCE([](std::span<std::uint8_t> buffer) {
    std::copy(kBytes.begin(), kBytes.end(), buffer.begin());
    return true;
  });
}

constexpr const char* kState = "0F8FAD5B-D9CB-469F-A165-70867728950E";

TEST(OAuthFlowTest, AuthorizeURLsAreSortedEncodedAndCarryNoSecret) {
  struct Case {
    ProviderKind provider;
    OAuthClientCredentials credentials;
    std::string url;
  };
  // Parameters are sorted by name, so each service's own ones fall between the shared pieces:
  // access_type precedes client_id, and token_access_type follows state. Both shared pieces end in
  // "&" so that they can be joined directly.
  const std::string common =
      "code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&";
  const std::string redirect = "redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback&response_type=code&";
  // Google's row passes a secret that must not show up in the URL. The Dropbox id contains a space
  // to check that it is encoded as %20 and not as a plus sign.
  const std::vector<Case> cases = {
      {ProviderKind::googleDrive,
       {"123-abc.apps.googleusercontent.com", "GOCSPX-not-for-urls"},
       "https://accounts.google.com/o/oauth2/v2/auth?access_type=offline&"
       "client_id=123-abc.apps.googleusercontent.com&" +
           common + "prompt=consent%20select_account&" + redirect +
           "scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file&state=" + kState},
      {ProviderKind::dropbox,
       {"db key", std::nullopt},
       "https://www.dropbox.com/oauth2/authorize?client_id=db%20key&" + common + "force_reapprove=true&" + redirect +
           "scope=account_info.read%20files.metadata.read%20files.metadata.write%20files.content.read%20"
           "files.content.write&state=" +
           kState + "&token_access_type=offline"},
      {ProviderKind::oneDrive,
       {"00000000-aaaa-bbbb-cccc-111111111111", std::nullopt},
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?"
       "client_id=00000000-aaaa-bbbb-cccc-111111111111&" +
           common + "prompt=select_account&" + redirect +
           "scope=offline_access%20Files.ReadWrite.All%20User.Read&state=" + kState},
  };
  const testing::ScopedEnvironment environment;  // the published hosts
  for (const auto& c : cases) {
    EXPECT_EQ(OAuthFlow::authorizeURL(c.provider, c.credentials, rfcPKCE(), kState), c.url);
  }
}

}  // namespace
}  // namespace qm
