/*
 * Checks that names are shown on one line, with control characters and backslashes escaped and
 * other text, including UTF-8, left alone.
 */
#include "QuillmereFP/ListingName.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ListingNameTest, EscapesWhatWouldBreakALineAsLsDoes) {
  const struct {
    // A std::string, since a name here holds a NUL. Bytes without a short escape become three
    // octal digits: 0x1b is 27, so \033.
    std::string name;
    std::string shown;
  } cases[] = {
      {"report.txt", "report.txt"},
      {"two words", "two words"},
      {"Résumé 日本.txt", "Résumé 日本.txt"},
      {"line\nbreak", "line\\nbreak"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},  // so that an escape and a literal backslash differ
      {"cr\rbell\a", "cr\\rbell\\a"},
      {std::string("nul\0x", 5), "nul\\000x"},
      {"esc\x1b" "del\x7f", "esc\\033del\\177"},
  };
  for (const auto& c : cases) EXPECT_EQ(listingName(c.name), c.shown) << c.shown;
}

}  // namespace
}  // namespace qm
