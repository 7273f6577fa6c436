/*
 * Fixes the contract of the JSON layer: what the reader accepts, how dates are coded and what its
 * errors say. Text goes through parseJson, or the more lenient parseServiceJson, into a Json
 * document; a JsonReader then walks it and remembers the path, which ends up in the DecodingError.
 * The tests hold that error text to naming the place and leaving out the input, which may contain
 * tokens. Writing is checked through dumpJson.
 */
#include "Platform/Json.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Gives the message of a failed decode as T. A decode that succeeds yields a fixed text instead,
// so the comparison in the caller fails and shows it; other exception types pass through and fail
// the test.
template <class T>
std::string failure(const Json& json) {
  try {
    JsonReader(json).as<T>();
  } catch (const DecodingError& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(JsonTest, SixtyFourBitIntegersAreStrict) {
  // This is 2^53 + 1, the first positive integer a double cannot hold: a detour through double
  // would give ...992.
  EXPECT_EQ(JsonReader(Json(9007199254740993LL)).as<std::int64_t>(), 9007199254740993LL);
  EXPECT_EQ(JsonReader(Json(INT64_MIN)).as<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(failure<std::int64_t>(Json(1.5)), "The value at the top level isn't a 64-bit integer.");
  // A whole number written as a floating-point value is refused too: the stored kind of number
  // decides, not its value.
  EXPECT_EQ(failure<std::int64_t>(Json(1.0)), "The value at the top level isn't a 64-bit integer.");
  // 2^64 - 1 fits only an unsigned integer; a plain cast would turn it into -1.
  EXPECT_EQ(failure<std::int64_t>(Json(18446744073709551615ull)),
            "The value at the top level isn't a 64-bit integer.");
  // 2^32 cut down to 32 bits would pass as 0.
  EXPECT_EQ(failure<int>(Json(4294967296LL)), "The value at the top level isn't a 32-bit integer.");
}

TEST(JsonTest, ErrorsNameThePathAndNeverQuoteTheInput) {
  const Json doc = Json::parse(R"({"outer":{"list":[{"token":"ya29.secret"}]}})");
  try {
    // Each step adds to the path, and the failure comes at the last one, where a string stands in
    // place of the integer.
    JsonReader(doc).member("outer").member("list").elements()[0].required<std::int64_t>("token");
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.keyPath(), "outer.list[0].token");
    EXPECT_EQ(std::string(e.what()), "The value at \"outer.list[0].token\" isn't a 64-bit integer.");
  }
  try {
    // The trailing comma is the syntax error, placed after the token so that the parser has
    // already read it when it fails.
    parseJson(R"({"access_token":"ya29.secret",})");
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(std::string(e.what()).find("ya29"), std::string::npos) << e.what();
  }
}

TEST(JsonTest, EveryLibraryErrorIsADecodingErrorWithoutTheInput) {
  // Numbers beyond a double's range make the JSON library throw something other than a parse error.
  for (const std::string text : {R"({"a":1e400})", R"({"error_summary":-1E999,"t":"SECRET"})", R"([1e400,"SECRET"])"}) {
    SCOPED_TRACE(text);
    try {
      parseJson(text);
      FAIL();
    } catch (const DecodingError& e) {
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("1e400"), std::string::npos) << e.what();
    }
    // Decoding to Json itself needs no conversion, so the exception here has to come from the
    // parsing step.
    EXPECT_THROW(decodeJson<Json>(std::string_view(text)), DecodingError);
  }
}

TEST(JsonTest, OptionalsAndDates) {
  const Json doc = {{"a", nullptr}, {"b", 3}, {"when", 12.5}, {"iso", "2001-01-01T00:00:10Z"}};
  const JsonReader reader(doc, DateCoding::secondsSinceReferenceDate);
  // Null and missing both read as no value, but a value of the wrong type still throws, so
  // optional does not hide a mistyped member.
  EXPECT_EQ(reader.optional<std::int64_t>("a"), std::nullopt);
  EXPECT_EQ(reader.optional<std::int64_t>("missing"), std::nullopt);
  EXPECT_EQ(reader.optional<std::int64_t>("b"), 3);
  EXPECT_THROW(reader.optional<std::string>("b"), DecodingError);
  // Numbers count seconds from 2001-01-01T00:00:00Z, so ten seconds past it is Date(10). A reader
  // without the coding argument takes ISO text and refuses the number.
  EXPECT_EQ(reader.required<Date>("when"), Date(12.5));
  EXPECT_EQ(JsonReader(doc).required<Date>("iso"), Date(10));
  EXPECT_THROW(JsonReader(doc).required<Date>("when"), DecodingError);

  JsonWriter writer(DateCoding::secondsSinceReferenceDate);
  // An empty optional writes no member at all, not a null. 0.125 is exact in binary, which keeps
  // the expected text exact.
  writer.set("d", Date(0.125)).set("none", std::optional<std::string>());
  EXPECT_EQ(dumpJson(writer.take()), R"({"d":0.125})");
}

TEST(JsonTest, DumpRefusesInvalidUtf8) {
  EXPECT_THROW(dumpJson(Json(std::string("bad\xff"))), DecodingError);
  // Members come out sorted by name, whatever order they were given in.
  EXPECT_EQ(dumpJson(Json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
}

// A reply may hold an escaped surrogate without its partner: only the string holding it fails.
TEST(JsonTest, ServiceRepliesKeepEverythingButTheStringsWithALoneSurrogate) {
  struct Case {
    const char* escaped;                 // the text between the quotes of "a"
    std::optional<std::string> decoded;  // nothing: "a" does not decode
  };
  // Raw strings leave the backslashes to the JSON parser. A high half followed by a low half makes
  // one character: d83d and de00 give 0x10000 + 0x3d * 0x400 + 0x200 = U+1F600. Swapped halves, or
  // a half followed by an ordinary character, do not decode. An escaped backslash before "ud800"
  // is just text.
  const Case cases[] = {
      {R"(x\ud800y)", std::nullopt},
      {R"(\uD800)", std::nullopt},
      {R"(\udc00x)", std::nullopt},
      {R"(\ud800\u0041)", std::nullopt},
      {R"(\ude00\ud83d)", std::nullopt},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\\ud800)", "\\ud800"},
      {"\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBD"},  // a private-use character of the service's own
      {R"(\udbff\udffd)", "\xF4\x8F\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    // The same document also holds a lone surrogate elsewhere, as the marker's neighbour.
    const std::string text = std::string(R"({"a":")") + c.escaped + R"(","b":["ok","\ud800"],"c":"\udbff\udffd"})";
    const Json document = parseServiceJson(text);
    const JsonReader reader(document);
    EXPECT_EQ(reader.member("b").elements()[0].as<std::string>(), "ok");
    EXPECT_EQ(reader.required<std::string>("c"), "\xF4\x8F\xBF\xBD");
    try {
      reader.member("b").elements()[1].as<std::string>();
      ADD_FAILURE() << "a lone surrogate decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.keyPath(), "b[1]");
    }
    if (c.decoded) {
      EXPECT_EQ(reader.required<std::string>("a"), *c.decoded);
    } else {
      EXPECT_THROW(reader.required<std::string>("a"), DecodingError);
    }
    // "b" holds a lone surrogate in every case, so no document here can be written out, even where
    // "a" decodes.
    EXPECT_THROW(dumpJson(document), DecodingError);
    EXPECT_THROW(parseJson(text), DecodingError);  // the strict parser refuses the whole document
  }
  EXPECT_EQ(parseServiceJson(R"({"a":"\u00e9"})"), parseJson(R"({"a":"\u00e9"})"));
  // The leniency covers surrogates only; an unterminated string is still an error.
  EXPECT_THROW(parseServiceJson(R"({"a":"\ud800)"), DecodingError);
}

TEST(JsonTest, DecodableElementsLeaveOutWhatDoesNotDecode) {
  const Json document = parseServiceJson(R"({"names":["a",5,"\ud800","b"],"none":{}})");
  const JsonReader reader(document);
  std::vector<std::string> skipped;
  EXPECT_EQ(reader.decodableElements<std::string>("names", skipped), (std::vector<std::string>{"a", "b"}));
  // Stops the test here on a mismatch, because the next lines index into the list.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_NE(skipped[0].find("\"names[1]\""), std::string::npos) << skipped[0];
  EXPECT_NE(skipped[1].find("\"names[2]\""), std::string::npos) << skipped[1];
  // Only elements may be skipped: a member that is no array, or is missing, throws instead of
  // giving an empty list.
  EXPECT_THROW(reader.decodableElements<std::string>("none", skipped), DecodingError);
  EXPECT_THROW(reader.decodableElements<std::string>("missing", skipped), DecodingError);
}

}  // namespace
}  // namespace qm
