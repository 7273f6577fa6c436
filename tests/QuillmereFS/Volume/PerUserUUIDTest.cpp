/*
 * Checks that perUserUUID folds a user ID into a fixed UUID text, so that one user gets the same
 * identifiers again while the volume and its container stay apart.
 */
#include "QuillmereFS/Volume/PerUserUUID.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qm::fs {
namespace {

TEST(PerUserUUIDTest, UserIDIsMixedIntoTheLastFourBytes) {
  struct Case {
    std::uint32_t uid;
    const char* container;
    const char* volume;
  };
  // The mixing is an exclusive or, so user 0 leaves the text as it is. User 501 is 0x000001F5: the
  // container's last bytes 5A 6B become 5B 9E.
  const Case cases[] = {
      {0, "6C0D1D4E-5A3B-4F7B-9E52-1C2D3E4F5A6B", "0B7F3C2A-1D4E-4A5B-8C6D-7E8F9A0B1C2D"},
      {501, "6C0D1D4E-5A3B-4F7B-9E52-1C2D3E4F5B9E", "0B7F3C2A-1D4E-4A5B-8C6D-7E8F9A0B1DD8"},
      // Every one of the four bytes is touched, the top one first.
      {0x01020304, "6C0D1D4E-5A3B-4F7B-9E52-1C2D3F4D596F", "0B7F3C2A-1D4E-4A5B-8C6D-7E8F9B091F29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(perUserUUID(kContainerUUIDText, c.uid).uuidString(), c.container);
    EXPECT_EQ(perUserUUID(kVolumeUUIDText, c.uid).uuidString(), c.volume);
  }
}

TEST(PerUserUUIDTest, SameUserSameIdentifiers) {
  EXPECT_EQ(perUserUUID(kVolumeUUIDText), perUserUUID(kVolumeUUIDText));
  EXPECT_NE(perUserUUID(kVolumeUUIDText), perUserUUID(kContainerUUIDText));
}

TEST(PerUserUUIDTest, TextThatIsNoUUIDIsRefused) {
  EXPECT_THROW(perUserUUID("not-a-uuid", 0), std::invalid_argument);
}

}  // namespace
}  // namespace qm::fs
