/*
 * Pins the authorize URL, token URL, scopes and extra parameters of each of the three services. A
 * changed entry would break sign-in against the real service, while tests that run on fake
 * endpoints could still pass.
 */
#include "QuillmereKit/Auth/OAuthEndpoints.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace qm {
namespace {

TEST(OAuthEndpointsTest, TableOfTheThreeServices) {
  // Installed without entries, so no QMServiceEndpoints value can replace the published hosts.
  testing::ScopedEnvironment env;
  const auto google = OAuthEndpoints::forProvider(ProviderKind::googleDrive);
  EXPECT_EQ(google.authorizeURL, "https://accounts.google.com/o/oauth2/v2/auth");
  EXPECT_EQ(google.tokenURL, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(google.joinedScopes(), "https://www.googleapis.com/auth/drive.file");
  // Google issues a refresh token only for offline access, and the consent prompt makes it issue
  // one again on a repeated sign-in.
  EXPECT_EQ(google.extraAuthorizeParameters,
            (std::map<std::string, std::string>{{"access_type", "offline"}, {"prompt", "consent select_account"}}));

  const auto dropbox = OAuthEndpoints::forProvider(ProviderKind::dropbox);
  EXPECT_EQ(dropbox.authorizeURL, "https://www.dropbox.com/oauth2/authorize");
  EXPECT_EQ(dropbox.tokenURL, "https://api.dropboxapi.com/oauth2/token");
  EXPECT_EQ(dropbox.joinedScopes(),
            "account_info.read files.metadata.read files.metadata.write files.content.read files.content.write");
  // Dropbox likewise needs the offline type to return a refresh token.
  EXPECT_EQ(dropbox.extraAuthorizeParameters,
            (std::map<std::string, std::string>{{"token_access_type", "offline"}, {"force_reapprove", "true"}}));

  const auto microsoft = OAuthEndpoints::forProvider(ProviderKind::oneDrive);
  EXPECT_EQ(microsoft.authorizeURL, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
  EXPECT_EQ(microsoft.tokenURL, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  // Microsoft asks for the refresh token through the offline_access scope, so no extra parameter
  // is needed for it.
  EXPECT_EQ(microsoft.joinedScopes(), "offline_access Files.ReadWrite.All User.Read");
  EXPECT_EQ(microsoft.extraAuthorizeParameters, (std::map<std::string, std::string>{{"prompt", "select_account"}}));
}

}  // namespace
}  // namespace qm
