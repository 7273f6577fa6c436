#include "QuillmereHost/HostUploads.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "Platform/FileIO.h"
#include "QuillmereHost/HostError.h"
#include "QuillmereKit/State/LocalStore.h"
#include "QuillmereKit/State/SharedEnvironment.h"
#include "QuillmereKit/State/UploadQueue.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

class HostUploadsTest : public ::testing::Test {
 protected:
  void SetUp() override { LocalStore::resetForTesting(); }
  void TearDown() override { LocalStore::resetForTesting(); }

  PendingUpload record(const std::string& name, PendingUpload::State state, double unixTime) {
    return PendingUpload{.id = Uuid::random(),
                         .accountID = account.id,
                         .name = name,
                         .size = 12,
                         .state = std::move(state),
                         .updatedAt = Date::fromUnixSeconds(unixTime)};
  }

  testing::ScopedEnvironment env;
  CloudAccount account{.id = Uuid::random(), .provider = ProviderKind::dropbox, .email = "ada@example.com"};
};

TEST_F(HostUploadsTest, EachRecordShowsItsStateFailureAccountAndName) {
  const auto failed = record("Report\x1b[2J.txt", PendingUpload::State::failed("Dropbox is full.\nTry again"), 1714566600);
  auto orphan = record("b.txt", PendingUpload::State::waiting(), 1714566500);
  orphan.accountID = Uuid::random();
  const auto lines = HostUploads::describe({failed, orphan}, {account});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], failed.id.uuidString() +
                          "  failed: Dropbox is full.?Try again\n    Dropbox ada@example.com  Report?[2J.txt  12 bytes  "
                          "updated 2024-05-01T12:30:00Z");
  EXPECT_NE(lines[1].find("  waiting\n    (removed account " + orphan.accountID.uuidString() + ")  b.txt"),
            std::string::npos);
  auto deletion = record("v.txt", PendingUpload::State::failed("You're offline."), 1714566600);
  deletion.target = PendingUpload::Target::deletion(std::nullopt, NewFileClaim{.name = "v.txt", .remoteID = {}, .hashes = {}});
  EXPECT_EQ(HostUploads::describe({deletion}, {account}).at(0),
            deletion.id.uuidString() + "  deleting at the service, failed: You're offline.\n    Dropbox ada@example.com  "
                                       "v.txt  updated 2024-05-01T12:30:00Z");
  EXPECT_EQ(HostUploads::stateText(PendingUpload::State::uploading()), "uploading");
  EXPECT_EQ(HostUploads::stateText(PendingUpload::State::writing()), "writing");
}

TEST_F(HostUploadsTest, CancellingDeletesTheRecordAndItsStagedData) {
  const auto kept = record("kept.txt", PendingUpload::State::waiting(), 1714566600);
  const auto dropped = record("dropped.txt", PendingUpload::State::failed("no"), 1714566601);
  ASSERT_TRUE(UploadQueue::save(kept));
  ASSERT_TRUE(UploadQueue::save(dropped));
  writeFileAtomically(UploadQueue::dataURL(dropped.id), "staged bytes");

  std::string lower = dropped.id.uuidString();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto cancelled = HostUploads::cancel(lower);
  EXPECT_EQ(cancelled.record, dropped);
  EXPECT_EQ(UploadQueue::all(), std::vector<PendingUpload>{kept});
  EXPECT_FALSE(std::filesystem::exists(UploadQueue::dataURL(dropped.id)));
  // The name comes from outside: it reaches the terminal without its control characters.
  auto named = dropped;
  named.name = "a\x1b[2J.txt";
  EXPECT_EQ(HostUploads::describeCancelled({named.id, named}),
            "Cancelled the upload of a?[2J.txt (" + named.id.uuidString() + ").");
}

// A record set aside because it couldn't be read is dropped with its data once the person has copied
// what they need; so is one the volume has not set aside yet. Other unreadable records stay.
TEST_F(HostUploadsTest, CancellingAnUnreadableRecordDeletesItAndItsData) {
  createDirectories(UploadQueue::directory());
  const auto unreadableRecord = [](const Uuid& id) {
    writeFileAtomically(UploadQueue::recordURL(id), "{\"id\":");
    writeFileAtomically(UploadQueue::dataURL(id), "only copy");
  };
  const Uuid setAside = Uuid::random();
  const Uuid kept = Uuid::random();
  const Uuid notYetSetAside = Uuid::random();
  for (const Uuid& id : {setAside, kept, notYetSetAside}) unreadableRecord(id);
  UploadQueue::setAside(setAside);
  UploadQueue::setAside(kept);
  const auto aside = [](const Uuid& id, const char* extension) {
    return UploadQueue::unreadableDirectory() / (id.uuidString() + extension);
  };
  ASSERT_TRUE(std::filesystem::exists(aside(setAside, ".data")));

  for (const Uuid& id : {setAside, notYetSetAside}) {
    const auto cancelled = HostUploads::cancel(id.uuidString());
    EXPECT_EQ(cancelled.id, id);
    EXPECT_FALSE(cancelled.record);
    EXPECT_EQ(HostUploads::describeCancelled(cancelled),
              "Deleted the unreadable upload record " + id.uuidString() + " and its data.");
  }
  for (const auto& gone : {aside(setAside, ".json"), aside(setAside, ".data"), UploadQueue::recordURL(notYetSetAside),
                           UploadQueue::dataURL(notYetSetAside)}) {
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  }
  EXPECT_EQ(UploadQueue::unreadable(), std::vector<std::filesystem::path>{aside(kept, ".json")});
  EXPECT_TRUE(std::filesystem::exists(aside(kept, ".data")));
  EXPECT_THROW(HostUploads::cancel(setAside.uuidString()), HostError);
}

TEST_F(HostUploadsTest, CancellingSomethingThatIsNoRecordFails) {
  for (const std::string& text : {std::string("not-an-id"), Uuid::random().uuidString(), std::string("../x")}) {
    EXPECT_THROW(HostUploads::cancel(text), HostError) << text;
  }
}

TEST_F(HostUploadsTest, RetryPostsTheRetryNotification) {
  const auto file = SharedEnvironment::notificationDirectory() / std::string(UploadQueue::retryNotification);
  EXPECT_FALSE(std::filesystem::exists(file));
  HostUploads::retryFailed();
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace qm
