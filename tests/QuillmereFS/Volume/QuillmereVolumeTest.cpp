// Identity, properties, lifecycle and attributes of the volume.

#include "QuillmereFS/Volume/QuillmereVolume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "Platform/Task.h"
#include "QuillmereFS/Tree/ChangeWatcher.h"
#include "QuillmereFS/Volume/PerUserUUID.h"
#include "QuillmereFS/Volume/QuillmereFSExtension.h"
#include "tests/QuillmereFS/Volume/VolumeFixture.h"
#include "tests/support/AwaitCancellation.h"

namespace qm::fs::testing {
namespace {

class QuillmereVolumeTest : public VolumeFixture {};

// The factory passed to the constructor runs on load, not on probe: after one probe and one load
// the counter stands at 1. The probe result has to carry the same container ID that the file
// system itself reports.
TEST_F(QuillmereVolumeTest, FileSystemProbesUsableAndLoadsANewVolumeEachTime) {
  int made = 0;
  QuillmereFileSystem fileSystem([&] {
    ++made;
    return volume();
  });
  EXPECT_EQ(fileSystem.containerID().uuid(), perUserUUID(kContainerUUIDText));
  // Requests answer through a reply callback; get() hands back the error number together with the
  // values of that answer.
  Awaited<fsk::ProbeResult> probe;
  fileSystem.probeResource(fsk::Resource("/mnt/anything"), probe.reply());
  const auto probed = probe.get();
  EXPECT_EQ(probed.error, 0);
  EXPECT_EQ(probed.value<0>(), fsk::ProbeResult::usable("Quillmere", fileSystem.containerID()));

  Awaited<std::shared_ptr<fsk::Volume>> load;
  fileSystem.loadResource(fsk::Resource("/mnt/q"), {}, load.reply());
  EXPECT_EQ(load.get().error, 0);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(fileSystem.containerStatus(), fsk::ContainerStatus::ready);
  Awaited<> unload;
  fileSystem.unloadResource(fsk::Resource("/mnt/q"), {}, unload.reply());
  EXPECT_EQ(unload.get().error, 0);

  EXPECT_TRUE(QuillmereFSExtension{}.fileSystem);
}

// The host unloads the resource after the unmount and the deactivation and goes on once that answers
// (quillmere-fs returns from main and tears its statics down): nothing of the volume may run by then. A
// listing that nobody waits for, under way at a service that does not answer, is cancelled and over
// when the unload answers.
TEST_F(QuillmereVolumeTest, UnloadEndsTheVolumesWorkBeforeItAnswers) {
  QuillmereFileSystem fileSystem([&] { return volume(); });
  Awaited<std::shared_ptr<fsk::Volume>> load;
  fileSystem.loadResource(fsk::Resource("/mnt/q"), {}, load.reply());
  ASSERT_EQ(load.get().error, 0);
  const NodePtr folder = accountFolder();
  // The service's side of the listing, which does not answer until its request is cancelled.
  struct Listing {
    std::promise<void> started;
    std::atomic<bool> cancelled = false;
    std::atomic<bool> ended = false;
  };
  const auto listing = std::make_shared<Listing>();
  provider().setHook("list", [listing] {
    // A promise can be fulfilled only once, so the test relies on a single listing reaching this
    // hook; a second set_value would throw.
    listing->started.set_value();
    // The ten seconds bound the wait, so an unload that fails to cancel shows up as a failed
    // expectation and not as a hanging test.
    listing->cancelled = qm::testing::awaitCancellation(std::chrono::seconds(10));
    // Set before the cancellation check, which may leave the hook by an exception and would then
    // skip the line.
    listing->ended = true;
    Task::checkCancellation();
  });
  // As the change watcher refreshes a folder.
  locked([&](const TreeLock::Held& held) { return volume()->tree()->startListingLocked(folder, false, held); });
  // The unload may start only once the listing is really under way. Otherwise there might be
  // nothing to cancel, and the expectations below would not test the wait.
  ASSERT_EQ(listing->started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  Awaited<> unload;
  fileSystem.unloadResource(fsk::Resource("/mnt/q"), {}, unload.reply());
  EXPECT_EQ(unload.get().error, 0);
  // Read straight after the reply with no further waiting: an unload that answered first and let
  // the listing finish later could fail here.
  EXPECT_TRUE(listing->ended);
  EXPECT_TRUE(listing->cancelled);
}

TEST_F(QuillmereVolumeTest, IdentityLimitsAndCapabilities) {
  EXPECT_EQ(volume()->volumeID().uuid(), perUserUUID(kVolumeUUIDText));
  EXPECT_EQ(volume()->name().string(), "Quillmere");
  EXPECT_EQ(volume()->maximumLinkCount(), 1u);
  EXPECT_EQ(volume()->maximumNameLength(), 255u);
  EXPECT_TRUE(volume()->restrictsOwnershipChanges());
  // Goes with the limit of 255 above: a longer name is refused with ENAMETOOLONG and is not cut
  // down to fit.
  EXPECT_FALSE(volume()->truncatesLongNames());
  const fsk::VolumeCapabilities caps = volume()->supportedVolumeCapabilities();
  EXPECT_FALSE(caps.supportsPersistentObjectIDs);
  EXPECT_TRUE(caps.supports64BitObjectIDs && caps.supportsFastStatFS && caps.supports2TBFiles &&
              caps.supportsHiddenFiles && caps.doesNotSupportSettingFilePermissions);
  EXPECT_EQ(caps.caseFormat, fsk::CaseFormat::insensitiveCasePreserving);
}

// With no account there is no quota to add up, so fixed figures are expected: 2^40 bytes in blocks
// of 4096 make 2^28, or 268435456, blocks, all of them free.
TEST_F(QuillmereVolumeTest, StatisticsWithoutAccounts) {
  accounts.clear();
  const fsk::StatFSResult stats = volume()->volumeStatistics();
  EXPECT_EQ(stats.fileSystemTypeName, "quillmere");
  EXPECT_EQ(stats.blockSize, 4096u);
  EXPECT_EQ(stats.ioSize, 4194304u);
  EXPECT_EQ(stats.totalBytes, std::uint64_t{1} << 40);
  EXPECT_EQ(stats.totalBlocks, 268435456u);
  EXPECT_EQ(stats.usedBytes, 0u);
  EXPECT_EQ(stats.usedBlocks, 0u);
  EXPECT_EQ(stats.availableBlocks, 268435456u);
  EXPECT_EQ(stats.freeBlocks, 268435456u);
  EXPECT_EQ(stats.availableBytes, stats.freeBytes);
  EXPECT_EQ(stats.totalFiles, std::uint64_t{1} << 32);
  EXPECT_EQ(stats.freeFiles, std::uint64_t{1} << 31);
}

// Activation starts the change watcher and deactivation stops it, and the pair must be repeatable
// on the same volume object.
TEST_F(QuillmereVolumeTest, ActivateDeactivateActivateLeavesOneRunningWatcher) {
  Awaited<std::shared_ptr<fsk::Item>> first;
  volume()->activate(first.reply());
  const auto activated = first.get();
  EXPECT_EQ(activated.error, 0);
  EXPECT_EQ(activated.value<0>(), root());
  EXPECT_TRUE(volume()->changes()->isRunning());

  Awaited<> off;
  volume()->deactivate(off.reply());
  EXPECT_EQ(off.get().error, 0);
  EXPECT_FALSE(volume()->changes()->isRunning());
  // Deactivating a volume that is already inactive succeeds as well, so callers need not track the
  // state.
  Awaited<> again;
  volume()->deactivate(again.reply());
  EXPECT_EQ(again.get().error, 0);

  Awaited<std::shared_ptr<fsk::Item>> second;
  volume()->activate(second.reply());
  EXPECT_EQ(second.get().error, 0);
  EXPECT_TRUE(volume()->changes()->isRunning());

  // These three requests have no result beyond the error number; reclaiming the root must succeed
  // even while the volume is active.
  Awaited<> mounted, synced, reclaimed;
  volume()->mount(mounted.reply());
  volume()->synchronize(synced.reply());
  volume()->reclaimItem(root(), reclaimed.reply());
  EXPECT_EQ(mounted.get().error, 0);
  EXPECT_EQ(synced.get().error, 0);
  EXPECT_EQ(reclaimed.get().error, 0);
}

// Builds one item of each kind, then compares all of them against a table, so that a new kind
// needs only a row.
TEST_F(QuillmereVolumeTest, AttributesByKind) {
  const NodePtr account = accountFolder();
  const CloudItem docs = provider().addFolder("Docs", provider().rootFolder());
  const CloudItem notes = provider().addFile("notes.txt", provider().rootFolder(), "0123456789");
  // The fraction is there to be dropped: 1600000000.75 must come out as 1600000000 seconds and 0
  // nanoseconds.
  provider().setModifiedAt(notes.remoteID, Date::fromUnixSeconds(1600000000.75));
  // A document that exists only online shows up as a link file: it is looked up as Plan.webloc, is
  // read-only (0444), and its content is made by the volume.
  provider().addFile("Plan", provider().rootFolder(), "", "application/vnd.google-apps.document",
                     "https://docs.example.com/d/1");
  const NodePtr folder = lookup(account, "Docs");
  const NodePtr file = lookup(account, "notes.txt");
  const NodePtr link = lookup(account, "Plan.webloc");
  const auto created = create(account, "new.txt", fsk::ItemType::file);
  ASSERT_EQ(created.error, 0);
  // The cast gives null if the created item is not a Node; the ASSERT_TRUE in the loop catches
  // that before the pointer is used.
  const NodePtr newFile = std::dynamic_pointer_cast<Node>(created.value<0>());

  const timespec mounted{kMountedAt, 0};
  const timespec modified{1600000000, 0};
  struct Row {
    const char* label;
    NodePtr node;
    fsk::ItemType type;
    std::uint32_t mode;
    std::uint32_t links;
    // Only notes.txt was given a modification time, so the other rows expect the mount time.
    timespec time;
    // The root has ID 2 and names 1 as its parent, an ID that belongs to no row; an account's
    // parent is therefore 2.
    fsk::ItemID parent;
  };
  const Row rows[] = {
      {"root", root(), fsk::ItemType::directory, 0555, 2, mounted, 1},
      {"account", account, fsk::ItemType::directory, 0755, 2, mounted, 2},
      {"folder", folder, fsk::ItemType::directory, 0755, 2, mounted, account->id},
      {"file", file, fsk::ItemType::file, 0644, 1, modified, account->id},
      {"link file", link, fsk::ItemType::file, 0444, 1, mounted, account->id},
      {"new file", newFile, fsk::ItemType::file, 0644, 1, mounted, account->id},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(row.node);
    const fsk::ItemAttributes a = attributes(row.node);
    EXPECT_EQ(a.type, row.type);
    EXPECT_EQ(a.mode, row.mode);
    EXPECT_EQ(a.linkCount, row.links);
    EXPECT_EQ(a.uid, ::getuid());
    EXPECT_EQ(a.gid, ::getgid());
    EXPECT_EQ(a.flags, 0u);
    EXPECT_EQ(a.allocSize, 0u);
    EXPECT_EQ(a.fileID, row.node->id);
    EXPECT_EQ(a.parentID, row.parent);
    // One time serves for all four stamps, access and birth included.
    for (const timespec& t : {a.modifyTime, a.changeTime, a.accessTime, a.birthTime}) {
      EXPECT_EQ(t.tv_sec, row.time.tv_sec);
      EXPECT_EQ(t.tv_nsec, 0);
    }
  }
  EXPECT_EQ(attributes(root()).fileID, 2u);
  EXPECT_EQ(attributes(file).size, 10u);
  // The size must match the generated content, which is read under the tree lock because
  // synthesizedContent asks for proof that it is held.
  EXPECT_EQ(attributes(link).size, locked([&](const TreeLock::Held& held) { return link->synthesizedContent(held)->size(); }));
  EXPECT_EQ(attributes(newFile).size, 0u);
  (void)docs;
}

// A plain fsk::Item is not a Node, so the volume has to recognise it and answer with an error
// number. The code depends on the request: EINVAL for attributes, ENOTDIR where a directory is
// expected.
TEST_F(QuillmereVolumeTest, ItemsOfNoVolumeAreRefused) {
  const auto foreign = std::make_shared<fsk::Item>();
  // This local, like lookup below, hides the fixture helper of the same name for the rest of the
  // test.
  Awaited<fsk::ItemAttributes> attributes;
  volume()->getAttributes(foreign, attributes.reply());
  EXPECT_EQ(attributes.get().error, EINVAL);
  Awaited<std::shared_ptr<fsk::Item>, fsk::FileName> lookup;
  volume()->lookupItem(fsk::FileName::fromString("a"), foreign, lookup.reply());
  EXPECT_EQ(lookup.get().error, ENOTDIR);
  Awaited<> opened;
  volume()->openItem(foreign, fsk::OpenModes{.read = true}, opened.reply());
  // Opening is the exception: it answers 0 even for an item the volume does not know.
  EXPECT_EQ(opened.get().error, 0);
}

// Making either kind of link fails with EROFS, although the volume does accept new files and
// folders.
TEST_F(QuillmereVolumeTest, LinksAreRefused) {
  const NodePtr account = accountFolder();
  Awaited<std::shared_ptr<fsk::Item>, fsk::FileName> symlink;
  volume()->createSymbolicLink(fsk::FileName::fromString("l"), account, {}, fsk::FileName::fromString("x"),
                               symlink.reply());
  EXPECT_EQ(symlink.get().error, EROFS);
  Awaited<fsk::FileName> hardLink;
  volume()->createLink(account, fsk::FileName::fromString("l"), account, hardLink.reply());
  EXPECT_EQ(hardLink.get().error, EROFS);
  Awaited<fsk::FileName> readLink;
  // Reading a link fails differently: the account is a directory, and EINVAL is what readlink
  // gives for anything that is not a symbolic link.
  volume()->readSymbolicLink(account, readLink.reply());
  EXPECT_EQ(readLink.get().error, EINVAL);
}

}  // namespace
}  // namespace qm::fs::testing
