/*
 * Checks lowercasing followed by composition to NFC, and strict UTF-8 validation, through fixed
 * inputs with known results.
 */
#include "Platform/TextCase.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(TextCaseTest, UnicodeLowercasingThenNFC) {
  EXPECT_EQ(unicodeLowercased("ÄRGER"), "ärger");
  EXPECT_EQ(unicodeLowercased("ΣΟΦΙΑ"), "σοφια");
  EXPECT_EQ(unicodeLowercased("CAFE\u0301"), "caf\u00e9");  // decomposed becomes composed
  EXPECT_EQ(unicodeLowercased("İ"), "i\u0307");             // root locale, not Turkish
  // The byte 0xff cannot occur in UTF-8; it passes through unchanged while the ASCII letters
  // before it are still lowered.
  EXPECT_EQ(unicodeLowercased(std::string("AB\xff")), std::string("ab\xff"));
}

TEST(TextCaseTest, Utf8Validity) {
  EXPECT_TRUE(isValidUtf8("plain"));
  EXPECT_TRUE(isValidUtf8("😀 é"));
  // 0xc3 opens a two-byte sequence, but 0x28 is no continuation byte.
  EXPECT_FALSE(isValidUtf8(std::string("\xc3\x28")));
  EXPECT_FALSE(isValidUtf8(std::string("\xed\xa0\x80")));  // an encoded surrogate
}

}  // namespace
}  // namespace qm
