/*
 * Exercises the table that counts references to inodes, and the notifier that consults it before
 * it sends an invalidation. An inode stays in the table while a lookup or an open holds it, and
 * leaves with the last of them. The notifier test uses a real table and a callback that only
 * counts, so it needs no mount.
 */
#include "Platform/FileSystem/InodeTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/FileSystem/FuseNotifier.h"

namespace fsk {
namespace {

TEST(InodeTableTest, RootIsInodeOneAndNeverForgotten) {
  InodeTable table;
  auto root = std::make_shared<Item>();
  table.setRoot(root);
  EXPECT_EQ(InodeTable::inodeFor(kRootDirectoryItemID), 1u);
  EXPECT_EQ(InodeTable::inodeFor(kParentOfRootItemID), 1u);
  EXPECT_EQ(InodeTable::inodeFor(1000), 1000u);
  EXPECT_EQ(table.remember(kRootDirectoryItemID, root), 1u);
  // Giving back five references after a single remember would remove an ordinary inode; the root
  // stays.
  EXPECT_EQ(table.forget(1, 5), nullptr);
  EXPECT_EQ(table.item(1), root);
}

TEST(InodeTableTest, AnInodeLeavesWhenItsLastReferenceIsForgotten) {
  InodeTable table;
  auto item = std::make_shared<Item>();
  table.remember(1000, item);
  // The counts add up: 1 by default and 2 here make 3, so forgetting 2 leaves one.
  table.remember(1000, item, 2);
  EXPECT_EQ(table.lookupCount(1000), 3u);
  EXPECT_EQ(table.forget(1000, 2), nullptr);
  EXPECT_EQ(table.item(1000), item);
  EXPECT_EQ(table.forget(1000, 1), item);  // handed back for reclaiming
  EXPECT_EQ(table.item(1000), nullptr);
  EXPECT_EQ(table.forget(1000, 1), nullptr);  // unknown: nothing happens
  // A later lookup brings it back under the same number.
  EXPECT_EQ(table.remember(1000, item), 1000u);
  EXPECT_EQ(table.item(1000), item);
}

TEST(InodeTableTest, OpensKeepAnInodeAndReportTheModesStillHeld) {
  InodeTable table;
  auto item = std::make_shared<Item>();
  table.remember(1000, item);
  table.opened(1000, {true, false});
  table.opened(1000, {true, true});
  // This was the only lookup, so from here on just the two opens keep the inode.
  table.forget(1000, 1);
  EXPECT_EQ(table.item(1000), item);  // still open

  // Read is held twice and write once. Releasing the read-write open leaves read; releasing the
  // other leaves nothing, and with no lookups left the inode goes too.
  EXPECT_EQ(table.released(1000, {true, true}), (OpenModes{true, false}));
  EXPECT_EQ(table.released(1000, {true, false}), OpenModes{});
  EXPECT_EQ(table.item(1000), nullptr);
}

TEST(FuseNotifierTest, SendsFromItsOwnThreadOnlyForKnownInodesAndNotesContentChangesForTheNextOpen) {
  InodeTable table;
  table.setRoot(std::make_shared<Item>());
  table.remember(1000, std::make_shared<Item>());
  // Both flags are atomic because the callback runs on the notifier's thread while this one polls.
  std::atomic<int> sent{0};
  std::atomic<bool> otherThread{true};
  const auto caller = std::this_thread::get_id();
  FuseNotifier notifier(table, [&](const FuseNotifier::Notice& notice) {
    if (std::this_thread::get_id() == caller) otherThread = false;
    if (notice.kind == FuseNotifier::Notice::Kind::entry) {
      EXPECT_EQ(notice.name, "a:b");
    }
    ++sent;
  });
  notifier.invalidateEntry(kRootDirectoryItemID, "a:b");
  notifier.invalidateContent(1000);
  notifier.invalidateContent(2000);  // never handed to the kernel: dropped
  // Waits at most 500 times 2 ms, about a second, for the two notices expected.
  for (int i = 0; i < 500 && sent < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Taking the mark clears it, so the second call finds none.
  EXPECT_TRUE(table.takeContentChanged(1000));
  EXPECT_FALSE(table.takeContentChanged(1000));
  EXPECT_FALSE(table.takeContentChanged(2000));
  notifier.stop();
  EXPECT_EQ(sent, 2);
  EXPECT_TRUE(otherThread);
  notifier.invalidateContent(1000);  // after stop: dropped
  EXPECT_EQ(sent, 2);
}

}  // namespace
}  // namespace fsk
