#include "QuillmereFS/WriteBack/StagingFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/FileIO.h"
#include "QuillmereFS/WriteBack/UploadClaims.h"
#include "QuillmereFS/WriteBack/UploadRecordWriter.h"
#include "QuillmereKit/State/UploadQueue.h"
#include "tests/support/TempDir.h"

namespace qm::fs {
namespace {

class FailingCreate : public PosixIo {
 public:
  int createExclusive(const std::filesystem::path&) override {
    errno = ENOSPC;
    return -1;
  }
};

class StagingFileTest : public ::testing::Test {
 protected:
  testing::ScopedEnvironment env;
};

TEST_F(StagingFileTest, MakesAPrivateDataFileAndClaimsItsID) {
  auto staging = StagingFile::create(PosixIo::real());
  const auto path = UploadQueue::dataURL(staging->id());
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(path.filename().string(), staging->id().uuidString() + ".data");
  EXPECT_TRUE(UploadClaims::shared().isClaimed(staging->id()));
}

TEST_F(StagingFileTest, AnUnfinishedReleaseKeepsTheFilesForALaterSession) {
  auto staging = StagingFile::create(PosixIo::real());
  const Uuid id = staging->id();
  staging.reset();
  UploadRecordWriter::shared().drain();
  EXPECT_TRUE(pathExists(UploadQueue::dataURL(id)));
  EXPECT_FALSE(UploadClaims::shared().isClaimed(id));
}

// Finishing removes the record and the data file at once, not at the last release: a holder still
// writing or reading goes on through the descriptor, and the release only closes it.
TEST_F(StagingFileTest, FinishingRemovesRecordAndDataThenTheClaimWhileAHolderKeepsTheDescriptor) {
  auto staging = StagingFile::create(PosixIo::real());
  const Uuid id = staging->id();
  PendingUpload record;
  record.id = id;
  ASSERT_EQ(UploadRecordWriter::shared().wait(UploadRecordWriter::shared().queueSave(record)),
            UploadRecordWriter::Outcome::written);
  staging->finish();
  UploadRecordWriter::shared().drain();
  EXPECT_FALSE(pathExists(UploadQueue::dataURL(id)));
  EXPECT_FALSE(pathExists(UploadQueue::recordURL(id)));
  EXPECT_FALSE(UploadClaims::shared().isClaimed(id));
  EXPECT_EQ(staging->io().pwrite(staging->fd(), "late", 4, 0), 4);
  char back[4] = {};
  EXPECT_EQ(staging->io().pread(staging->fd(), back, 4, 0), 4);
  EXPECT_EQ(std::string(back, 4), "late");
  staging.reset();
  UploadRecordWriter::shared().drain();
  EXPECT_FALSE(pathExists(UploadQueue::dataURL(id)));
}

// A discarded staging still held by an open handle refuses saves of its record; once the last holder
// lets go (discarded or finished), no save can come, and the writer keeps nothing of the id.
TEST_F(StagingFileTest, TheWriterForgetsARemovedIDOnceTheLastHolderLetsGo) {
  auto& writer = UploadRecordWriter::shared();
  for (const bool discarded : {true, false}) {
    SCOPED_TRACE(discarded ? "discarded" : "finished");
    auto staging = StagingFile::create(PosixIo::real());
    const Uuid id = staging->id();
    PendingUpload record;
    record.id = id;
    if (discarded) {
      staging->discard();
      EXPECT_EQ(writer.wait(writer.queueSave(record)), UploadRecordWriter::Outcome::dropped);
      EXPECT_TRUE(writer.wasRemoved(id));
    } else {
      staging->finish();
    }
    staging.reset();
    writer.drain();
    EXPECT_FALSE(writer.wasRemoved(id));
    EXPECT_FALSE(pathExists(UploadQueue::recordURL(id)));
    EXPECT_FALSE(UploadClaims::shared().isClaimed(id));
  }
}

TEST_F(StagingFileTest, AFailedCreationLeavesNoClaimAndSaysWhy) {
  try {
    StagingFile::create(std::make_shared<FailingCreate>());
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOSPC);
  }
}

TEST_F(StagingFileTest, APlantedSymlinkIsNeverFollowed) {
  createDirectories(UploadQueue::directory());
  const auto target = env.root() / "elsewhere";
  const auto link = UploadQueue::directory() / "planted.data";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_LT(PosixIo::real()->createExclusive(link), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(pathExists(target));
}

TEST(UploadClaimsTest, AnIDIsClaimedOnceUntilReleased) {
  auto& claims = UploadClaims::shared();
  const Uuid id = Uuid::random();
  EXPECT_TRUE(claims.claim(id));
  EXPECT_FALSE(claims.claim(id));
  claims.release(id);
  EXPECT_TRUE(claims.claim(id));
  claims.release(id);
}

TEST(UploadClaimsTest, ANewStagingWaitsForARunningResumeOfItsItemAndIsRefusedBetweenAttempts) {
  auto& claims = UploadClaims::shared();
  const std::string key = Uuid::random().uuidString() + "|id1";
  claims.awaitItem(key);  // nothing pending
  claims.beginItem(key);
  claims.setItemAttempting(key, true);
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    claims.awaitItem(key);
    passed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(passed);
  claims.endItem(key);
  waiter.join();
  EXPECT_TRUE(passed);

  claims.beginItem(key);  // waiting between attempts
  try {
    claims.awaitItem(key);
    FAIL() << "expected EBUSY";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EBUSY);
  }
  claims.endItem(key);
}

}  // namespace
}  // namespace qm::fs
