/*
 * Checks which hosts requests go to and which URLs may carry an access token. Overrides come from
 * the QMServiceEndpoints table, which a ScopedEnvironment must put in place before the lookup. An
 * accepted override replaces the published host in base URLs, in the sign-in endpoints and in the
 * token origin check alike, while a refused one leaves the default standing.
 */
#include "QuillmereKit/Auth/ServiceEndpoints.h"

#include <gtest/gtest.h>

#include "QuillmereKit/Auth/OAuthEndpoints.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

using testing::ScopedEnvironment;
using Json = nlohmann::json;

TEST(ServiceEndpointsTest, PublishedHostsByDefault) {
  ScopedEnvironment env;
  EXPECT_EQ(ServiceEndpoints::url(ServiceHost::googleAPI, "/drive/v3/files"), "https://www.googleapis.com/drive/v3/files");
  EXPECT_EQ(ServiceEndpoints::baseURL(ServiceHost::dropboxContent), "https://content.dropboxapi.com");
  EXPECT_EQ(ServiceEndpoints::baseURL(ServiceHost::microsoftGraph), "https://graph.microsoft.com");
}

TEST(ServiceEndpointsTest, OverridesAcceptHttpsAnywhereAndHttpOnLoopbackOnly) {
  // Each entry is judged alone, so four bad ones do not disturb the four good ones. The refused
  // ones are plain http to a host that is not loopback, a scheme other than http or https, a user
  // name in the URL, and a number where a string belongs.
  ScopedEnvironment env(Json{{"QMServiceEndpoints",
                          {{"googleAPI", "http://127.0.0.1:4000/google/"},
                           {"googleOAuth", "https://auth.example.org:8443"},
                           {"dropboxAPI", "http://localhost:4001"},
                           {"dropboxContent", "http://[::1]:4002"},
                           {"microsoftGraph", "http://10.0.0.1:4003"},
                           {"microsoftLogin", "ftp://127.0.0.1"},
                           {"dropboxWeb", "http://user@127.0.0.1:4004"},
                           {"googleAccounts", 5}}}});
  // The trailing slash is dropped, so a path that starts with a slash can be appended without
  // doubling it.
  EXPECT_EQ(ServiceEndpoints::baseURL(ServiceHost::googleAPI), "http://127.0.0.1:4000/google");
  EXPECT_EQ(ServiceEndpoints::baseURL(ServiceHost::googleOAuth), "https://auth.example.org:8443");
  EXPECT_EQ(ServiceEndpoints::baseURL(ServiceHost::dropboxAPI), "http://localhost:4001");
  EXPECT_EQ(ServiceEndpoints::baseURL(ServiceHost::dropboxContent), "http://[::1]:4002");
  // Refused overrides leave the published host in effect.
  EXPECT_EQ(ServiceEndpoints::baseURL(ServiceHost::microsoftGraph), "https://graph.microsoft.com");
  EXPECT_EQ(ServiceEndpoints::baseURL(ServiceHost::microsoftLogin), "https://login.microsoftonline.com");
  EXPECT_EQ(ServiceEndpoints::baseURL(ServiceHost::dropboxWeb), "https://www.dropbox.com");
  EXPECT_EQ(ServiceEndpoints::baseURL(ServiceHost::googleAccounts), "https://accounts.google.com");

  // Sign-in and refresh follow the table.
  const auto google = OAuthEndpoints::forProvider(ProviderKind::googleDrive);
  EXPECT_EQ(google.tokenURL, "https://auth.example.org:8443/token");
  // The scope keeps the published host name although googleAPI is overridden above: it is an
  // identifier sent to the authorization server, not an address to connect to.
  EXPECT_EQ(google.scopes, std::vector<std::string>{"https://www.googleapis.com/auth/drive.file"});
}

TEST(ServiceEndpointsTest, ValidatedBaseURL) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://h.example", "https://h.example"},
      {"HTTPS://H.example/", "https://h.example"},
      {"http://127.1.2.3:80/x", "http://127.1.2.3:80/x"},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"http://128.0.0.1", std::nullopt},
      {"http://example.com", std::nullopt},
      {"https://h.example?x=1", std::nullopt},
      {"https://h.example/#f", std::nullopt},
      {"https://a@h.example", std::nullopt},
      {"https://h.example:0", std::nullopt},
      {"https://h.example:99999", std::nullopt},
      {"https://h.example/a b", std::nullopt},
      {"https://", std::nullopt},
      {"h.example", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(ServiceEndpoints::validatedBaseURL(value), expected) << value;
}

TEST(ServiceEndpointsTest, TokenOriginsAreTheServiceApiHostsOnly) {
  ScopedEnvironment env(Json{{"QMServiceEndpoints", {{"microsoftGraph", "http://127.0.0.1:4003"}}}});
  struct Case {
    ProviderKind provider;
    const char* url;
    bool expected;
  };
  // Scheme, host and port must all match. Host case is ignored, and :443 on https equals no port
  // at all. In the URL with an @, the real host is what follows the @, so comparing prefixes would
  // give the wrong answer. With Graph overridden to port 4003, neither port 4004 nor the published
  // Graph host qualifies any longer.
  const Case cases[] = {
      {ProviderKind::googleDrive, "https://www.googleapis.com/drive/v3/files?q=x", true},
      {ProviderKind::googleDrive, "https://WWW.googleapis.com:443/upload/drive/v3/files", true},
      {ProviderKind::googleDrive, "http://www.googleapis.com/drive/v3/files", false},
      {ProviderKind::googleDrive, "https://www.googleapis.com:8443/drive", false},
      {ProviderKind::googleDrive, "https://www.googleapis.com@evil.example/drive", false},
      {ProviderKind::googleDrive, "https://www.googleapis.com.evil.example/drive", false},
      {ProviderKind::googleDrive, "https://api.dropboxapi.com/2/files/list_folder", false},
      {ProviderKind::dropbox, "https://api.dropboxapi.com/2/files/list_folder", true},
      {ProviderKind::dropbox, "https://content.dropboxapi.com/2/files/download", true},
      {ProviderKind::dropbox, "https://dl.dropboxusercontent.com/link", false},
      {ProviderKind::oneDrive, "http://127.0.0.1:4003/v1.0/me/drive", true},
      {ProviderKind::oneDrive, "http://127.0.0.1:4004/v1.0/me/drive", false},
      {ProviderKind::oneDrive, "https://graph.microsoft.com/v1.0/me/drive", false},
      {ProviderKind::oneDrive, "not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceEndpoints::isTokenOrigin(c.provider, c.url), c.expected) << c.url;
}

}  // namespace
}  // namespace qm
