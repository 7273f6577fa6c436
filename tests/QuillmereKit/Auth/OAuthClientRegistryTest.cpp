/*
 * Checks how entries of the info dictionary become client credentials, which providers count as
 * connectable, and what saving writes to the keychain. A ScopedEnvironment supplies the dictionary
 * for as long as it is in scope. Reading and saving are separate paths with different trimming
 * rules, and saved items do not feed back into the credentials.
 */
#include "QuillmereKit/Auth/OAuthClientRegistry.h"

#include <gtest/gtest.h>

#include "QuillmereKit/Auth/KeychainStore.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

using testing::ScopedEnvironment;
using Json = nlohmann::json;

TEST(OAuthClientRegistryTest, RedirectIsTheLoopbackLiteral) {
  EXPECT_EQ(OAuthClientRegistry::redirectURI, "http://127.0.0.1:53682/callback");
  // The port appears both inside the URI and as a number. They have to change together, because
  // the listener binds the number while the browser is sent to the URI.
  EXPECT_EQ(OAuthClientRegistry::redirectPort, 53682);
}

TEST(OAuthClientRegistryTest, CredentialsFromTheInfoDictionary) {
  struct Case {
    Json info;
    ProviderKind provider;
    std::optional<OAuthClientCredentials> expected;
  };
  // Values are checked for blankness but kept untrimmed, so "  key  " keeps its spaces. Spaces and
  // tabs alone count as blank, a newline does not. A value that is not a string counts as absent.
  // The secret follows another rule: an empty one is dropped, a single space is kept.
  const Case cases[] = {
      {{{"QMDropboxAppKey", "  key  "}}, ProviderKind::dropbox, OAuthClientCredentials{"  key  "}},
      {{{"QMDropboxAppKey", " \t "}}, ProviderKind::dropbox, std::nullopt},
      {{{"QMDropboxAppKey", "\n"}}, ProviderKind::dropbox, OAuthClientCredentials{"\n"}},
      {{{"QMDropboxAppKey", 42}}, ProviderKind::dropbox, std::nullopt},
      {Json::object(), ProviderKind::oneDrive, std::nullopt},
      {{{"QMGoogleClientID", "g"}, {"QMGoogleClientSecret", ""}}, ProviderKind::googleDrive,
       OAuthClientCredentials{"g"}},
      {{{"QMGoogleClientID", "g"}, {"QMGoogleClientSecret", 7}}, ProviderKind::googleDrive,
       OAuthClientCredentials{"g"}},
      {{{"QMGoogleClientID", "g"}, {"QMGoogleClientSecret", " "}}, ProviderKind::googleDrive,
       OAuthClientCredentials{"g", " "}},
      {{{"QMGoogleClientSecret", "s"}}, ProviderKind::googleDrive, std::nullopt},
      // Only Google has a secret.
      {{{"QMMicrosoftClientID", "m"}, {"QMGoogleClientSecret", "s"}}, ProviderKind::oneDrive,
       OAuthClientCredentials{"m"}},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env(c.info);
    EXPECT_EQ(OAuthClientRegistry::credentials(c.provider), c.expected) << c.info.dump();
    EXPECT_EQ(OAuthClientRegistry::isConfigured(c.provider), c.expected.has_value());
  }
}

TEST(OAuthClientRegistryTest, ConnectableProvidersInTableOrder) {
  {
    ScopedEnvironment env(Json{{"QMMicrosoftClientID", "m"}});
    EXPECT_EQ(OAuthClientRegistry::connectableProviders(), std::vector<ProviderKind>{ProviderKind::oneDrive});
  }
  ScopedEnvironment env(Json{{"QMMicrosoftClientID", "m"}, {"QMDropboxAppKey", "d"}, {"QMGoogleClientID", "g"}});
  // The order comes from the provider table, not the dictionary: nlohmann::json sorts its keys,
  // which would put Dropbox before Google.
  EXPECT_EQ(OAuthClientRegistry::connectableProviders(),
            (std::vector<ProviderKind>{ProviderKind::googleDrive, ProviderKind::dropbox, ProviderKind::oneDrive}));
}

TEST(OAuthClientRegistryTest, SaveStoresTrimmedCredentialsOrRemovesTheItem) {
  ScopedEnvironment env;
  // Both values are trimmed before storing, and a secret that is blank after trimming is left out
  // of the JSON.
  OAuthClientRegistry::save(" x ", " ", ProviderKind::googleDrive);
  EXPECT_EQ(KeychainStore::data("oauth-client.googleDrive"), R"({"clientID":"x"})");

  // Saving trims newlines too, whereas reading the dictionary accepts "\n" as an id.
  OAuthClientRegistry::save("id\n", "\tsecret ", ProviderKind::googleDrive);
  EXPECT_EQ(KeychainStore::data("oauth-client.googleDrive"), R"({"clientID":"id","clientSecret":"secret"})");

  // A blank id removes the stored item even when a secret is given.
  OAuthClientRegistry::save("\n", "anything", ProviderKind::googleDrive);
  EXPECT_EQ(KeychainStore::data("oauth-client.googleDrive"), std::nullopt);
  // The registry never reads the item: credentials come from the info dictionary only.
  OAuthClientRegistry::save("stored", std::nullopt, ProviderKind::dropbox);
  EXPECT_FALSE(OAuthClientRegistry::isConfigured(ProviderKind::dropbox));
}

}  // namespace
}  // namespace qm
