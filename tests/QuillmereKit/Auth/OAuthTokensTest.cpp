#include "QuillmereKit/Auth/OAuthTokens.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

constexpr DateCoding kKeychain = DateCoding::secondsSinceReferenceDate;

TEST(OAuthTokensTest, JsonForm) {
  EXPECT_EQ(dumpJson(encodeJson(OAuthTokens{.accessToken = "a"}, kKeychain)), R"({"accessToken":"a"})");
  EXPECT_EQ(dumpJson(encodeJson(OAuthTokens{"a", "r", Date(12.5)}, kKeychain)),
            R"({"accessToken":"a","expiresAt":12.5,"refreshToken":"r"})");

  const auto decoded = decodeJson<OAuthTokens>(std::string_view(R"({"accessToken":"a","expiresAt":0,"other":[1]})"), kKeychain);
  EXPECT_EQ(decoded, (OAuthTokens{"a", std::nullopt, Date(0)}));
  EXPECT_EQ(decoded.expiresAt->unixSeconds(), 978307200);

  for (const char* bad : {R"({"refreshToken":"r"})", R"({"accessToken":7})", R"({"accessToken":"a","expiresAt":"x"})",
                          R"([])"}) {
    EXPECT_THROW(decodeJson<OAuthTokens>(std::string_view(bad), kKeychain), DecodingError) << bad;
  }
}

TEST(OAuthTokensTest, ExpiryRoundTripsBitExactly) {
  // An expiry computed as now + expires_in has a fraction that a short decimal form would round; the
  // manager tells its own saved tokens from another process's by equality, so it must come back exact.
  const Date awkward(Date::now().secondsSinceReferenceDate() + 3599.123456789012);
  const OAuthTokens tokens{"access", "refresh", awkward};
  const auto back = decodeJson<OAuthTokens>(std::string_view(dumpJson(encodeJson(tokens, kKeychain))), kKeychain);
  EXPECT_EQ(back, tokens);
  EXPECT_EQ(back.expiresAt->secondsSinceReferenceDate(), awkward.secondsSinceReferenceDate());
}

TEST(OAuthTokensTest, EqualityComparesAllFields) {
  const OAuthTokens base{"a", "r", Date(100)};
  EXPECT_EQ(base, (OAuthTokens{"a", "r", Date(100)}));
  EXPECT_NE(base, (OAuthTokens{"a", "r", Date(100.000001)}));
  EXPECT_NE(base, (OAuthTokens{"a", "r", std::nullopt}));
  EXPECT_NE(base, (OAuthTokens{"a", std::nullopt, Date(100)}));
  EXPECT_NE(base, (OAuthTokens{"b", "r", Date(100)}));
  EXPECT_EQ((OAuthTokens{"a"}), (OAuthTokens{"a"}));
}

}  // namespace
}  // namespace qm
