/*
 * Runs the write-back against a fake service and a clock moved by hand, from the first write into
 * a file to what the service holds afterwards. Most tests write and close a node, advance the
 * clock by the quiet period so that a check starts the upload, and compare the service, the record
 * on disk and the FileUpload in memory. Hooks on service calls place an event in the middle of an
 * attempt; a test that holds an attempt moves only the scheduler, then releases it and waits for
 * idle. The last part sends real HTTP through the Dropbox provider to a local fake.
 */
#include "QuillmereFS/WriteBack/WriteBack.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Platform/Http/CurlTransport.h"
#include "Platform/Task.h"
#include "QuillmereDemoCloud/Fakes/FakeDropbox.h"
#include "QuillmereFS/Tree/ListingTask.h"
#include "QuillmereFS/WriteBack/UploadClaims.h"
#include "QuillmereKit/Library/ProviderFactory.h"
#include "tests/QuillmereFS/WriteBack/WriteBackFixture.h"

namespace qm::fs::wbtest {
namespace {

using State = PendingUpload::State;

// Blocks a fake-service call until released.
class Latch {
 public:
  // The hook keeps a pointer to the latch, so the latch must outlive it. It may run once, because
  // a promise cannot be satisfied twice; tests therefore replace the hook as soon as `waitReached`
  // returns, before another call can enter it.
  std::function<void()> hook() {
    return [this] {
      reached_.set_value();
      released_.get_future().wait();
    };
  }
  void waitReached() { reached_.get_future().wait(); }
  void release() { released_.set_value(); }

 private:
  std::promise<void> reached_;
  std::promise<void> released_;
};

class WriteBackTest : public WriteBackFixture {};

TEST_F(WriteBackTest, AFileCreatedAndNotOpenedIsUploadedEmptyAfterTheQuietPeriod) {
  const auto node = create("a.txt");
  // Stops just short of the quiet period and then covers the rest, which pins the upload to the
  // period's end. No write and no close is needed: creating the file already scheduled its check.
  advance(WriteBack::kQuietPeriod - kMargin);
  EXPECT_TRUE(remoteNames().empty());
  advance(kMargin);
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(remoteContents("a.txt"), "");
  EXPECT_TRUE(uploadsFolder().empty());
  // After the upload the node is an item like one that was listed, with nothing staged, so the
  // next read goes to the service.
  EXPECT_TRUE(locked([&] {
    const FileUpload& upload = FileUpload::of(*node);
    return node->kind.isItem() && !upload.dirty() && !upload.staging();
  }));
}

// A service that refuses to give a new file an id gets the file by its name, as a record without an id
// goes; one out of reach for now is asked again at the next attempt.
TEST_F(WriteBackTest, ANewIdRefusedByTheServiceLeavesTheFileToGoByItsName) {
  struct Case {
    const char* name;
    CloudError error;
    bool uploadedAtOnce;
  };
  // The first two errors are answers, and asking again would bring the same one, so the attempt
  // goes on without an id. Being offline is no answer: that attempt fails and the id is asked for
  // again after the retry delay.
  for (const Case& c : {Case{"refused.txt", CloudError::http(400, "Bad request"), true},
                        Case{"gone.txt", CloudError::notFound(), true},
                        Case{"offline.txt", CloudError::offline(), false}}) {
    SCOPED_TRACE(c.name);
    const Lines lines;
    // Atomic because the hook reads it on the attempt's thread while the test changes it.
    std::atomic<bool> refusing{true};
    remote->setHook("newFileID", [&] {
      if (refusing) throw c.error;
    });
    const auto node = create(c.name, nullptr, /*open=*/true);
    write(node, "bytes");
    close(node);
    advance(WriteBack::kQuietPeriod);
    if (c.uploadedAtOnce) {
      EXPECT_EQ(remoteContents(c.name), "bytes");
      EXPECT_EQ(lines.countStartingWith(std::string("the service refused a new id for ") + c.name), 1);
      EXPECT_FALSE(locked([&] { return FileUpload::of(*node).isStaged(); }));
    } else {
      EXPECT_EQ(remoteContents(c.name), "<missing>");
      EXPECT_EQ(recordOf(node)->state.kind(), PendingUpload::State::Kind::failed);
      refusing = false;
      advance(WriteBack::kRetryDelay);
      EXPECT_EQ(remoteContents(c.name), "bytes");
    }
    // The hook refers to this round's locals, so it must be gone before the loop body ends.
    remote->setHook("newFileID", {});
  }
}

TEST_F(WriteBackTest, TheUploadStartsAtTheFirstCheckThatFindsTheFileClosed) {
  // Closed before the write's own check: that check uploads, one quiet period after the write.
  constexpr double kOpenFor = 1.0;
  // The case needs the close to come before the check that the write scheduled; with a shorter
  // quiet period the test would silently cover the second case instead.
  static_assert(kOpenFor < WriteBack::kQuietPeriod - kMargin);
  const auto early = create("early.txt", nullptr, /*open=*/true);
  write(early, "hello");
  advance(kOpenFor);
  close(early);
  EXPECT_EQ(recordOf(early)->state, State::waiting());
  // Counted from the write: 1.0 while open, then the quiet period less 1.0 and the margin, then
  // the margin. That adds up to one quiet period, so the close did not restart the wait.
  advance(WriteBack::kQuietPeriod - kOpenFor - kMargin);
  EXPECT_TRUE(remoteNames().empty());
  advance(kMargin);
  EXPECT_EQ(remoteContents("early.txt"), "hello");
  EXPECT_TRUE(uploadsFolder().empty());

  // Closed after it: one quiet period after the close.
  const auto late = create("late.txt", nullptr, /*open=*/true);
  write(late, "bye");
  // The write's own check falls in this stretch, finds the file open and sends nothing. The close
  // has to schedule another one, or the file would wait for ever.
  advance(WriteBack::kQuietPeriod + kMargin);
  close(late);
  advance(WriteBack::kQuietPeriod - kMargin);
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"early.txt"});
  advance(kMargin);
  EXPECT_EQ(remoteContents("late.txt"), "bye");
}

TEST_F(WriteBackTest, AFileHeldOpenIsNeverUploadedAndAReopenWithinThePeriodStopsTheUpload) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  write(node, "x");
  advance(60);
  EXPECT_TRUE(remoteNames().empty());
  close(node);
  advance(1.0);
  // The check scheduled by the close is still to come. It finds the file open and gives up, while
  // the record keeps saying `waiting`, since the content was complete at the close.
  open(node);
  advance(60);
  EXPECT_TRUE(remoteNames().empty());
  EXPECT_EQ(recordOf(node)->state, State::waiting());
  close(node);
  advance(WriteBack::kQuietPeriod);
  EXPECT_EQ(remoteContents("a.txt"), "x");
}

TEST_F(WriteBackTest, TheFirstWriteIntoAnItemPreloadsItAndGrowsTheLocalSize) {
  const auto node = remoteFile("f.txt", "0123456789");
  open(node);
  write(node, "abc", 8);
  // The copy's replies state the file's size, so nothing is asked past its end.
  EXPECT_EQ(remote->count("copyRange"), 1);
  // The write starts at offset 8 and is 3 bytes long, so it ends at 11, one past the old size of
  // 10. Bytes 0 to 7 come from the copy, and a read that starts at 11 is at the end and returns
  // nothing.
  EXPECT_EQ(locked([&] { return node->stagedSize.value_or(0); }), 11u);
  EXPECT_EQ(writeBack->readStaged(node, 0, 100), "01234567abc");
  EXPECT_EQ(writeBack->readStaged(node, 11, 5), "");
  EXPECT_EQ(recordOf(node)->state, State::writing());
  const CloudItem item = locked([&] { return *node->kind.item(); });
  // The record names the item it will replace, so an upload resumed from disk changes that file
  // and does not create a second one.
  EXPECT_EQ(recordOf(node)->target, PendingUpload::Target::replace(item));
}

TEST_F(WriteBackTest, APreloadCopiesToTheRealEndOfAFileThatGrewSinceItWasListed) {
  const auto node = remoteFile("f.txt", "0123456789");
  // Changes the service behind the tree's back: the node still states 10 bytes. The copied kind is
  // a temporary that lives until the end of the statement, which is long enough for the pointer
  // that `item()` returns.
  remote->overwrite(*locked([&] { return node->kind; }).item(), "ABCDEFGHIJKLMNOPQRST");
  open(node);
  write(node, "x", 0);
  EXPECT_EQ(locked([&] { return node->stagedSize.value_or(0); }), 20u);
  EXPECT_EQ(writeBack->readStaged(node, 0, 100), "xBCDEFGHIJKLMNOPQRST");
}

TEST_F(WriteBackTest, APreloadOfAFileThatShrankSinceItWasListedStagesOnlyWhatItHoldsNow) {
  const auto node = remoteFile("f.txt", "0123456789");
  remote->overwrite(*locked([&] { return node->kind; }).item(), "ABCD");
  open(node);
  write(node, "x", 1);
  // The listed size is 10, but the staging must not be padded to it. The copy holds 4 bytes, and
  // "x" at offset 1 gives "AxCD".
  EXPECT_EQ(locked([&] { return node->stagedSize.value_or(0); }), 4u);
  EXPECT_EQ(writeBack->readStaged(node, 0, 100), "AxCD");
}

TEST_F(WriteBackTest, AResizeOfAnItemPreloadsThenCuts) {
  const auto node = remoteFile("f.txt", std::string(100, 'a'));
  open(node);
  writeBack->truncate(node, 50);
  // A cut to 50 of 100 bytes still needs the remote content, since the first 50 stay. Only a cut
  // to zero can do without it, as the next test shows.
  EXPECT_EQ(locked([&] { return node->stagedSize.value_or(0); }), 50u);
  EXPECT_EQ(writeBack->readStaged(node, 0, 200)->size(), 50u);
}

TEST_F(WriteBackTest, AResizeToZeroMakesAnEmptyStagingWithoutARequest) {
  const auto node = remoteFile("f.txt", "0123456789");
  open(node);
  writeBack->truncate(node, 0);
  // Nothing of the old content survives a cut to zero, so it is not fetched. The record is still
  // needed: it says that the item is to become empty.
  EXPECT_EQ(remote->count("copyRange"), 0);
  const auto record = recordOf(node);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size, 0);
  EXPECT_EQ(record->state, State::writing());
}

TEST_F(WriteBackTest, AFailedPreloadLeavesNothingBehindAndTheNodeClean) {
  const auto node = remoteFile("f.txt", "0123456789");
  open(node);
  remote->failNext("copyRange", 1);
  EXPECT_THROW(writeBack->write("x", node, 0), CloudError);
  // Removals are queued, so the folder is looked at only after they have been carried out. The
  // same holds wherever a test drains the record writer before listing the uploads folder.
  UploadRecordWriter::shared().drain();
  EXPECT_TRUE(uploadsFolder().empty());
  EXPECT_TRUE(locked([&] { return !FileUpload::of(*node).staging() && !FileUpload::of(*node).dirty(); }));
}

TEST_F(WriteBackTest, TwoFirstWritesAtOnceMakeOneStagingAndTheLoserIsDeleted) {
  const auto node = remoteFile("f.txt", "0123456789");
  open(node);
  Latch first;
  // The first writer is held in the middle of its copy, with no staging installed yet. The second
  // finds none either, copies for itself and installs its own.
  remote->setHook("copyRange", first.hook());
  auto a = std::async(std::launch::async, [&] { return writeBack->write("A", node, 0); });
  first.waitReached();
  remote->setHook("copyRange", {});
  write(node, "B", 1);  // preloads on its own and installs first
  first.release();
  // The held writer finds the other staging in place, gives up its copy and writes into the
  // installed one. "A" at 0 and "B" at 1 both survive in front of the remote "2". Had it installed
  // its own copy, "B" would be lost.
  EXPECT_EQ(a.get(), 1);
  UploadRecordWriter::shared().drain();
  EXPECT_EQ(uploadsFolder().size(), 2u);  // one record, one data file
  EXPECT_EQ(writeBack->readStaged(node, 0, 3), "AB2");
}

TEST_F(WriteBackTest, AFailedWriteLeavesTheNodeDirtyWithNoCheckScheduled) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  settle();
  // Counted after the creation's own work has settled, so that a difference at the end can come
  // only from the failed write.
  const auto pending = scheduler->pendingCount();
  io->pwriteError = ENOSPC;
  try {
    writeBack->write("x", node, 0);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOSPC);
  }
  io->pwriteError = 0;
  // The write was announced before its bytes failed, so the file stays dirty. No check is added,
  // because the caller was told of the error and the content did not change as asked.
  EXPECT_TRUE(locked([&] { return FileUpload::of(*node).dirty(); }));
  EXPECT_EQ(scheduler->pendingCount(), pending);
}

TEST_F(WriteBackTest, SyncTurnsClosedWritingRecordsWaitingAndLeavesOpenOnes) {
  const auto open1 = create("open.txt", nullptr, /*open=*/true);
  const auto item = remoteFile("closed.txt", "abc");
  writeBack->truncate(item, 1);  // staged while closed: still writing
  EXPECT_EQ(recordOf(item)->state, State::writing());
  // The truncated item is closed, so its content is complete as it stands. The other file is open
  // and may be in the middle of a series of writes, so `sync` must not call it complete.
  writeBack->sync();
  EXPECT_EQ(recordOf(item)->state, State::waiting());
  EXPECT_EQ(recordOf(open1)->state, State::writing());
}

TEST_F(WriteBackTest, WritesDuringAnUploadGiveASecondUploadAndTheRecordStaysUntilThen) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  write(node, "one");
  close(node);
  Latch latch;
  remote->setHook("upload", latch.hook());
  // The attempt is blocked in the latch, so only the scheduler moves; the test waits for idle
  // after the release.
  scheduler->advance(WriteBack::kQuietPeriod);
  latch.waitReached();
  remote->setHook("upload", {});
  open(node);
  write(node, "two");
  close(node);
  latch.release();
  writeBack->waitIdle();
  UploadRecordWriter::shared().drain();
  EXPECT_EQ(remote->count("upload"), 1);
  // The record survives the first upload because newer bytes are staged, but its target has
  // changed: the file now exists, so the second attempt must replace its contents. Left as a new
  // file, "two" would arrive as a second file beside "one".
  const auto record = recordOf(node);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, State::waiting());
  EXPECT_EQ(record->target.kind(), PendingUpload::Target::Kind::replace);
  advance(WriteBack::kQuietPeriod);
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(remoteContents("a.txt"), "two");
  EXPECT_EQ(remote->count("replaceContents"), 1);
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(WriteBackTest, AFailureStoresItsTextAndRetriesAfterThirtySeconds) {
  Lines lines;
  const auto node = create("a.txt");
  remote->failNext("upload", 1);
  advance(WriteBack::kQuietPeriod);
  const auto record = recordOf(node);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, State::failed("upload failed"));
  EXPECT_EQ(lines.countStartingWith("upload of a.txt failed: "), 1);
  // 29.9 and 0.1 seconds add up to the 30 of the retry delay, so the second attempt starts then
  // and not before.
  advance(29.9);
  EXPECT_EQ(remote->count("upload"), 1);
  advance(0.1);
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(WriteBackTest, AWriteAfterAFailureTakesOverFromTheRetry) {
  const auto node = create("a.txt");
  remote->failNext("upload", 1);
  advance(WriteBack::kQuietPeriod);
  advance(20);
  open(node);
  write(node, "new");
  // The retry was scheduled with the write count of the failure. The write at 20 seconds raised
  // it, so the check at 30 leaves the file to the one that follows the close.
  advance(10);  // the 30 s check finds the count changed (and the file open)
  EXPECT_EQ(remote->count("upload"), 1);
  close(node);
  advance(WriteBack::kQuietPeriod);
  EXPECT_EQ(remoteContents("a.txt"), "new");
}

TEST_F(WriteBackTest, TheRetryNotificationRetriesAtOnceOnlyClosedFiles) {
  const auto closed = create("closed.txt");
  const auto opened = create("open.txt", nullptr, /*open=*/true);
  writeBack->flush(opened);  // another descriptor of it was closed
  // One failure for each file. The check at the quiet period uses the first on closed.txt, the
  // only closed one; the direct `upload` below uses the second on open.txt. Both are then
  // `failed`, and they differ only in being open.
  remote->failNext("upload", 2);
  advance(WriteBack::kQuietPeriod);
  writeBack->upload(opened);  // as unmount does; fails
  EXPECT_EQ(recordOf(opened)->state.kind(), State::Kind::failed);
  writeBack->retryFailed();
  settle();
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"closed.txt"});
  EXPECT_TRUE(locked([&] { return FileUpload::of(*opened).dirty(); }));
}

TEST_F(WriteBackTest, ARecordDeletedBeforeTheAttemptCancelsTheUpload) {
  Lines lines;
  const auto node = create("a.txt");
  const auto record = recordOf(node);
  // Deleting the record is how a cancel reaches the write-back from outside. The attempt looks for
  // it before it sends anything, and a cancel also drops the local changes.
  std::filesystem::remove(UploadQueue::recordURL(record->id));
  advance(WriteBack::kQuietPeriod);
  EXPECT_TRUE(lines.contains("upload of a.txt was cancelled"));
  EXPECT_TRUE(remoteNames().empty());
  EXPECT_TRUE(uploadsFolder().empty());
  EXPECT_TRUE(locked([&] {
    const FileUpload& upload = FileUpload::of(*node);
    return upload.phase() == FileUpload::Phase::clean && !upload.dirty();
  }));
}

// The host cancels while the attempt runs, before its request that would create the file: the save
// that keeps the new file's id first does not write the record again, and nothing is uploaded, then or
// at a retry.
TEST_F(WriteBackTest, ARecordDeletedDuringAnAttemptIsNotWrittenAgainBeforeTheCreatingRequest) {
  Lines lines;
  const auto node = create("a.txt");
  const auto id = recordOf(node)->id;
  // Asking for the id comes after the attempt found its record and before the creating request,
  // which is the gap to test. A save that simply wrote the record would undo the cancel here.
  remote->setHook("newFileID", [&] { std::filesystem::remove(UploadQueue::recordURL(id)); });
  advance(WriteBack::kQuietPeriod);
  remote->setHook("newFileID", {});
  EXPECT_FALSE(pathExists(UploadQueue::recordURL(id)));
  EXPECT_TRUE(lines.contains("upload of a.txt was cancelled"));
  // Longer than the retry delay, so an attempt that was wrongly kept for later would show.
  advance(60);
  EXPECT_TRUE(remoteNames().empty());
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(WriteBackTest, ARecordThatWasNeverWrittenIsNoCancel) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  write(node, "data");
  close(node);
  // What failed saves leave (a full disk): no record, and a staging file that never had one.
  std::filesystem::remove(UploadQueue::recordURL(recordOf(node)->id));
  // This mark tells the two cases apart: a record that was written and is missing means a cancel,
  // one that never reached the disk does not. Without the mark a full disk would make the
  // write-back throw away a file that could still be uploaded.
  locked([&] { return FileUpload::of(*node).staging()->recordWritten = false; });
  advance(WriteBack::kQuietPeriod);
  EXPECT_EQ(remoteContents("a.txt"), "data");
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(WriteBackTest, ARecordDeletedDuringAFailingAttemptIsNotBroughtBack) {
  Lines lines;
  const auto node = create("a.txt");
  const auto id = recordOf(node)->id;
  // The record disappears first and then the request fails. Saving the failure would normally
  // write the record; here it must find that the record is gone and end as a cancel, or the retry
  // would upload a cancelled file.
  remote->setHook("upload", [&] {
    std::filesystem::remove(UploadQueue::recordURL(id));
    throw CloudError::http(500, "down");
  });
  advance(WriteBack::kQuietPeriod);
  EXPECT_FALSE(pathExists(UploadQueue::recordURL(id)));
  EXPECT_TRUE(lines.contains("upload of a.txt was cancelled"));
  EXPECT_TRUE(locked([&] { return !FileUpload::of(*node).staging(); }));
  remote->setHook("upload", {});
  advance(60);
  EXPECT_TRUE(remoteNames().empty());
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(WriteBackTest, ANewFileRenamedDuringItsUploadIsRenamedRemotely) {
  const auto node = create("a.txt");
  // The move changes the tree while the request is already under way with the old name. The file
  // lands as a.txt, and the write-back then compares it with the node and renames it on the
  // service.
  remote->setHook("upload", [&] {
    tree->move(node, accountFolder(), accountFolder(), "b.txt", std::nullopt);
  });
  advance(WriteBack::kQuietPeriod);
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(locked([&] { return node->kind.item()->name; }), "b.txt");
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(WriteBackTest, ANewFileMovedDuringItsUploadIsMovedRemotelyAndBackWhenThatFails) {
  const auto folder = remoteFolder("Docs");
  const auto moved = create("a.txt");
  remote->setHook("upload", [&] { tree->move(moved, accountFolder(), folder, "a.txt", std::nullopt); });
  advance(WriteBack::kQuietPeriod);
  EXPECT_EQ(remote->children(*locked([&] { return folder->kind; }).item()).size(), 1u);

  const auto stays = create("b.txt");
  remote->setHook("upload", [&] { tree->move(stays, accountFolder(), folder, "b.txt", std::nullopt); });
  // The second file lands in the account folder, but its move into Docs fails. The node then goes
  // back to where the file is, so the tree shows the place that the service has.
  remote->failNext("move", 1);
  Lines lines;
  advance(WriteBack::kQuietPeriod);
  EXPECT_EQ(lines.countStartingWith("b.txt was uploaded as b.txt and couldn't be renamed or moved: "), 1);
  EXPECT_EQ(locked([&] { return stays->parent.lock(); }), accountFolder());
}

TEST_F(WriteBackTest, ANewFileRemovedDuringItsUploadIsDeletedRemotely) {
  const auto node = create("a.txt");
  // The hook returns normally, so the service finishes creating the file although its node is
  // gone. The single delete is the one that cleans up after it.
  remote->setHook("upload", [&] { unlink(node); });
  advance(WriteBack::kQuietPeriod);
  EXPECT_TRUE(remoteNames().empty());
  EXPECT_EQ(remote->count("deleteItem"), 1);
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(WriteBackTest, AnAccountThatLeftTheListStoresTheFolderText) {
  const auto node = create("a.txt");
  removeAccount();
  advance(WriteBack::kQuietPeriod);
  EXPECT_EQ(recordOf(node)->state, State::failed("The folder it was going to no longer exists."));
  // The retry runs into the same missing account and stores the same text; the record is kept, so
  // the user's bytes are not lost.
  advance(30);
  EXPECT_EQ(recordOf(node)->state, State::failed("The folder it was going to no longer exists."));
}

TEST_F(WriteBackTest, AnEditOfAFileWithACleanedNameNeverRenamesIt) {
  const auto node = remoteFile("Notes 10:30.txt", "old");
  // The node shows a hyphen where the service's name has a colon. The two differ from the start,
  // so comparing them after the upload would look like a rename by the user; only a change of the
  // node's name may count as one.
  EXPECT_EQ(locked([&] { return node->name; }), "Notes 10-30.txt");
  open(node);
  write(node, "new!", 0);
  close(node);
  advance(WriteBack::kQuietPeriod);
  EXPECT_EQ(remote->count("rename"), 0);
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"Notes 10:30.txt"});
  EXPECT_EQ(remoteContents("Notes 10:30.txt"), "new!");
}

TEST_F(WriteBackTest, AnUploadedNewFileIsAppliedEvenWhenTheAccountLeavesDuringTheUpload) {
  const auto node = create("a.txt");
  // The account leaves after the service has stored the file and before the write-back handles the
  // result. Were the result dropped, the record would stay and the file could be sent twice.
  remote->setHook("upload:done", [&] { removeAccount(); });
  advance(WriteBack::kQuietPeriod);
  remote->setHook("upload:done", {});
  EXPECT_TRUE(locked([&] { return node->kind.isItem(); }));
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(WriteBackTest, ACheckDueAtOnceAfterAFailureIsNotLost) {
  const auto node = create("a.txt");
  remote->failNext("upload", 1);
  advance(WriteBack::kQuietPeriod);
  // The failure has just scheduled its own check for later. The request to retry must still lead
  // to an attempt now.
  writeBack->retryFailed();
  settle();
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"a.txt"});
}

TEST_F(WriteBackTest, NoAttemptBeginsWhileAWriteIsBetweenItsCountAndItsBytes) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  Latch latch;
  // Stops the writer after it has been counted and before its bytes reach the staging file. An
  // attempt begun here would read the old bytes under the new count and take them for complete.
  io->beforePwrite = latch.hook();
  auto writing = std::async(std::launch::async, [&] { return writeBack->write("late bytes", node, 0); });
  latch.waitReached();
  io->beforePwrite = {};
  writeBack->upload(node);  // as unmount does, with no quiet period
  EXPECT_EQ(remote->count("upload"), 0);
  latch.release();
  // "late bytes" is 10 bytes long: the writer was only held, not disturbed, by the refused
  // attempt.
  EXPECT_EQ(writing.get(), 10);
  close(node);
  advance(WriteBack::kQuietPeriod);
  EXPECT_EQ(remoteContents("a.txt"), "late bytes");
}

TEST_F(WriteBackTest, AFileWrittenAfterItWasUnlinkedIsNeverRecordedNorUploaded) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  // The unlink comes before any write, so the discarded staging must go on taking bytes for the
  // open handle while no save brings its record back.
  unlink(node);
  write(node, "temporary");
  EXPECT_EQ(writeBack->readStaged(node, 0, 100), "temporary");
  close(node);
  advance(60);
  EXPECT_TRUE(remoteNames().empty());
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(WriteBackTest, ANodeRemovedDuringItsPreloadGetsNoStaging) {
  const auto node = remoteFile("f.txt", "0123456789");
  open(node);
  // The node goes while its content is being copied. The write must notice that before it installs
  // the copy; it reports ENOENT and deletes what it copied.
  remote->setHook("copyRange", [&] { unlink(node); });
  try {
    writeBack->write("x", node, 0);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  UploadRecordWriter::shared().drain();
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(WriteBackTest, ANewFileWhoseFolderIsGoneKeepsItsTarget) {
  const auto folder = remoteFolder("Docs");
  const auto node = create("a.txt", folder, /*open=*/true);
  const auto folderItem = *locked([&] { return folder->kind; }).item();
  EXPECT_EQ(recordOf(node)->target, PendingUpload::Target::newFile(folderItem));
  const auto top = accountFolder();
  {
    TreeLock::Guard guard(tree->lock());
    tree->remove(folder, top, guard);
  }
  writeBack->saveRecord(node);
  // The save can no longer work out the folder from the tree, so it keeps the one already in the
  // record. Without it a later session could not tell where the file was to go.
  EXPECT_EQ(recordOf(node)->target, PendingUpload::Target::newFile(folderItem));
}

}  // namespace
}  // namespace qm::fs::wbtest

namespace qm::fs::wbtest {
namespace {

TEST_F(WriteBackTest, AtMostEightAttemptsRunAtOnceAndTheOthersWaitTheirTurn) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  bool open = false;
  // Each attempt counts itself in and then waits. The wait gives up the mutex, so other attempts
  // can enter and be counted; `most` keeps the highest number seen at one time.
  remote->setHook("upload", [&] {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --running;
  });
  for (int i = 0; i < 20; ++i) create("f" + std::to_string(i));
  scheduler->advance(WriteBack::kQuietPeriod);
  {
    std::unique_lock lock(mutex);
    // The time limit lets a run with fewer than eight attempts fail instead of hanging. The short
    // sleep after it gives a ninth attempt the chance to show itself.
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return running == 8; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(running, 8);
    // Stays true, so the 12 attempts that start later pass through without waiting. `most` must
    // still be 8 once all 20 files have arrived.
    open = true;
    changed.notify_all();
  }
  writeBack->waitIdle();
  EXPECT_EQ(most, 8);
  EXPECT_EQ(remoteNames().size(), 20u);
}

}  // namespace
}  // namespace qm::fs::wbtest

namespace qm::fs::wbtest {
namespace {

TEST_F(WriteBackTest, AnItemRenamedOnTheServiceDuringItsUploadKeepsItsNewPlace) {
  const auto node = remoteFile("f.txt", "old");
  open(node);
  write(node, "new", 0);
  close(node);
  // Runs when the new content has landed but its result has not been applied. That result still
  // carries the old name.
  remote->setHook("replaceContents:done", [&] {
    // The volume's rename of an item goes to the service first, then into the node.
    const CloudItem renamed = remote->rename(*locked([&] { return node->kind; }).item(), "g.txt");
    TreeLock::Guard guard(tree->lock());
    node->kind = Node::Kind::item(renamed);
    node->name = "g.txt";
  });
  advance(WriteBack::kQuietPeriod);
  const CloudItem item = locked([&] { return *node->kind.item(); });
  // The applied item combines both: the name comes from the rename, the size of 3 from the upload.
  // Taking over the upload's answer as a whole would bring back f.txt in the tree.
  EXPECT_EQ(item.name, "g.txt");
  EXPECT_EQ(item.size, 3);
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"g.txt"});
}

// A listing whose answer left the service before the upload landed merges after it: the old item
// must not come back, or reads would be served as the old content (from chunks cached under its key).
TEST_F(WriteBackTest, AListingAnsweredBeforeTheUploadLandedNeverBringsBackTheOldContent) {
  const auto node = remoteFile("f.txt", "old");
  const NodePtr folder = accountFolder();
  open(node);
  write(node, "the new content", 0);
  close(node);
  // The root's listing prefetches the account folder in the background; a join would share that
  // listing, which may be past its answer already, so it must be over before the held one starts.
  {
    ListingTask prefetch;
    {
      TreeLock::Guard guard(tree->lock());
      if (tree->hasPendingListing(folder, guard)) prefetch = tree->joinListingLocked(folder, false, guard);
    }
    // Waited for without the lock, because a listing needs it to merge its answer into the tree.
    if (prefetch.valid()) prefetch.wait();
  }
  Latch answered;
  // The listing is held with its answer already fixed: it describes the old content. The upload
  // then runs to its end, and only afterwards is the listing allowed to merge.
  remote->setHook("list:done", answered.hook());
  ListingTask listing;
  {
    TreeLock::Guard guard(tree->lock());
    listing = tree->joinListingLocked(folder, false, guard);
  }
  answered.waitReached();
  advance(WriteBack::kQuietPeriod);
  ASSERT_TRUE(locked([&] { return node->kind.isItem() && !FileUpload::of(*node).staging(); })) << "not uploaded";
  answered.release();
  listing.wait();
  remote->setHook("list:done", nullptr);
  const std::vector<CloudItem> files = remote->files();
  ASSERT_EQ(files.size(), 1U);
  // The content key identifies the version of the bytes. Comparing it with the service's own item
  // shows that the node kept the uploaded version.
  EXPECT_EQ(locked([&] { return node->kind.item()->contentKey(); }), files[0].contentKey());
}

}  // namespace
}  // namespace qm::fs::wbtest

namespace qm::fs::wbtest {
namespace {

// A program's temporary file: written, unlinked, then still used through its open handle.
TEST_F(WriteBackTest, AFileUnlinkedWhileOpenKeepsItsBytesForItsHandlesAndSendsNothing) {
  struct Case {
    const char* name;
    bool remoteFirst;  // an uploaded file with local changes rather than a new one
    std::string before;
    std::string after;
  };
  // Both cases append " world" at the end of `before`: at offset 5 of "hello", giving 11 bytes,
  // and at offset 10 of "HELLO data", giving 16. In the second the tail " data" comes from the
  // copy of the remote file.
  const Case cases[] = {
      {"new file", false, "hello", "hello world"},
      {"remote file with local changes", true, "HELLO data", "HELLO data world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = c.remoteFirst ? remoteFile("r.txt", "hello data") : create("n.txt", nullptr, /*open=*/true);
    open(node);
    write(node, c.remoteFirst ? "HELLO" : "hello");
    unlink(node);
    // The removals are queued at the unlink, while the handle is still open. Afterwards the bytes
    // can be reached through that handle alone.
    UploadRecordWriter::shared().drain();
    // Nothing is left that this or a later session could upload.
    EXPECT_TRUE(uploadsFolder().empty());
    EXPECT_EQ(writeBack->readStaged(node, 0, 100), c.before);
    write(node, " world", static_cast<std::int64_t>(c.before.size()));
    EXPECT_EQ(writeBack->readStaged(node, 0, 100), c.after);
    {
      TreeLock::Guard guard(tree->lock());
      EXPECT_EQ(node->fileSize(guard), c.after.size());
    }
    // Resizing has to work on a discarded staging as well, without giving it a record.
    writeBack->truncate(node, 2);
    EXPECT_EQ(writeBack->readStaged(node, 0, 100), c.after.substr(0, 2));
    close(node);
    advance(60);
    // The last close lets the staging go. Until then it had to stay, although nothing would be
    // sent from it.
    EXPECT_FALSE(locked([&] { return FileUpload::of(*node).staging() != nullptr; }));
    EXPECT_TRUE(uploadsFolder().empty());
  }
  EXPECT_EQ(remote->count("upload"), 0);
  EXPECT_EQ(remote->count("replaceContents"), 0);
  EXPECT_EQ(remoteContents("r.txt"), "hello data");
}

TEST_F(WriteBackTest, AnUnlinkDuringTheUploadCancelsItAndTheHandleKeepsTheBytes) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  write(node, "payload");
  close(node);
  bool cancelled = false;
  remote->setHook("upload", [&] {
    // Opened again and unlinked while the attempt runs.
    open(node);
    unlink(node);
    // Read inside the hook because it asks about the task of the current thread, which is the
    // attempt's. The check after it throws, so the file never reaches the service and there is
    // nothing to delete there, unlike in the test where the hook returns normally.
    cancelled = Task::isCancelled();
    Task::checkCancellation();
  });
  advance(WriteBack::kQuietPeriod);
  remote->setHook("upload", {});
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(remoteNames().empty());
  EXPECT_EQ(remote->count("deleteItem"), 0);
  EXPECT_EQ(writeBack->readStaged(node, 0, 100), "payload");
  EXPECT_TRUE(uploadsFolder().empty());
  close(node);
  advance(60);
  EXPECT_TRUE(remoteNames().empty());
  EXPECT_TRUE(uploadsFolder().empty());
}

}  // namespace
}  // namespace qm::fs::wbtest

namespace qm::fs::wbtest {
namespace {

using qm::testing::FakeDropbox;
using qm::testing::ScopedEnvironment;

// Real HTTP that runs a hook once, just before the first upload request leaves.
class UploadHookTransport : public HttpTransport {
 public:
  std::function<void()> beforeUpload;
  HttpResponse send(const HttpRequest& request, const TransferOptions& options) override {
    // The hook is taken out before it runs, so a second upload request of the same attempt passes
    // without it. An empty `beforeUpload` afterwards also proves to the tests that an upload
    // request was made.
    if (request.url.ends_with("/files/upload") && beforeUpload) std::exchange(beforeUpload, {})();
    return CurlTransport::shared()->send(request, options);
  }
};

// Background work (the subfolder prefetch) is left out: a listing that lands after a test changed the
// service would teach the tree the new paths before the write-back finds them stale.
class DroppingExecutor : public Executor {
 public:
  void submit(std::function<void()>) override {}
};

// What happens on the service between the start of an edit's upload and its arrival.
struct DropboxCase {
  const char* label;
  std::function<void(FakeDropbox&)> meanwhile;
  std::string endsAt;
  std::size_t refetches = 0;  // requests for the file's current metadata, the one before the upload included
};

// The write-back over the Dropbox provider and the fake Dropbox service, which writes content by path.
class DropboxWriteBackFixture : public ::testing::Test {
 protected:
  // Puts the real provider between the write-back and the fake: accounts and tokens are supplied
  // directly, and requests go through the hooking transport. Retry notifications and resuming at
  // the start are switched off, so nothing but the test's own steps can cause an upload.
  void SetUp() override {
    std::ofstream(env.root() / "accounts.json") << "accounts\n";
    VolumeTree::Options options;
    options.clock = clock;
    options.executors.background = std::make_shared<DroppingExecutor>();
    options.accountsFile = env.root() / "accounts.json";
    options.loadAccounts = [this] { return std::vector<CloudAccount>{account}; };
    options.loadTokens = [this](const Uuid&) -> std::optional<OAuthTokens> {
      return OAuthTokens{.accessToken = fake.accessToken()};
    };
    options.makeProvider = [this](const CloudAccount& a,
                                  std::shared_ptr<TokenManager> tokens) -> std::shared_ptr<CloudProvider> {
      return ProviderFactory::make(a, std::move(tokens), transport);
    };
    tree = VolumeTree::create(std::move(options));
    WriteBack::Options wb;
    wb.scheduler = scheduler;
    wb.observeRetryNotification = false;
    wb.resumeAtStart = false;
    writeBack = WriteBack::create(tree, wb);
  }
  void TearDown() override { stopWriteBack(writeBack, *scheduler, tree); }

  // Walks down from the account, listing one folder per name. The root is listed first so that the
  // account's node exists. Listing is done without the lock held here; it is taken just to compare
  // names. Returns null when a name is missing.
  NodePtr nodeAt(const std::vector<std::string>& names) {
    tree->children(tree->root());
    NodePtr node;
    {
      TreeLock::Guard guard(tree->lock());
      node = tree->accountNode(account.id, guard);
    }
    for (const auto& name : names) {
      NodePtr found;
      for (const auto& child : tree->children(node)) {
        TreeLock::Guard guard(tree->lock());
        if (child->name == name) found = child;
      }
      if (!found) return nullptr;
      node = found;
    }
    return node;
  }
  std::vector<std::string> filesIn(const std::string& folder) const {
    std::vector<std::string> paths;
    for (const auto& entry : fake.entries()) {
      // The added slash keeps a folder such as /Docs2 out of the answer for /Docs. Files in
      // subfolders are included, which the case that moves the file into /Docs/Sub relies on.
      if (!entry.isFolder && entry.pathDisplay.starts_with(folder + "/")) paths.push_back(entry.pathDisplay);
    }
    return paths;
  }

  FakeDropbox fake;
  // Members are initialised in the order in which they are declared. The fake has to be running
  // before `env` below asks it for its base URLs, so this line must stay between the two.
  bool started = (fake.start(), true);
  ScopedEnvironment env{nlohmann::json{
      {"QMDropboxAppKey", "fake-app-key"},
      {"QMServiceEndpoints", {{"dropboxAPI", fake.apiBaseURL()}, {"dropboxContent", fake.contentBaseURL()}}}}};
  CloudAccount account{.id = Uuid::random(), .provider = ProviderKind::dropbox, .providerUserID = "dbid:1",
                       .email = "ada@example.com", .displayName = "Ada", .addedAt = Date(1000)};
  std::shared_ptr<UploadHookTransport> transport = std::make_shared<UploadHookTransport>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>(clock);
  std::shared_ptr<VolumeTree> tree;
  std::shared_ptr<WriteBack> writeBack;

  // The volume's create and a close: a new file with `content`, checked after the quiet period.
  NodePtr createFile(const NodePtr& folder, const std::string& name, const std::string& content) {
    NodePtr node;
    {
      TreeLock::Guard guard(tree->lock());
      node = tree->addNewFile(name, account.id, folder, guard);
      writeBack->markOpen(node, guard);
    }
    writeBack->ensureStaging(node, /*truncating=*/true);
    EXPECT_EQ(writeBack->write(content, node, 0), static_cast<std::int64_t>(content.size()));
    writeBack->setOpen(node, false);
    return node;
  }
  // The volume's open and an overwrite of an existing file, left open.
  void editOpen(const NodePtr& node, const std::string& content) {
    {
      TreeLock::Guard guard(tree->lock());
      writeBack->markOpen(node, guard);
    }
    writeBack->truncate(node, 0);
    EXPECT_EQ(writeBack->write(content, node, 0), static_cast<std::int64_t>(content.size()));
  }
  // The service's calls are spread over two hosts, one for metadata and one for content, so both
  // request lists are searched.
  std::size_t requestsTo(const std::string& route) const {
    std::size_t count = 0;
    for (const auto& requests : {fake.apiRequests(), fake.contentRequests()}) {
      for (const auto& request : requests) count += request.path == "/2/" + route ? 1 : 0;
    }
    return count;
  }
};

class WriteBackDropboxTest : public DropboxWriteBackFixture, public ::testing::WithParamInterface<DropboxCase> {};

TEST_P(WriteBackDropboxTest, AnEditLandsOnTheFileItselfWhateverHappenedToItsPathMeanwhile) {
  const std::string id = fake.addFile("/Docs/f.txt", "original");
  fake.addFolder("/Docs/Sub");
  const NodePtr node = nodeAt({"Docs", "f.txt"});
  ASSERT_TRUE(node);
  editOpen(node, "my edit");
  fake.clearRequests();
  // The change happens after the write-back looked up the file and before its content arrives, so
  // the path or revision in the request is already out of date.
  transport->beforeUpload = [&] { GetParam().meanwhile(fake); };
  writeBack->setOpen(node, false);
  scheduler->advance(WriteBack::kQuietPeriod);
  writeBack->waitIdle();
  EXPECT_FALSE(transport->beforeUpload) << "no upload happened";
  // One file, the original, with the edit; no copy at the old place.
  EXPECT_EQ(filesIn("/Docs"), std::vector<std::string>{GetParam().endsAt});
  const auto entry = fake.entry(GetParam().endsAt);
  ASSERT_TRUE(entry);
  // The same id proves that the original was edited. A new file at the right path with the right
  // bytes would pass the other checks.
  EXPECT_EQ(entry->id, id);
  EXPECT_EQ(entry->content, "my edit");
  // The file is fetched once before its upload, and again only when the service showed that its path
  // or revision went stale meanwhile.
  EXPECT_EQ(requestsTo("files/get_metadata"), GetParam().refetches);
  TreeLock::Guard guard(tree->lock());
  ASSERT_TRUE(node->kind.item());
  EXPECT_EQ(node->kind.item()->remoteID, id);
  EXPECT_FALSE(FileUpload::of(*node).staging());
}

// In the first three cases the request goes out with what the first look-up returned, is refused,
// and a second look-up finds the file again, hence 2. When another edit got in between, the local
// one replaces it. Untouched needs the first look-up alone.
INSTANTIATE_TEST_SUITE_P(
    Meanwhile, WriteBackDropboxTest,
    ::testing::Values(
        DropboxCase{"Renamed", [](FakeDropbox& f) { f.moveItem("/Docs/f.txt", "/Docs/g.txt"); }, "/Docs/g.txt", 2},
        DropboxCase{"Moved", [](FakeDropbox& f) { f.moveItem("/Docs/f.txt", "/Docs/Sub/f.txt"); }, "/Docs/Sub/f.txt",
                    2},
        DropboxCase{"ChangedElsewhere", [](FakeDropbox& f) { f.addFile("/Docs/f.txt", "their edit"); }, "/Docs/f.txt",
                    2},
        DropboxCase{"Untouched", [](FakeDropbox&) {}, "/Docs/f.txt", 1}),
    [](const ::testing::TestParamInfo<DropboxCase>& info) { return std::string(info.param.label); });

class WriteBackDropboxNewFileTest : public DropboxWriteBackFixture {};

TEST_F(WriteBackDropboxNewFileTest, EachNewFileIsALookUpOfItsFolderAndOneUpload) {
  fake.addFolder("/Docs");
  const NodePtr docs = nodeAt({"Docs"});
  ASSERT_TRUE(docs);
  // Finding the folder made requests of its own; from here on the counts belong to the three
  // uploads.
  fake.clearRequests();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) createFile(docs, name, std::string("bytes of ") + name);
  scheduler->advance(WriteBack::kQuietPeriod);
  writeBack->waitIdle();
  EXPECT_EQ(filesIn("/Docs"), (std::vector<std::string>{"/Docs/a.txt", "/Docs/b.txt", "/Docs/c.txt"}));
  EXPECT_EQ(requestsTo("files/upload"), 3u);
  // One look-up for each upload: the folder's place is asked for anew each time, since it may have
  // moved since the last file.
  EXPECT_EQ(requestsTo("files/get_metadata"), 3u);
}

TEST_F(WriteBackDropboxNewFileTest, AFolderThatMovesAfterItsLookUpIsFetchedAgainWhenItsOldPathRefusesTheUpload) {
  fake.addFolder("/Docs");
  const NodePtr docs = nodeAt({"Docs"});
  ASSERT_TRUE(docs);
  const NodePtr node = createFile(docs, "new.txt", "mine");
  fake.clearRequests();
  // Between the folder's look-up and the upload, the folder moved away and a file took its old path:
  // writing below that file is a conflict.
  transport->beforeUpload = [&] {
    // The move has to come first, as it frees the path that the file then takes. Without the new
    // file in the way the service would create the folder again and accept the upload at the old
    // place.
    fake.moveItem("/Docs", "/Papers");
    fake.addFile("/Docs", "a file now");
  };
  scheduler->advance(WriteBack::kQuietPeriod);
  writeBack->waitIdle();
  EXPECT_FALSE(transport->beforeUpload) << "no upload happened";
  const auto entry = fake.entry("/Papers/new.txt");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->content, "mine");
  // One look-up before the refused upload and one after it. The second finds the folder at
  // /Papers, where the file then goes.
  EXPECT_EQ(requestsTo("files/get_metadata"), 2u);
  TreeLock::Guard guard(tree->lock());
  EXPECT_FALSE(FileUpload::of(*node).staging());
}

// The service creates missing parent folders on upload: a write to a path that went stale when its
// folder moved at the service, before the tree learned it, would bring the old folder back.
class WriteBackDropboxMovedFolderTest : public DropboxWriteBackFixture {
 protected:
  // The tree is not told of the move and goes on believing in /Docs. The request list is emptied
  // so that the later counts cover the write-back alone.
  void moveDocsToPapers() {
    fake.moveItem("/Docs", "/Papers");
    fake.clearRequests();
  }
  void uploadAndWait() {
    scheduler->advance(WriteBack::kQuietPeriod);
    writeBack->waitIdle();
  }
};

TEST_F(WriteBackDropboxMovedFolderTest, ANewFileLandsInTheFolderWhereItIsNowAndTheOldPathStaysFree) {
  fake.addFolder("/Docs");
  const NodePtr docs = nodeAt({"Docs"});
  ASSERT_TRUE(docs);
  const NodePtr node = createFile(docs, "new.txt", "mine");
  // Moved while the file waits for its quiet period, so the look-up at the start of the attempt
  // already returns the new path and the first upload goes to the right place.
  moveDocsToPapers();
  uploadAndWait();
  const auto entry = fake.entry("/Papers/new.txt");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->content, "mine");
  // Had the file gone to the remembered path, the service would have accepted it and made /Docs
  // again, without any error to notice.
  EXPECT_FALSE(fake.entry("/Docs"));
  TreeLock::Guard guard(tree->lock());
  ASSERT_TRUE(node->kind.item());
  EXPECT_EQ(node->kind.item()->remoteID, entry->id);
  EXPECT_FALSE(FileUpload::of(*node).staging());
}

TEST_F(WriteBackDropboxMovedFolderTest, AnEditLandsOnTheFileInTheMovedFolderAndLeavesNoFolderBehind) {
  const std::string id = fake.addFile("/Docs/f.txt", "original");
  const NodePtr node = nodeAt({"Docs", "f.txt"});
  ASSERT_TRUE(node);
  editOpen(node, "my edit");
  writeBack->setOpen(node, false);
  // The edit is closed and waiting when the folder moves. The item it will replace still carries
  // the path below /Docs, so the attempt has to find the file by its id.
  moveDocsToPapers();
  uploadAndWait();
  const auto entry = fake.entry("/Papers/f.txt");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id, id);
  EXPECT_EQ(entry->content, "my edit");
  EXPECT_FALSE(fake.entry("/Docs"));
  // One write, to the file where it is: no copy was made and deleted on the way.
  EXPECT_EQ(requestsTo("files/upload"), 1u);
  EXPECT_EQ(requestsTo("files/delete_v2"), 0u);
  TreeLock::Guard guard(tree->lock());
  EXPECT_FALSE(FileUpload::of(*node).staging());
}

}  // namespace
}  // namespace qm::fs::wbtest
