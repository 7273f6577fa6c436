/*
 * Checks the text form of item identifiers: system containers have fixed names, accounts are
 * "acct:" plus a UUID, and cloud items are "item:", a UUID, a colon and the remote id. Parsing
 * either yields a value or nullopt, and writing a parsed value gives the same identifier back,
 * with the UUID in upper case.
 */
#include "QuillmereFileProvider/ItemID.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Both constants spell the same UUID, so they must parse to equal ids.
constexpr const char* kUpper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kLower = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

TEST(ItemIDTest, ParseTable) {
  const Uuid id = *Uuid::parse(kUpper);
  const std::string u = kUpper;
  // The colon right after the UUID ends the fixed part and the rest is kept verbatim: ":a:b" gives
  // "a:b" and "::" gives ":". An empty remote id is refused.
  const struct {
    std::string text;
    std::optional<ItemID> expected;
  } cases[] = {
      {std::string(fp::kRootContainerItemIdentifier), ItemID::root()},
      {std::string(fp::kTrashContainerItemIdentifier), ItemID::trash()},
      {std::string(fp::kWorkingSetContainerItemIdentifier), ItemID::workingSet()},
      {"acct:" + u, ItemID::account(id)},
      {std::string("acct:") + kLower, ItemID::account(id)},
      {"acct:" + u + "x", std::nullopt},
      {"acct:" + u.substr(1), std::nullopt},
      {"acct:{" + u + "}", std::nullopt},
      {"acct:" + u + ":r", std::nullopt},
      {"item:" + u + ":", std::nullopt},
      {"item:" + u + "-r", std::nullopt},
      {"item:" + u + ":a:b", ItemID::item(id, "a:b")},
      {"item:" + u + "::", ItemID::item(id, ":")},
      {"item:" + u + ":id:acct:" + u, ItemID::item(id, "id:acct:" + u)},
      // A remote id may begin with a combining mark; only bytes are counted.
      {"item:" + u + ":\xCC\x81x", ItemID::item(id, "\xCC\x81x")},
      {"item:0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4G:r", std::nullopt},
      {"item:0A1B2C3D_4E5F-4A6B-8C7D-9E0F1A2B3C4D:r", std::nullopt},
      {"item:" + u, std::nullopt},
      {"ITEM:" + u + ":r", std::nullopt},
      {"", std::nullopt},
      {"root", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ItemID::parse(c.text), c.expected) << c.text;
}

TEST(ItemIDTest, IdentifiersRoundTripWithUpperCaseUuids) {
  const Uuid id = *Uuid::parse(kLower);
  // Lower-case input is accepted but not preserved.
  EXPECT_EQ(ItemID::parse(std::string("acct:") + kLower)->identifier(), std::string("acct:") + kUpper);
  for (const auto& value : {ItemID::root(), ItemID::trash(), ItemID::workingSet(), ItemID::account(id),
                            ItemID::item(id, "a:b"), ItemID::item(id, "/Photos/x.jpg")})
    EXPECT_EQ(ItemID::parse(value.identifier()), value) << value.identifier();
}

}  // namespace
}  // namespace qm
