#include "QuillmereKit/Providers/OneDrive/GraphLink.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(GraphLink, TrustsOnlyLinksUnderTheConfiguredBase) {
  constexpr const char* kBase = "https://graph.microsoft.com/v1.0";
  struct Case {
    const char* url;
    bool trusted;
  };
  const Case cases[] = {
      {"https://graph.microsoft.com/v1.0/me/drive/root/delta?token=abc", true},
      {"https://GRAPH.microsoft.com:443/v1.0/me/drive/items/A!1/children?$skiptoken=2", true},
      {"https://graph.microsoft.com/v1.0", false},                       // the base itself, no resource
      {"https://graph.microsoft.com/beta/me/drive/root/delta", false},  // another API version
      {"https://graph.microsoft.com/v1.0x/me", false},
      {"http://graph.microsoft.com/v1.0/me/drive/root/delta", false},  // plain http
      {"https://graph.microsoft.com:8443/v1.0/me", false},
      {"https://evil.example/v1.0/me/drive/root/delta", false},
      {"https://graph.microsoft.com.evil.example/v1.0/me", false},
      {"https://graph.microsoft.com@evil.example/v1.0/me", false},
      {"https://graph.microsoft.com/v1.0/../beta/me", false},
      {"https://graph.microsoft.com/v1.0/%2e%2E/beta/me", false},
      {"https://graph.microsoft.com/v1.0/me/./drive", false},
      {"https://graph.microsoft.com/v1.0/me drive", false},
      {"https://graph.microsoft.com/v1.0/me\\drive", false},
      {"", false},
      {"not a url", false},
      {"/v1.0/me/drive", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(GraphLink::isTrusted(c.url, kBase), c.trusted);
  }
}

TEST(GraphLink, AcceptsPlainHttpOnlyWhereTheConfiguredBaseIsALoopbackHttpURL) {
  EXPECT_TRUE(GraphLink::isTrusted("http://127.0.0.1:4567/v1.0/me", "http://127.0.0.1:4567/v1.0"));
  EXPECT_FALSE(GraphLink::isTrusted("http://127.0.0.1:4568/v1.0/me", "http://127.0.0.1:4567/v1.0"));
  EXPECT_FALSE(GraphLink::isTrusted("https://127.0.0.1:4567/v1.0/me", "http://127.0.0.1:4567/v1.0"));
  EXPECT_TRUE(GraphLink::isTrusted("http://127.0.0.1:4567/graph/v1.0/me", "http://127.0.0.1:4567/graph/v1.0"));
  EXPECT_FALSE(GraphLink::isTrusted("http://127.0.0.1:4567/v1.0/me", "http://127.0.0.1:4567/graph/v1.0"));
}

}  // namespace
}  // namespace qm
