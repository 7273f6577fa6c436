/*
 * Pins down which URLs, header fields and methods the request checks let through. One table of
 * URLs drives both isAllowedURL and checkedURL, so the yes/no answer and the throwing form have to
 * agree row by row. Refusals are also examined for their text, which must not repeat the refused
 * URL or header value. Origins are tested apart from that, as values compared with one another.
 */
#include "Platform/Http/RequestChecks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Http/URLOrigin.h"
#include "Platform/TransportError.h"

namespace qm {
namespace {

// The refusal code is read only when allowed is false. Its default suits a well-formed URL that is
// not permitted; rows that fail as URLs at all must name badURL.
struct URLCase {
  std::string url;
  bool allowed;
  TransportError::Code refusal = TransportError::Code::unsupportedURL;
};

TEST(RequestChecksTest, AllowsHttpsAnywhereAndPlainHttpOnlyToLoopback) {
  const URLCase cases[] = {
      {"https://www.googleapis.com/drive/v3/files?q=x", true},
      {"HTTPS://content.dropboxapi.com/2/files/download", true},
      {"http://127.0.0.1:8080/callback", true},
      {"http://127.10.20.30/", true},
      {"http://localhost:9/x", true},
      {"http://LocalHost/x", true},
      {"http://[::1]:8080/x", true},
      {"http://graph.microsoft.com/v1.0/me", false},
      {"http://10.0.0.1/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      // Other spellings of 127.0.0.1: curl reads them as that address, and so does the check.
      {"http://0177.0.0.1/", true},
      {"http://2130706433/", true},
      {"http://0x7f000001/", true},
      {"http://0x0a000001/", false},  // 10.0.0.1
      {"http://[::2]/", false},
      {"ftp://127.0.0.1/file", false},
      {"file:///etc/passwd", false},
      {"https://", false, TransportError::Code::badURL},
      {"not a url", false, TransportError::Code::badURL},
      {"/relative/path", false, TransportError::Code::badURL},
      {"https://example.com/a b", false, TransportError::Code::badURL},
      {"https://example.com/\r\nX-Injected: 1", false, TransportError::Code::badURL},
      {"", false, TransportError::Code::badURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isAllowedURL(c.url), c.allowed);
    if (c.allowed) {
      // An accepted URL comes back unchanged; even the upper-case "HTTPS" row keeps its spelling.
      EXPECT_EQ(checkedURL(c.url), c.url);
      continue;
    }
    try {
      checkedURL(c.url);
      ADD_FAILURE() << "accepted";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.code(), c.refusal);
      // Every text contains the empty string at position 0, so this search would fail for the
      // empty URL.
      if (!c.url.empty()) {
        EXPECT_EQ(std::string(error.what()).find(c.url), std::string::npos) << "quotes the URL";
      }
    }
  }
}

TEST(RequestChecksTest, OriginComparesSchemeHostAndEffectivePort) {
  const auto origin = [](const char* url) { return URLOrigin::of(url); };
  // Letter case of the host, a spelled-out default port, path and query make no difference.
  EXPECT_EQ(origin("https://Example.COM/a?b"), origin("https://example.com:443/other"));
  EXPECT_EQ(origin("http://127.0.0.1/x"), origin("http://127.0.0.1:80/y"));
  EXPECT_NE(origin("http://127.0.0.1:8080/"), origin("http://127.0.0.1:8081/"));
  // Hosts are compared as text, without resolving them: two loopback spellings are still two
  // origins.
  EXPECT_NE(origin("http://127.0.0.1:8080/"), origin("http://localhost:8080/"));
  EXPECT_NE(origin("http://example.com/"), origin("https://example.com/"));
  EXPECT_EQ(origin("https://[::1]:9/")->host, "[::1]");
  EXPECT_FALSE(origin("ftp://example.com/"));
  EXPECT_FALSE(origin("example.com/path"));
}

TEST(RequestChecksTest, HeaderNamesMustBeTokensAndValuesFreeOfLineBreaksAndNul) {
  EXPECT_TRUE(isValidHeaderName("Dropbox-API-Arg"));
  EXPECT_TRUE(isValidHeaderValue("Bearer abc.def-ghi_~+/="));
  EXPECT_TRUE(isValidHeaderValue(""));
  // The explicit length 3 keeps the NUL inside the string; without it the name would end there and
  // be the valid "X".
  for (const std::string& name :
       std::vector<std::string>{"", "Bad Name", "Bad:Name", "X\r\nY", std::string("X\0Y", 3), "Naïve"}) {
    EXPECT_FALSE(isValidHeaderName(name)) << name;
  }
  for (const std::string& value : std::vector<std::string>{"a\rb", "a\nb", "a\r\nX-Injected: 1", std::string("a\0b", 3)}) {
    EXPECT_FALSE(isValidHeaderValue(value));
    // The header name is a valid one, so only the value can cause the refusal.
    HttpHeaders headers{{"Authorization", value}};
    try {
      checkHeaders(headers);
      ADD_FAILURE() << "accepted";
    } catch (const TransportError& error) {
      EXPECT_EQ(std::string(error.what()).find(value), std::string::npos) << "quotes the value";
    }
  }
  EXPECT_NO_THROW(checkMethod("PATCH"));
  EXPECT_THROW(checkMethod("GET /x HTTP/1.1\r\nHost: y\r\n\r\nGET"), TransportError);
  EXPECT_THROW(checkMethod(""), TransportError);
}

}  // namespace
}  // namespace qm
