/*
 * Checks which content types conform to which others, and which type an extension, a MIME type or
 * an identifier leads to. The tests share no state.
 */
#include "Platform/FileProvider/UTType.h"

#include <gtest/gtest.h>

namespace qm::fp {
namespace {

TEST(UTTypeTest, Conformance) {
  EXPECT_TRUE(UTType::symbolicLink().conforms(UTType::symbolicLink()));
  // Links and folders are not data, although each type conforms to itself.
  EXPECT_FALSE(UTType::symbolicLink().conforms(UTType::data()));
  EXPECT_FALSE(UTType::folder().conforms(UTType::data()));
  EXPECT_FALSE(UTType::folder().conforms(UTType::symbolicLink()));
  EXPECT_TRUE(UTType::png().conforms(UTType::data()));
  EXPECT_TRUE(UTType::wordDocument().conforms(UTType::data()));
  // Conformance runs one way: png is data, but data is not png.
  EXPECT_FALSE(UTType::data().conforms(UTType::png()));
  EXPECT_TRUE(UTType("public.plain-text").conforms(UTType::data()));
  EXPECT_FALSE(UTType("public.plain-text").conforms(UTType::symbolicLink()));
}

TEST(UTTypeTest, LookupsByExtensionMimeTypeAndIdentifier) {
  EXPECT_EQ(UTType::forExtension("DOCX"), UTType::wordDocument());
  EXPECT_EQ(UTType::forExtension("xlsx"), UTType::spreadsheet());
  // Neither the case nor the parameter after the semicolon may matter, so this has to match
  // image/png.
  EXPECT_EQ(UTType::forMIMEType("image/PNG; q=1"), UTType::png());
  EXPECT_EQ(UTType::forMIMEType(
                "application/vnd.openxmlformats-officedocument.presentationml.presentation"),
            UTType::presentation());
  EXPECT_EQ(UTType::forIdentifier("public.folder"), UTType::folder());
  // A miss gives a value that tests false, not a general type such as data.
  EXPECT_FALSE(UTType::forIdentifier("com.example.unknown"));
  EXPECT_FALSE(UTType::forExtension("nope"));
}

}  // namespace
}  // namespace qm::fp
