// Open, close, read and write.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/Logger.h"
#include "QuillmereFS/WriteBack/WriteBack.h"
#include "QuillmereFS/Volume/QuillmereVolume.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/State/UploadQueue.h"
#include "tests/QuillmereFS/Tree/RecordingInvalidator.h"
#include "tests/QuillmereFS/Volume/VolumeFixture.h"
#include "tests/support/ErrorLines.h"
#include "tests/support/LogLines.h"

namespace qm::fs::testing {
namespace {

using qm::testing::ErrorLines;

class ReadWriteTest : public VolumeFixture {
 protected:
  NodePtr remoteFile(const std::string& name, const std::string& contents) {
    provider().addFile(name, provider().rootFolder(), contents);
    return lookup(account(), name);
  }
  NodePtr newFile(const std::string& name) {
    const auto created = create(account(), name, fsk::ItemType::file);
    EXPECT_EQ(created.error, 0);
    return std::dynamic_pointer_cast<Node>(created.value<0>());
  }
  NodePtr account() {
    if (!account_) account_ = accountFolder();
    return account_;
  }
  void waitForUploads() { volume()->writeBack()->waitIdle(); }

  NodePtr account_;
};

TEST_F(ReadWriteTest, ReadsOfRemoteFiles) {
  const NodePtr file = remoteFile("data.bin", "0123456789abcdef");  // two chunks of 8 bytes
  struct Case {
    const char* label;
    std::int64_t offset;
    std::size_t length;
    std::size_t buffer;
    std::string expected;
  };
  const Case cases[] = {
      {"within a chunk", 2, 4, 64, "2345"},
      {"across chunks", 6, 6, 64, "6789ab"},
      {"buffer shorter than the request", 2, 10, 4, "2345"},
      {"up to the end of the file", 12, 10, 64, "cdef"},
      {"at the end", 16, 10, 64, ""},
      {"past the end", 99, 10, 64, ""},
      {"negative offset", -1, 10, 64, ""},
      {"nothing asked", 0, 0, 64, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes;
    const auto outcome = read(file, c.offset, c.length, c.buffer, &bytes);
    EXPECT_EQ(outcome.error, 0);
    EXPECT_EQ(bytes, c.expected);
  }
}

// The bytes reach the kernel straight from the cached chunks: a read lends their memory to its
// buffer and makes no memory of its own to copy into.
TEST_F(ReadWriteTest, ReadsLendTheCachedChunksInsteadOfCopyingThem) {
  const NodePtr file = remoteFile("data.bin", "0123456789abcdef");  // two chunks of 8 bytes
  const auto readAcross = [&] {
    auto buffer = std::make_shared<fsk::FileDataBuffer>(64);
    Awaited<std::size_t> answer;
    volume()->read(file, 6, 6, buffer, answer.reply());
    EXPECT_EQ(answer.get().value<0>(), 6u);
    return buffer;
  };
  const auto first = readAcross();   // fetches both chunks (answered from the read's task)
  const auto second = readAcross();  // cached (answered at once)
  for (const auto& buffer : {first, second}) {
    EXPECT_TRUE(buffer->bytes().empty()) << "the read copied into memory of its own";
    const auto pieces = buffer->pieces(6);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pieces[0].data()), pieces[0].size()), "67");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pieces[1].data()), pieces[1].size()), "89ab");
  }
  EXPECT_EQ(first->pieces(6)[1].data(), second->pieces(6)[1].data());
}

TEST_F(ReadWriteTest, EndOfFileIsAnsweredWithoutFetching) {
  const NodePtr file = remoteFile("data.bin", "0123456789");
  provider().clearCalls();
  std::string bytes;
  EXPECT_EQ(read(file, 10, 5, 64, &bytes).error, 0);
  EXPECT_TRUE(provider().calls("readRange").empty());
}

TEST_F(ReadWriteTest, AShortChunkMidFileFailsInsteadOfEndingTheFile) {
  const NodePtr file = remoteFile("data.bin", "0123456789abcdef");
  provider().capRangeReads(3);
  std::string bytes;
  const auto outcome = read(file, 0, 16, 64, &bytes);
  EXPECT_EQ(outcome.error, EIO);
  EXPECT_EQ(outcome.value<0>(), 0u);
}

// A file replaced at the service by content of another size, read past the chunk cached: the read
// that finds out takes the item as the service holds it, the chunk of the old version cached before
// is never served with the new one, and the kernel is told, its attributes before that read answers.
// Reads fail, even from the start of a shorter file, until the volume has given the kernel the new
// size, however it gives it: an attributes reply, or a listing's entries (after which the kernel asks
// for nothing). Until then the kernel holds the old size, and would pad a short answer to it, or cut a
// longer file at it.
TEST_F(ReadWriteTest, ContentOfAnotherSizeAtTheServiceFailsReadsUntilTheKernelHasTheSize) {
  auto notices = std::make_shared<RecordingInvalidator>();
  volume()->setCacheInvalidator(notices);
  struct Case {
    const char* label;
    std::string replaced;
    std::int64_t offset;
    bool sizeFromListing;
  };
  const Case cases[] = {
      {"shorter, read from the start", "ABCDEFGHIJ", 0, false},
      {"shorter, read further in", "ABCDEFGHIJ", 4, false},
      {"longer, read from the start", "ABCDEFGHIJKLMNOPQRSTUVWX", 0, false},
      {"shorter, the size from a listing", "ABCDEFGHIJ", 0, true},
      {"longer, the size from a listing", "ABCDEFGHIJKLMNOPQRSTUVWX", 0, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    provider().addFile("f" + std::to_string(i) + ".txt", provider().rootFolder(), "0123456789abcdef");
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const NodePtr file = lookup(account(), "f" + std::to_string(i) + ".txt");  // two chunks of 8 bytes
    std::string bytes;
    ASSERT_EQ(read(file, 2, 4, 64, &bytes).error, 0);  // caches chunk 0 only: nothing is read ahead
    ASSERT_EQ(bytes, "2345");
    provider().replaceAtService(locked([&](auto&) { return file->kind.item()->remoteID; }), c.replaced);
    notices->clear();

    const auto first = read(file, c.offset, 64, 64, &bytes);
    const std::string expected = c.replaced.substr(static_cast<std::size_t>(c.offset));
    EXPECT_EQ(first.error, EIO);
    EXPECT_EQ(notices->attributeNotices(), std::vector<fsk::ItemID>{file->id});
    EXPECT_EQ(read(file, c.offset, 64, 64, &bytes).error, EIO) << "the kernel's retry, before it knows the size";
    if (c.sizeFromListing) {
      CapacityPacker entries;
      ASSERT_EQ(enumerate(account(), 0, true, entries).error, 0);
      const auto entry = std::find_if(entries.entries.begin(), entries.entries.end(),
                                      [&](const auto& e) { return e.id == file->id; });
      ASSERT_NE(entry, entries.entries.end());
      ASSERT_TRUE(entry->attributes);
      EXPECT_EQ(entry->attributes->size, c.replaced.size());
    } else {
      EXPECT_EQ(attributes(file).size, c.replaced.size());
    }
    ASSERT_EQ(read(file, c.offset, 64, 64, &bytes).error, 0);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(read(file, 0, 64, 64, &bytes).error, 0);
    EXPECT_EQ(bytes, c.replaced) << "a chunk of the old version was served with the new one";
    const auto told = [&] {
      const auto sent = notices->notices();
      return std::any_of(sent.begin(), sent.end(), [&](const auto& n) { return n.content && n.id == file->id; });
    };
    EXPECT_TRUE(told()) << "the kernel was not told";
  }
  EXPECT_EQ(provider().calls("fetchItem").size(), std::size(cases));
}

// The read that meets the change cannot fetch the item as the service holds it now: the old version's
// chunks go all the same, so the next read meets the change again instead of answering the old bytes.
TEST_F(ReadWriteTest, AChangeWhoseItemCannotBeFetchedStillDropsTheOldVersionsChunks) {
  const NodePtr file = remoteFile("f.txt", "0123456789abcdef");  // two chunks of 8 bytes
  std::string bytes;
  ASSERT_EQ(read(file, 2, 4, 64, &bytes).error, 0);  // caches chunk 0 only
  provider().replaceAtService(locked([&](auto&) { return file->kind.item()->remoteID; }), "ABCDEFGHIJ");
  provider().failNext("fetchItem", std::make_exception_ptr(CloudError::offline()));
  EXPECT_NE(read(file, 8, 8, 64, &bytes).error, 0);  // chunk 1 meets the change; the fetch fails

  provider().clearCalls();
  bytes.clear();
  EXPECT_EQ(read(file, 2, 4, 64, &bytes).error, EIO) << "served " << bytes;
  EXPECT_EQ(provider().calls("readRange").size(), 1u) << "chunk 0 of the old version was still cached";
  EXPECT_EQ(attributes(file).size, 10u);
  ASSERT_EQ(read(file, 0, 64, 64, &bytes).error, 0);
  EXPECT_EQ(bytes, "ABCDEFGHIJ");
}

// Two reads that each meet the change: the one that comes second finds the item already taken, and
// must not let the kernel's next read through before it has asked for the new size.
TEST_F(ReadWriteTest, ASecondReadMeetingTheSameChangeKeepsReadsFailingUntilTheKernelHasTheSize) {
  provider().addFile("f.txt", provider().rootFolder(), "0123456789abcdef");  // two chunks of 8 bytes
  const NodePtr file = lookup(account(), "f.txt");
  provider().replaceAtService(locked([&](auto&) { return file->kind.item()->remoteID; }), "ABCDEFGHIJ");
  std::promise<void> inFetch;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  provider().setHook("readRange", [&] {
    if (held.exchange(true)) return;
    inFetch.set_value();
    released.wait();
  });
  int laterError = 0;
  std::thread later([&] {
    std::string bytes;
    laterError = read(file, 8, 8, 64, &bytes).error;  // fetches with the old item, held in the fetch
  });
  inFetch.get_future().wait();
  std::string bytes;
  EXPECT_EQ(read(file, 0, 8, 64, &bytes).error, EIO);  // finds the change and takes it
  release.set_value();
  later.join();
  EXPECT_EQ(laterError, EIO);
  EXPECT_EQ(read(file, 0, 8, 64, &bytes).error, EIO) << "a read went through before the kernel had the size";
  EXPECT_EQ(attributes(file).size, 10u);
  ASSERT_EQ(read(file, 0, 64, 64, &bytes).error, 0);
  EXPECT_EQ(bytes, "ABCDEFGHIJ");
}

TEST_F(ReadWriteTest, LinkFilesAreServedFromTheirPropertyListAndRefuseWrites) {
  provider().addFile("Plan", provider().rootFolder(), "", "application/vnd.google-apps.document",
                     "https://docs.example.com/d/1");
  const NodePtr link = lookup(account(), "Plan.webloc");
  const std::string expected = locked([&](const TreeLock::Held& held) { return *link->synthesizedContent(held); });
  provider().clearCalls();
  std::string bytes;
  EXPECT_EQ(read(link, 0, 4096, 4096, &bytes).error, 0);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(read(link, 5, 4, 4096, &bytes).error, 0);
  EXPECT_EQ(bytes, expected.substr(5, 4));
  EXPECT_TRUE(provider().calls("readRange").empty());
  EXPECT_EQ(write(link, 0, "x").error, EACCES);
}

TEST_F(ReadWriteTest, StagedBytesAreReadAlsoBeyondTheRemoteSize) {
  const NodePtr file = remoteFile("data.bin", "0123456789abcdef");
  const auto written = write(file, 16, "XYZ");
  ASSERT_EQ(written.error, 0);
  EXPECT_EQ(written.value<0>(), 3u);
  EXPECT_EQ(attributes(file).size, 19u);
  std::string bytes;
  EXPECT_EQ(read(file, 14, 10, 64, &bytes).error, 0);
  EXPECT_EQ(bytes, "efXYZ");
}

TEST_F(ReadWriteTest, ReadErrors) {
  // One chunk: no read-ahead fetch can take the failure meant for the read's own.
  const NodePtr file = remoteFile("gone.bin", "01234567");
  ErrorLines log;
  // A folder.
  EXPECT_EQ(read(account(), 0, 1, 1).error, EISDIR);
  // Not an item of the volume.
  Awaited<std::size_t> foreign;
  volume()->read(std::make_shared<fsk::Item>(), 0, 1, std::make_shared<fsk::FileDataBuffer>(1), foreign.reply());
  EXPECT_EQ(foreign.get().error, EINVAL);
  // A provider failure: mapped and logged with the read's context.
  provider().failNext("readRange", std::make_exception_ptr(CloudError::notFound()));
  EXPECT_EQ(read(file, 0, 4, 4).error, ENOENT);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "read gone.bin at 0 failed (" + std::to_string(ENOENT) + "): notFound");
}

TEST_F(ReadWriteTest, WriteRefusals) {
  const NodePtr file = remoteFile("data.bin", "0123");
  EXPECT_EQ(write(file, -1, "x").error, EINVAL);
  Awaited<std::size_t> foreign;
  volume()->write("x", std::make_shared<fsk::Item>(), 0, foreign.reply());
  EXPECT_EQ(foreign.get().error, EINVAL);
}

TEST_F(ReadWriteTest, ACloseThatKeepsNoModesUploadsAfterTheQuietPeriod) {
  const NodePtr file = remoteFile("report.txt", "old");
  const std::string remoteID = locked([&](const TreeLock::Held&) { return file->kind.item()->remoteID; });
  open(file);
  ASSERT_EQ(write(file, 0, "new contents").error, 0);
  close(file, /*keepingModes=*/true);
  advance(10);
  waitForUploads();
  EXPECT_TRUE(provider().calls("replaceContents").empty()) << "still open";

  close(file);
  constexpr double kMargin = 0.125;
  advance(WriteBack::kQuietPeriod - kMargin);
  waitForUploads();
  EXPECT_TRUE(provider().calls("replaceContents").empty()) << "quiet period not over";
  advance(2 * kMargin);
  waitForUploads();
  EXPECT_EQ(provider().calls("replaceContents"), (std::vector<std::string>{"replaceContents report.txt"}));
  EXPECT_EQ(provider().contents(remoteID), "new contents");
  advance(60);
  waitForUploads();
  EXPECT_EQ(provider().calls("replaceContents").size(), 1u);
}

TEST_F(ReadWriteTest, UnmountUploadsEveryPendingFileInTurnBeforeAnswering) {
  const NodePtr a = newFile("a.txt");
  const NodePtr b = newFile("b.txt");
  const NodePtr c = newFile("c.txt");
  const NodePtr removed = newFile("removed.txt");
  for (const NodePtr& node : {a, b, c, removed}) {
    open(node);
    ASSERT_EQ(write(node, 0, "bytes of a file").error, 0);
  }
  // b is still open: unmount uploads it all the same. removed is gone from the tree: left alone.
  close(a);
  close(c);
  ASSERT_EQ(remove(removed, account(), "removed.txt").error, 0);
  provider().failNext("upload", std::make_exception_ptr(CloudError::offline()));
  provider().clearCalls();

  Awaited<> unmounted;
  volume()->unmount(unmounted.reply());
  EXPECT_EQ(unmounted.get().error, 0);
  const auto uploads = provider().calls("upload");
  EXPECT_EQ(uploads.size(), 3u);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_NE(std::find(uploads.begin(), uploads.end(), std::string("upload ") + name), uploads.end()) << name;
  }
  // The one that failed stays staged for a later attempt.
  EXPECT_EQ(locked([&](const TreeLock::Held& held) { return volume()->writeBack()->stagedNodes(held).size(); }), 1u);
}

// Records an earlier process left are pending uploads too: the unmount delivers them as it does the
// staged files, whether they wait for their next attempt or are being tried, and says it did only when
// it did.
TEST_F(ReadWriteTest, UnmountDeliversTheUploadsAnEarlierProcessLeft) {
  enum class AtUnmount { waitingForTheirRetry, beingTriedSlowly, stillRefused };
  for (const AtUnmount at : {AtUnmount::waitingForTheirRetry, AtUnmount::beingTriedSlowly, AtUnmount::stillRefused}) {
    SCOPED_TRACE(static_cast<int>(at));
    std::vector<Uuid> ids;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      PendingUpload left;
      left.id = Uuid::random();
      left.accountID = accounts.at(0).id;
      left.name = std::to_string(static_cast<int>(at)) + name;
      left.target = PendingUpload::Target::newFile();
      left.size = 4;
      left.state = PendingUpload::State::waiting();
      left.updatedAt = Date(500);
      ASSERT_TRUE(UploadQueue::save(left));
      writeFileAtomically(UploadQueue::dataURL(left.id), "left");
      ids.push_back(left.id);
    }
    std::atomic<bool> refusing{true};
    std::promise<void> slowReached, slowReleased;
    std::shared_future<void> released = slowReleased.get_future().share();
    std::atomic<int> reached{0};
    provider().setHook("upload", [&] {
      if (refusing) throw CloudError::http(503, "unavailable");
      if (at == AtUnmount::beingTriedSlowly) {
        if (++reached == 3) slowReached.set_value();
        released.wait();
      }
    });
    // Tried once when this process started, and refused.
    volume()->writeBack()->resumeUploads();
    waitForUploads();
    provider().clearCalls();
    refusing = at == AtUnmount::stillRefused;
    if (at == AtUnmount::beingTriedSlowly) {
      volume()->writeBack()->retryFailed();
      advance(0);
      slowReached.get_future().wait();
    }

    const qm::testing::LogLines log;
    Awaited<> unmounted;
    volume()->unmount(unmounted.reply());
    if (at == AtUnmount::beingTriedSlowly) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(unmounted.isAnswered()) << "answered while uploads were on their way";
      slowReleased.set_value();
    }
    EXPECT_EQ(unmounted.get().error, 0);
    const auto messages = log.messages();
    const bool flushed =
        std::find(messages.begin(), messages.end(), "unmount: pending uploads flushed") != messages.end();
    std::size_t recordsLeft = 0;
    for (const auto& id : ids) recordsLeft += pathExists(UploadQueue::recordURL(id)) ? 1 : 0;
    if (at == AtUnmount::stillRefused) {
      EXPECT_FALSE(flushed);
      EXPECT_NE(std::find(messages.begin(), messages.end(),
                          "unmount: 3 uploads could not be delivered; the next start resumes them"),
                messages.end())
          << ::testing::PrintToString(messages);
      EXPECT_EQ(recordsLeft, 3u);
    } else {
      EXPECT_TRUE(flushed) << ::testing::PrintToString(messages);
      EXPECT_EQ(provider().calls("upload").size(), 3u);
      EXPECT_EQ(recordsLeft, 0u);
    }
    provider().setHook("upload", {});
    // The next round starts from an empty uploads folder.
    for (const auto& id : ids) {
      std::filesystem::remove(UploadQueue::recordURL(id));
      std::filesystem::remove(UploadQueue::dataURL(id));
    }
  }
}

TEST_F(ReadWriteTest, UnmountWaitsForAnUploadAlreadyRunning) {
  const NodePtr node = newFile("busy.txt");
  ASSERT_EQ(write(node, 0, "written while an attempt ran").error, 0);
  close(node);
  // An attempt is under way (as far as the node says); it ends with the file still dirty.
  locked([&](const TreeLock::Held&) { FileUpload::at(*node).apply(FileUpload::Event::Kind::attemptBegins); });
  Awaited<> unmounted;
  volume()->unmount(unmounted.reply());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(unmounted.isAnswered());
  EXPECT_TRUE(provider().calls("upload").empty());
  locked([&](const TreeLock::Held&) { FileUpload::at(*node).apply(FileUpload::Event::Kind::attemptEnds); });
  EXPECT_EQ(unmounted.get().error, 0);
  EXPECT_EQ(provider().calls("upload"), (std::vector<std::string>{"upload busy.txt"}));
}

}  // namespace
}  // namespace qm::fs::testing
