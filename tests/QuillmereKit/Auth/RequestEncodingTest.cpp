/*
 * Pins down the text rules that requests depend on: percent-encoding, adding parameters to a URL,
 * building form bodies, and reading ISO 8601 times. The tests are tables of input and exact
 * output, so a change in escaping or parameter order shows up as a string mismatch. Encoding comes
 * first because the URL and form results contain the same escapes.
 */
#include "QuillmereKit/Auth/RequestEncoding.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(RequestEncodingTest, PercentEncodingKeepsOnlyTheUnreservedCharacters) {
  EXPECT_EQ(percentEncoded(unreservedCharacters), unreservedCharacters);
  EXPECT_EQ(unreservedCharacters.size(), 66u);
  // Escaping works on bytes, not characters: é is the two bytes C3 A9 and becomes %C3%A9. The NUL
  // case passes an explicit length of 5, since a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "a%20b"},
      {"+/:=&?%", "%2B%2F%3A%3D%26%3F%25"},
      {"id,name", "id%2Cname"},
      {"R\xC3\xA9sum\xC3\xA9", "R%C3%A9sum%C3%A9"},
      // Bytes that are not UTF-8 are escaped one by one: the text is never sent unencoded.
      {"a\xFF\xFE", "a%FF%FE"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(percentEncoded(text), encoded) << text;
}

// Parameters come out in name order and an absent value drops its name, while an empty one keeps
// "empty=". New pairs go after an existing query and before the fragment, and a query already in
// the URL is not escaped again, so %20 stays %20.
TEST(RequestEncodingTest, AppendingQuery) {
  struct Case {
    std::string url;
    QueryParameters parameters;
    std::string expected;
  };
  const Case cases[] = {
      {"https://h/drive/v3/files",
       {{"q", "a b+c"}, {"fields", "id,name"}, {"pageToken", std::nullopt}},
       "https://h/drive/v3/files?fields=id%2Cname&q=a%20b%2Bc"},
      {"https://h/files/1?alt=media", {{"acknowledgeAbuse", "true"}}, "https://h/files/1?alt=media&acknowledgeAbuse=true"},
      {"https://h/items", {{"$top", "10"}}, "https://h/items?%24top=10"},
      {"https://h/p#frag", {{"b", "2"}, {"a", "1"}}, "https://h/p?a=1&b=2#frag"},
      {"https://h/p?x=1#frag", {{"a", "1"}}, "https://h/p?x=1&a=1#frag"},
      {"https://h/p?x=%20y", {}, "https://h/p?x=%20y"},
      {"https://h/p", {{"only", std::nullopt}}, "https://h/p"},
      {"https://h/p", {{"empty", ""}}, "https://h/p?empty="},
  };
  for (const auto& c : cases) EXPECT_EQ(appendingQuery(c.url, c.parameters), c.expected) << c.url;
}

TEST(RequestEncodingTest, FormEncoded) {
  EXPECT_EQ(formEncoded({{"grant_type", "refresh_token"}, {"client_id", "x y"}}),
            "client_id=x%20y&grant_type=refresh_token");
  EXPECT_EQ(formEncoded({}), "");
  EXPECT_EQ(formEncoded({{"redirect_uri", "http://127.0.0.1:53682/callback"}}),
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback");
}

TEST(RequestEncodingTest, ParseISO8601Date) {
  // Offsets are subtracted to reach UTC: +02:00 takes 7200 seconds off this base, and -05:00 adds
  // 18000.
  const double base = Date::fromUnixSeconds(1714979289).secondsSinceReferenceDate();  // 2024-05-06T07:08:09Z
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"2024-05-06T07:08:09Z", base},
      {"2024-05-06T07:08:09.123Z", base + 0.123},
      {"2024-05-06T07:08:09.5Z", base + 0.5},
      {"2024-05-06T07:08:09.123+02:00", base + 0.123 - 7200},
      // More than three fractional digits: cut (not rounded) to milliseconds.
      {"2024-05-06T07:08:09.1234567Z", base + 0.123},
      {"2024-05-06T07:08:09.9999999Z", base + 0.999},
      {"2024-05-06T07:08:09.1234567-05:00", base + 0.123 + 5 * 3600},
      {"2024-05-06T07:08:09.1234567", std::nullopt},
      {"2024-05-06T07:08:09", std::nullopt},
      {"2024-05-06", std::nullopt},
      {"2024-05-06T07:08:09.Z", std::nullopt},
      {"2024-05-06T07:08:09.123abcZ", std::nullopt},
      {"2024-02-30T07:08:09Z", std::nullopt},
      {"2024-05-06T07:08:09+0200", std::nullopt},
      {" 2024-05-06T07:08:09Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parseISO8601Date(c.text);
    // Stops at the first mismatch, so the dereference of the expected value below is reached only
    // when both sides hold one.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_DOUBLE_EQ(parsed->secondsSinceReferenceDate(), *c.expected) << c.text;
    }
  }
  EXPECT_EQ(parseISO8601Date(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(parseISO8601Date(std::optional<std::string>("2024-05-06T07:08:09Z")), Date(base));
}

}  // namespace
}  // namespace qm
