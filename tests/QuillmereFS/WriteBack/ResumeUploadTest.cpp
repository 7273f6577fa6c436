#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "QuillmereFS/Tree/ListingTask.h"
#include "QuillmereFS/WriteBack/UploadClaims.h"
#include "QuillmereFS/WriteBack/WriteBack.h"
#include "tests/QuillmereFS/WriteBack/WriteBackFixture.h"

namespace qm::fs::wbtest {
namespace {

using State = PendingUpload::State;
using Target = PendingUpload::Target;

class ResumeUploadTest : public WriteBackFixture {
 protected:
  // A record left by an earlier process, with its data file unless `data` is empty.
  PendingUpload leftOver(const std::string& name, State state, std::optional<std::string> data = "bytes",
                         Target target = Target::newFile()) {
    PendingUpload record;
    record.id = Uuid::random();
    record.accountID = account.id;
    record.name = name;
    record.target = std::move(target);
    record.size = data ? static_cast<std::int64_t>(data->size()) : 0;
    record.state = std::move(state);
    record.updatedAt = Date(500);
    EXPECT_TRUE(UploadQueue::save(record));
    if (data) writeFileAtomically(UploadQueue::dataURL(record.id), *data);
    return record;
  }
  std::uint64_t shownSize(const NodePtr& node) {
    TreeLock::Guard guard(tree->lock());
    return node->fileSize(guard);
  }
  bool hasRecord(const Uuid& id) { return pathExists(UploadQueue::recordURL(id)); }
  bool hasData(const Uuid& id) { return pathExists(UploadQueue::dataURL(id)); }
  std::optional<PendingUpload> stored(const Uuid& id) {
    for (auto& record : UploadQueue::all()) {
      if (record.id == id) return record;
    }
    return std::nullopt;
  }
  void sweep() {
    writeBack->resumeUploads();
    writeBack->waitIdle();
    UploadRecordWriter::shared().drain();
  }
};

TEST_F(ResumeUploadTest, TheStartUpSweep) {
  Lines lines;
  const auto writing = leftOver("writing.txt", State::writing());
  const auto noData = leftOver("nodata.txt", State::waiting(), std::nullopt);
  const auto failed = leftOver("failed.txt", State::failed("earlier"), "resumed bytes");
  const Uuid orphan = Uuid::random();
  writeFileAtomically(UploadQueue::dataURL(orphan), "orphan");
  const auto lowerName = UploadQueue::directory() / ([] {
                           auto text = Uuid::random().uuidString();
                           for (auto& c : text) c = static_cast<char>(std::tolower(c));
                           return text + ".data";
                         })();
  writeFileAtomically(lowerName, "not ours");
  writeFileAtomically(UploadQueue::directory() / "notes.data", "not a uuid");
  writeFileAtomically(UploadQueue::directory() / "keep.txt", "other");
  const auto cutShort = UploadQueue::directory() / ("." + Uuid::random().uuidString() + ".json.ab12cd.tmp");
  writeFileAtomically(cutShort, "{");
  // Records that exist but cannot be read: their data may be the only copy.
  const Uuid undecodable = Uuid::random();
  writeFileAtomically(UploadQueue::recordURL(undecodable), "{not json");
  writeFileAtomically(UploadQueue::dataURL(undecodable), "x");
  auto mistyped = leftOver("mistyped.txt", State::waiting(), "only copy");
  const std::string text = *readFileIfExists(UploadQueue::recordURL(mistyped.id));
  writeFileAtomically(UploadQueue::recordURL(mistyped.id),
                      text.substr(0, text.find("\"size\":")) + "\"size\":\"ten\"" +
                          text.substr(text.find(',', text.find("\"size\":"))));
  // A copy of a record under another id's name: skipped, never resumed twice.
  const Uuid misnamed = Uuid::random();
  std::filesystem::copy_file(UploadQueue::recordURL(failed.id), UploadQueue::recordURL(misnamed));
  // A staging file this volume holds.
  const auto live = create("live.txt", nullptr, /*open=*/true);
  const auto liveID = recordOf(live)->id;

  sweep();

  EXPECT_FALSE(hasRecord(writing.id));
  EXPECT_FALSE(hasData(writing.id));
  EXPECT_FALSE(hasRecord(noData.id));
  EXPECT_FALSE(hasRecord(failed.id));
  EXPECT_FALSE(hasData(failed.id));
  EXPECT_TRUE(lines.contains("resuming upload of failed.txt from an earlier session"));
  EXPECT_TRUE(lines.contains("uploaded failed.txt from an earlier session"));
  // Discarded or uploaded, nothing can save these records again: the writer keeps none of their ids.
  for (const Uuid& id : {writing.id, noData.id, failed.id}) EXPECT_FALSE(UploadRecordWriter::shared().wasRemoved(id));
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"failed.txt"});
  EXPECT_EQ(remoteContents("failed.txt"), "resumed bytes");
  EXPECT_FALSE(hasData(orphan));
  EXPECT_TRUE(pathExists(lowerName));
  EXPECT_TRUE(pathExists(UploadQueue::directory() / "notes.data"));
  EXPECT_TRUE(pathExists(UploadQueue::directory() / "keep.txt"));
  EXPECT_FALSE(pathExists(cutShort));
  const auto aside = [](const Uuid& id, const char* extension) {
    return readFileIfExists(UploadQueue::unreadableDirectory() / (id.uuidString() + extension));
  };
  for (const Uuid& id : {undecodable, mistyped.id, misnamed}) {
    EXPECT_FALSE(hasRecord(id));
    EXPECT_FALSE(hasData(id));
    EXPECT_TRUE(aside(id, ".json")) << id.uuidString();
    EXPECT_TRUE(lines.countStartingWith("upload record " + id.uuidString() + ".json can't be read; ") == 1);
  }
  EXPECT_EQ(aside(undecodable, ".data"), "x");
  EXPECT_EQ(aside(mistyped.id, ".data"), "only copy");
  EXPECT_TRUE(lines.contains("upload record " + mistyped.id.uuidString() + ".json can't be read; " +
                             mistyped.id.uuidString() + ".data and " + mistyped.id.uuidString() + ".json moved to " +
                             UploadQueue::unreadableDirectory().string()));
  EXPECT_EQ(UploadQueue::unreadable().size(), 3u);
  EXPECT_TRUE(hasRecord(liveID));
  EXPECT_TRUE(hasData(liveID));
  EXPECT_TRUE(locked([&] { return FileUpload::of(*live).staging() != nullptr; }));
}

TEST_F(ResumeUploadTest, AResumedFileShowsInItsListedFolderTheMomentItLands) {
  const auto folder = accountFolder();
  tree->children(folder);
  leftOver("late.txt", State::waiting(), "late bytes");
  remote->failNext("upload", 1);
  sweep();
  tree->children(folder);  // listed while the upload waits for its retry
  advance(30);
  ASSERT_EQ(remoteNames(), std::vector<std::string>{"late.txt"});
  const bool shown = locked([&] {
    return std::any_of(folder->children->begin(), folder->children->end(),
                       [](const NodePtr& child) { return child->name == "late.txt" && child->kind.isItem(); });
  });
  EXPECT_TRUE(shown) << "only a later listing would show it";
}

// A file with a record from an earlier session shows in its folder from the start: sized as the record
// says, reading the staged bytes, until it lands (then as the uploaded item) or is unlinked.

TEST_F(ResumeUploadTest, AFileBeingUploadedFromAnEarlierSessionShowsInItsFolderUntilItLands) {
  leftOver("a.txt", State::uploading(), "staged bytes");
  std::promise<void> reached;
  std::promise<void> released;
  const std::shared_future<void> go = released.get_future().share();
  remote->setHook("upload", [&, go] {
    reached.set_value();
    go.wait();
  });
  writeBack->resumeUploads();
  reached.get_future().wait();
  const auto folder = accountFolder();
  const auto node = child(folder, "a.txt");
  ASSERT_TRUE(node) << "listed while its upload runs";
  EXPECT_EQ(shownSize(node), 12u);
  EXPECT_EQ(writeBack->readStaged(node, 0, 100), "staged bytes");
  released.set_value();
  writeBack->waitIdle();
  UploadRecordWriter::shared().drain();
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(child(folder, "a.txt"), node);
  EXPECT_TRUE(locked([&] { return node->kind.isItem() && !FileUpload::of(*node).staging(); }));
  EXPECT_TRUE(uploadsFolder().empty());
  remote->setHook("upload", {});
  advance(600);
  EXPECT_EQ(remote->count("upload"), 1);
}

TEST_F(ResumeUploadTest, AFailedAttemptOfAListedFileLeavesItListedAndItIsRetriedAsAnyStagedFile) {
  const auto record = leftOver("b.txt", State::waiting(), "retried");
  std::promise<void> reached;
  std::promise<void> released;
  const std::shared_future<void> go = released.get_future().share();
  remote->setHook("upload", [&, go] {
    reached.set_value();
    go.wait();
    throw CloudError::http(503, "unavailable");
  });
  writeBack->resumeUploads();
  reached.get_future().wait();
  const auto folder = accountFolder();
  const auto node = child(folder, "b.txt");
  ASSERT_TRUE(node);
  remote->setHook("upload", {});
  released.set_value();
  writeBack->waitIdle();
  UploadRecordWriter::shared().drain();
  EXPECT_EQ(child(folder, "b.txt"), node);
  ASSERT_TRUE(stored(record.id));
  EXPECT_EQ(stored(record.id)->state.kind(), State::Kind::failed);
  EXPECT_TRUE(locked([&] {
    return FileUpload::of(*node).staging() && FileUpload::of(*node).phase() != FileUpload::Phase::uploading;
  }));
  advance(WriteBack::kRetryDelay);
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(remoteContents("b.txt"), "retried");
  EXPECT_TRUE(locked([&] { return node->kind.isItem() && !FileUpload::of(*node).staging(); }));
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(ResumeUploadTest, AFileWhoseNameTheServiceRefusesStaysListedAcrossRestartsAndGoesOnceRenamed) {
  remote->refuseNamesWith("?");
  const auto folder = accountFolder();
  tree->children(folder);
  leftOver("what?.txt", State::failed("The name is not allowed."), "kept bytes");
  sweep();
  settle();
  ASSERT_TRUE(child(folder, "what?.txt")) << "listed before the sweep";
  restart();
  const auto again = accountFolder();
  const auto node = child(again, "what?.txt");
  ASSERT_TRUE(node) << "listed after the sweep";
  EXPECT_EQ(shownSize(node), 10u);
  EXPECT_EQ(writeBack->readStaged(node, 0, 100), "kept bytes");
  advance(600);
  EXPECT_TRUE(remoteNames().empty());
  ASSERT_TRUE(child(again, "what?.txt"));

  // Renamed and written as any staged file, it goes up under its new name with its new bytes.
  tree->move(node, again, again, "what.txt", std::nullopt);
  writeBack->saveRecord(node);
  open(node);
  write(node, "K");
  close(node);
  advance(WriteBack::kRetryDelay);
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"what.txt"});
  EXPECT_EQ(remoteContents("what.txt"), "Kept bytes");
  EXPECT_EQ(child(again, "what.txt"), node);
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(ResumeUploadTest, UnlinkingAFileOfAnEarlierSessionCancelsItsUpload) {
  const auto folder = accountFolder();
  tree->children(folder);
  const auto record = leftOver("gone.txt", State::waiting(), "never sent");
  remote->failNext("upload", 100);
  sweep();
  const auto node = child(folder, "gone.txt");
  ASSERT_TRUE(node);
  const int attempts = remote->count("upload");
  unlink(node);
  UploadRecordWriter::shared().drain();
  EXPECT_FALSE(hasRecord(record.id));
  EXPECT_FALSE(hasData(record.id));
  remote->failNext("upload", 0);
  advance(600);
  EXPECT_EQ(remote->count("upload"), attempts);
  EXPECT_TRUE(remoteNames().empty());
  EXPECT_FALSE(child(folder, "gone.txt"));
}

TEST_F(ResumeUploadTest, AReplacementFromAnEarlierSessionKeepsTheFilesEntryAndShowsTheStagedContent) {
  const auto existing = remote->addFile("old.txt", remote->rootFolder(), "old");
  const auto folder = accountFolder();
  const auto node = child(folder, "old.txt");
  ASSERT_TRUE(node);
  leftOver("old.txt", State::failed("down"), "newer content", Target::replace(existing));
  remote->failNext("replaceContents", 100);
  sweep();
  const auto shown = [&] {
    const auto list = tree->children(folder);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? nullptr : list[0];
  };
  const auto showsStaged = [&](const NodePtr& entry) {
    EXPECT_EQ(shownSize(entry), 13u);
    EXPECT_EQ(writeBack->readStaged(entry, 0, 100), "newer content");
  };
  EXPECT_EQ(shown(), node);
  showsStaged(node);
  restart();
  const auto again = child(accountFolder(), "old.txt");
  ASSERT_TRUE(again);
  showsStaged(again);
  remote->failNext("replaceContents", 0);
  advance(600);
  EXPECT_EQ(remoteContents("old.txt"), "newer content");
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"old.txt"});
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(ResumeUploadTest, FailedAttemptsBackOffUpToTenMinutes) {
  Lines lines;
  const auto record = leftOver("a.txt", State::waiting());
  remote->failNext("upload", 100);
  sweep();
  EXPECT_EQ(remote->count("upload"), 1);
  EXPECT_EQ(stored(record.id)->state, State::failed("upload failed"));
  EXPECT_EQ(lines.countStartingWith("resumed upload of a.txt failed: "), 1);
  int attempts = 1;
  for (const double wait : {30.0, 60.0, 120.0, 240.0, 480.0, 600.0, 600.0}) {
    advance(wait - 0.5);
    EXPECT_EQ(remote->count("upload"), attempts) << "before " << wait;
    advance(0.5);
    EXPECT_EQ(remote->count("upload"), ++attempts) << "after " << wait;
  }
  EXPECT_EQ(stored(record.id)->size, record.size);
  EXPECT_EQ(stored(record.id)->updatedAt, record.updatedAt);
}

TEST_F(ResumeUploadTest, TheRetryNotificationCutsAWaitShortAndTheDelayStillDoubles) {
  const auto record = leftOver("a.txt", State::waiting());
  remote->failNext("upload", 4);
  sweep();
  advance(30);
  advance(60);
  advance(120);  // fourth failure: the next wait is 240 s
  EXPECT_EQ(remote->count("upload"), 4);
  advance(100);
  writeBack->retryFailed();
  settle();
  EXPECT_EQ(remote->count("upload"), 5);
  EXPECT_FALSE(hasRecord(record.id));
}

TEST_F(ResumeUploadTest, TheWaitAfterARetriedAttemptIsTheDoubledOne) {
  leftOver("a.txt", State::waiting());
  remote->failNext("upload", 5);
  sweep();
  advance(30);
  advance(60);
  advance(120);
  advance(100);
  writeBack->retryFailed();
  settle();  // fifth failure; the next wait is 480 s
  EXPECT_EQ(remote->count("upload"), 5);
  advance(479);
  EXPECT_EQ(remote->count("upload"), 5);
  advance(1);
  EXPECT_EQ(remote->count("upload"), 6);
}

TEST_F(ResumeUploadTest, ARecordRemovedDuringAWaitEndsTheUpload) {
  const auto record = leftOver("a.txt", State::waiting());
  remote->failNext("upload", 1);
  sweep();
  std::filesystem::remove(UploadQueue::recordURL(record.id));
  advance(30);
  EXPECT_EQ(remote->count("upload"), 1);
  EXPECT_FALSE(UploadClaims::shared().isClaimed(record.id));
}

TEST_F(ResumeUploadTest, ARecordRemovedDuringAFailingAttemptIsNotBroughtBack) {
  const auto record = leftOver("a.txt", State::waiting());
  remote->setHook("upload", [&] {
    std::filesystem::remove(UploadQueue::recordURL(record.id));
    throw CloudError::http(500, "down");
  });
  sweep();
  EXPECT_FALSE(hasRecord(record.id));
  remote->setHook("upload", {});
  advance(600);
  EXPECT_EQ(remote->count("upload"), 1);
}

TEST_F(ResumeUploadTest, AnAccountThatLeftTheListStoresTheFolderText) {
  const auto record = leftOver("a.txt", State::waiting());
  removeAccount();
  sweep();
  EXPECT_EQ(stored(record.id)->state, State::failed("The folder it was going to no longer exists."));
}

TEST_F(ResumeUploadTest, NewFilesGoToTheirFolderOrTheRootAndTheTreeIsUntouched) {
  const auto folderItem = remote->addFolder("Docs", remote->rootFolder());
  leftOver("in-root.txt", State::waiting(), "r");
  leftOver("in-docs.txt", State::uploading(), "d", Target::newFile(folderItem));
  const auto existing = remote->addFile("old.txt", remote->rootFolder(), "old");
  leftOver("old.txt", State::failed("x"), "replaced", Target::replace(existing));
  sweep();
  ASSERT_EQ(remote->children(remote->rootFolder()).size(), 3u);  // Docs, in-root.txt, old.txt
  ASSERT_EQ(remote->children(folderItem).size(), 1u);
  EXPECT_EQ(remote->children(folderItem)[0].name, "in-docs.txt");
  EXPECT_EQ(remoteContents("old.txt"), "replaced");
  EXPECT_TRUE(uploadsFolder().empty());
  TreeLock::Guard guard(tree->lock());
  EXPECT_FALSE(tree->root()->children.has_value());
}

TEST_F(ResumeUploadTest, ANewStagingOfAnItemWaitsForItsResumedReplacement) {
  // The file's folder is known but never listed (a listed one would show the record's staging).
  tree->children(accountFolder());
  const auto docs = remote->addFolder("Docs", remote->rootFolder());
  const auto existing = remote->addFile("f.txt", docs, "remote");
  leftOver("f.txt", State::waiting(), "from earlier", Target::replace(existing));
  std::promise<void> reached, released;
  remote->setHook("replaceContents", [&] {
    reached.set_value();
    released.get_future().wait();
  });
  const auto node = tree->adopt(existing, tree->adopt(docs, accountFolder()).node).node;
  writeBack->resumeUploads();
  reached.get_future().wait();
  remote->setHook("replaceContents", {});
  open(node);
  auto writing = std::async(std::launch::async, [&] { return writeBack->write("!", node, 0); });
  EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  released.set_value();
  EXPECT_EQ(writing.get(), 1);
  // The staging preloaded the resumed content, not the older remote one.
  EXPECT_EQ(writeBack->readStaged(node, 0, 100), "!rom earlier");
}

// A listing whose answer left the service before the replacement landed merges after it: the old
// item must not come back.
TEST_F(ResumeUploadTest, AListingAnsweredBeforeAResumedReplacementLandedNeverBringsBackTheOldContent) {
  // The folder is not listed yet, so the record's upload is not taken over by a node.
  tree->children(accountFolder());
  const auto docs = remote->addFolder("Docs", remote->rootFolder());
  const auto existing = remote->addFile("f.txt", docs, "remote");
  leftOver("f.txt", State::waiting(), "from earlier", Target::replace(existing));
  const NodePtr folder = tree->adopt(docs, accountFolder()).node;
  const NodePtr node = tree->adopt(existing, folder).node;
  std::promise<void> answered, released;
  remote->setHook("list:done", [&] {
    answered.set_value();
    released.get_future().wait();
  });
  ListingTask listing;
  {
    TreeLock::Guard guard(tree->lock());
    listing = tree->joinListingLocked(folder, false, guard);
  }
  answered.get_future().wait();
  sweep();
  ASSERT_EQ(remoteContents("f.txt"), "from earlier");
  released.set_value();
  listing.wait();
  remote->setHook("list:done", {});
  const std::vector<CloudItem> files = remote->files();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(locked([&] { return node->kind.item()->contentKey(); }), files[0].contentKey());
}

TEST_F(ResumeUploadTest, OnlyOneProcessSweepsTheFolder) {
  const auto record = leftOver("a.txt", State::waiting());
  // Another process's hold on the lock (a lock of another open file description).
  createDirectories(UploadQueue::directory());
  const int other = ::open((UploadQueue::directory() / ".resume.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  sweep();
  EXPECT_EQ(remote->count("upload"), 0);
  EXPECT_TRUE(hasRecord(record.id));
  ::close(other);
  sweep();
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace qm::fs::wbtest
