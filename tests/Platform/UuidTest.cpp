/*
 * Checks that UUID text is parsed strictly and written back in one form, and that random UUIDs
 * carry the right marker digits.
 */
#include "Platform/Uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(UuidTest, ParsesEitherCaseAndWritesUpperCase) {
  const auto lower = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->uuidString(), "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF"), lower);
  // In order: empty, no hyphens, one digit short, an underscore for the last hyphen, a non-hex
  // digit, and path text.
  for (const char* bad : {"", "00112233445566778899AABBCCDDEEFF", "00112233-4455-6677-8899-AABBCCDDEEF",
                          "00112233-4455-6677-8899_AABBCCDDEEFF", "0011223g-4455-6677-8899-AABBCCDDEEFF",
                          "../../../etc/passwd-xxxxxxxxxxxxxxxxx"}) {
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
  }
}

TEST(UuidTest, RandomIsVersionFourAndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid u = Uuid::random();
    const std::string text = u.uuidString();
    EXPECT_EQ(text[14], '4');
    // Index 19 follows three groups and their hyphens (8+1+4+1+4+1); its top two bits are 10,
    // hence 8 to B.
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace qm
