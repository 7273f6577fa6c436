#include "QuillmereKit/Content/ChunkCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/Task.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

char byteAt(std::int64_t position) { return static_cast<char>((position * 7 + 3) % 251); }

std::string fileBytes(std::int64_t offset, std::int64_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  for (std::int64_t i = 0; i < length; ++i) bytes[static_cast<std::size_t>(i)] = byteAt(offset + i);
  return bytes;
}

// What a fetch hands the cache: `bytes` written into the chunk's room.
std::int64_t answer(std::span<char> into, const std::string& bytes) {
  const std::size_t count = std::min(into.size(), bytes.size());
  std::memcpy(into.data(), bytes.data(), count);
  return static_cast<std::int64_t>(count);
}

// A read through the cache into a buffer of `length` bytes, as the volume's reads are.
std::string readInto(ChunkCache& cache, const std::string& file, std::int64_t size, std::int64_t offset,
                     std::int64_t length, const ChunkCache::Fetch& fetch) {
  std::string buffer(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), '\0');
  buffer.resize(static_cast<std::size_t>(cache.read(file, size, offset, std::span<char>(buffer), fetch)));
  return buffer;
}

// A fake file store behind the fetch closure: records every fetch (file, chunk offset) when it
// starts, can hold fetches at a gate, and can be scripted to fail or to answer short.
class FakeFiles {
 public:
  ChunkCache::Fetch fetchFor(const std::string& file, std::int64_t size) {
    return [this, file, size](std::int64_t offset, std::span<char> into) {
      const auto length = static_cast<std::int64_t>(into.size());
      {
        std::unique_lock lock(mutex_);
        calls_.push_back({file, offset});
        ++running_;
        maxRunning_ = std::max(maxRunning_, running_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !gated_; });
        --running_;
        if (const auto it = failures_.find({file, offset}); it != failures_.end()) {
          const auto error = it->second;
          failures_.erase(it);
          std::rethrow_exception(error);
        }
        if (const auto it = shortReplies_.find({file, offset}); it != shortReplies_.end()) {
          const auto cut = it->second;
          shortReplies_.erase(it);
          return answer(into, fileBytes(offset, cut));
        }
      }
      return answer(into, fileBytes(offset, std::max<std::int64_t>(0, std::min(length, size - offset))));
    };
  }

  void failOnce(const std::string& file, std::int64_t offset, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    failures_[{file, offset}] = std::move(error);
  }
  void answerShortOnce(const std::string& file, std::int64_t offset, std::int64_t length) {
    std::lock_guard lock(mutex_);
    shortReplies_[{file, offset}] = length;
  }
  void setGate(bool closed) {
    std::lock_guard lock(mutex_);
    gated_ = closed;
    changed_.notify_all();
  }
  // Bounded wait until `count` fetches have started.
  bool waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return calls_.size() >= count; });
  }
  bool waitForCall(const std::string& file, std::int64_t offset) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      return std::find(calls_.begin(), calls_.end(), std::pair{file, offset}) != calls_.end();
    });
  }
  std::vector<std::pair<std::string, std::int64_t>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t callCount(const std::string& file, std::int64_t offset) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), std::pair{file, offset}));
  }
  int maxRunning() const {
    std::lock_guard lock(mutex_);
    return maxRunning_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::int64_t>> calls_;
  std::map<std::pair<std::string, std::int64_t>, std::exception_ptr> failures_;
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> shortReplies_;
  bool gated_ = false;
  int running_ = 0;
  int maxRunning_ = 0;
};

constexpr std::int64_t kChunk = 100;

class ChunkCacheTest : public ::testing::Test {
 protected:
  std::string read(ChunkCache& cache, const std::string& file, std::int64_t size, std::int64_t offset,
                   std::int64_t length) {
    return readInto(cache, file, size, offset, length, files.fetchFor(file, size));
  }

  // With one fetch thread, read-ahead runs in the order it was queued: once a marker read-ahead
  // queued now has started, every read-ahead queued before it has started too.
  void drainReadAhead(ChunkCache& cache) {
    const std::string marker = "marker-" + std::to_string(markers++);
    read(cache, marker, 2 * kChunk, 0, 1);
    ASSERT_TRUE(files.waitForCall(marker, kChunk));
  }

  std::set<std::int64_t> fetchedChunks(const std::string& file, std::int64_t chunkSize = kChunk) const {
    std::set<std::int64_t> chunks;
    for (const auto& [name, offset] : files.calls()) {
      if (name == file) chunks.insert(offset / chunkSize);
    }
    return chunks;
  }

  FakeFiles files;
  int markers = 0;
};

TEST_F(ChunkCacheTest, EmptyReadsFetchNothing) {
  ChunkCache cache(kChunk, 3, 8);
  struct Case {
    std::int64_t size, offset, length;
  } cases[] = {{1000, 1000, 10}, {1000, 1500, 10}, {1000, 0, 0}, {1000, 10, -1}, {1000, -5, 10}, {0, 0, 10}};
  for (const auto& c : cases) {
    EXPECT_TRUE(read(cache, "f", c.size, c.offset, c.length).empty()) << c.offset << " " << c.length;
  }
  EXPECT_TRUE(files.calls().empty());
}

TEST_F(ChunkCacheTest, ReadAcrossChunksOfTheVolumeSize) {
  ChunkCache cache(ChunkCache::kDefaultChunkSize, 0, 32);
  const std::int64_t size = 3 * ChunkCache::kDefaultChunkSize;
  EXPECT_EQ(read(cache, "f", size, 4'194'300, 10), fileBytes(4'194'300, 10));
  EXPECT_EQ(fetchedChunks("f", ChunkCache::kDefaultChunkSize), (std::set<std::int64_t>{0, 1}));
}

TEST_F(ChunkCacheTest, ReadsAreCutAtTheEndOfTheFile) {
  ChunkCache cache(kChunk, 0, 8);
  EXPECT_EQ(read(cache, "f", 250, 180, 500), fileBytes(180, 70));
  // The last chunk is short because the file ends there, not because bytes are missing.
  EXPECT_EQ(read(cache, "f", 250, 240, 5), fileBytes(240, 5));
}

TEST_F(ChunkCacheTest, SequentialReadingFetchesAheadUpToTheLastChunk) {
  ChunkCache cache(kChunk, 3, 32, 1);
  EXPECT_EQ(read(cache, "big", 100 * kChunk, 0, 10), fileBytes(0, 10));
  drainReadAhead(cache);
  EXPECT_EQ(fetchedChunks("big"), (std::set<std::int64_t>{0, 1, 2, 3}));

  // A file of 2.5 chunks: read-ahead stops at chunk 2, which holds its last byte.
  EXPECT_EQ(read(cache, "small", 250, 0, 10), fileBytes(0, 10));
  drainReadAhead(cache);
  EXPECT_EQ(fetchedChunks("small"), (std::set<std::int64_t>{0, 1, 2}));
}

// Reads arrive as the kernel sends them: one large read of a reader becomes several adjacent reads.
TEST_F(ChunkCacheTest, OnlyARunOfAdjacentReadsThatCoveredAChunkOrBeganTheFileReadsAhead) {
  using Reads = std::vector<std::pair<std::int64_t, std::int64_t>>;  // offset, length
  const std::int64_t size = 100 * kChunk;
  struct Case {
    const char* name;
    Reads reads;
    std::set<std::int64_t> fetched;
  } cases[] = {
      {"a random reader's large reads, each split in pieces",
       {{50 * kChunk, 25}, {50 * kChunk + 25, 25}, {50 * kChunk + 50, 25}, {20 * kChunk, 25}, {20 * kChunk + 25, 25}},
       {20, 50}},
      {"reads of one chunk again and again", {{50 * kChunk, 10}, {50 * kChunk, 10}, {50 * kChunk + 5, 10}}, {50}},
      {"the next chunk, but not where the last read ended", {{50 * kChunk, 10}, {51 * kChunk, 10}}, {50, 51}},
      {"a reader that began at the start of the file", {{0, 10}}, {0, 1, 2}},
      {"a reader in the middle, once it has covered a chunk",
       {{50 * kChunk + 10, 60}, {50 * kChunk + 70, 50}, {50 * kChunk + 120, 10}},
       {50, 51, 52, 53}},
      {"pieces that arrive out of order still make one run",
       {{50 * kChunk + 60, 60}, {50 * kChunk, 30}, {50 * kChunk + 30, 30}, {50 * kChunk + 120, 10}},
       {50, 51, 52, 53}},
  };
  for (const auto& c : cases) {
    ChunkCache cache(kChunk, 2, 32, 1);
    const std::string file = std::string("f-") + c.name;
    for (const auto& [offset, length] : c.reads) {
      EXPECT_EQ(read(cache, file, size, offset, length), fileBytes(offset, length)) << c.name;
    }
    drainReadAhead(cache);
    EXPECT_EQ(fetchedChunks(file), c.fetched) << c.name;
  }
}

TEST_F(ChunkCacheTest, TwoSequentialReadersOfOneFileBothReadAhead) {
  ChunkCache cache(kChunk, 1, 32, 1);
  const std::int64_t size = 100 * kChunk;
  // Interleaved, each continuing its own run: a's read at 50 has covered a chunk, as has b's at 80.
  for (std::int64_t step = 0; step <= 10; ++step) {
    read(cache, "f", size, 40 * kChunk + 10 * step, 10);
    read(cache, "f", size, 70 * kChunk + 10 * step, 10);
  }
  drainReadAhead(cache);
  EXPECT_EQ(fetchedChunks("f"), (std::set<std::int64_t>{40, 41, 42, 70, 71, 72}));
}

TEST_F(ChunkCacheTest, ReadAheadNobodyHasReadYetHoldsAtMostHalfTheCache) {
  ChunkCache cache(kChunk, 3, 8, 1);  // room for 4 chunks of read-ahead
  const std::int64_t size = 100 * kChunk;
  const auto fetchA = files.fetchFor("a", size);
  const auto fetchB = files.fetchFor("b", size);
  files.setGate(true);
  std::vector<ChunkCache::Read> reads;
  const auto readAheadQueued = [&](const ChunkCache::Fetch& fetch, const std::string& file, std::int64_t offset,
                                   std::size_t length) {
    reads.push_back(cache.startRead(file, size, offset, length, fetch));
    return cache.queuedFetches().readAhead;
  };
  // The first reader gets its three chunks; the second only what is left of the room.
  EXPECT_EQ(readAheadQueued(fetchA, "a", 0, 10), 3u);
  EXPECT_EQ(readAheadQueued(fetchB, "b", 0, 10), 4u);
  // Reading on into a chunk fetched ahead gives its room back: the first reader's window moves on by
  // one; the second finds no room.
  EXPECT_EQ(readAheadQueued(fetchA, "a", 10, 100), 4u);
  EXPECT_EQ(readAheadQueued(fetchB, "b", 10, 10), 4u);
  files.setGate(false);
  for (auto& read : reads) {
    std::string buffer(static_cast<std::size_t>(read.byteCount()), '\0');
    EXPECT_EQ(read.copyInto(std::span<char>(buffer)), read.byteCount());
  }
  // Every fetch was queued above; these are all of them.
  ASSERT_TRUE(files.waitForCalls(7));
  EXPECT_EQ(fetchedChunks("a"), (std::set<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(fetchedChunks("b"), (std::set<std::int64_t>{0, 1}));
}

TEST_F(ChunkCacheTest, AStartedReadIsReadyOnlyWithEveryChunkInMemoryAndFetchesOnce) {
  ChunkCache cache(kChunk, 2, 32, 1);
  const auto fetch = files.fetchFor("f", 10 * kChunk);
  std::string buffer(50, '\0');
  // Nothing cached: not ready, but the chunk and its read-ahead are on their way; the failure of
  // that one fetch is what the read reports (a second fetch would have succeeded).
  files.setGate(true);
  files.failOnce("f", 0, std::make_exception_ptr(std::runtime_error("offline")));
  ChunkCache::Read first = cache.startRead("f", 10 * kChunk, 0, 50, fetch);
  EXPECT_FALSE(first.isReady());
  ASSERT_TRUE(files.waitForCall("f", 0));
  files.setGate(false);
  EXPECT_THROW(first.copyInto(std::span<char>(buffer)), std::runtime_error);
  EXPECT_EQ(files.callCount("f", 0), 1u);

  EXPECT_EQ(readInto(cache, "f", 10 * kChunk, 0, 50, fetch), fileBytes(0, 50));
  ASSERT_TRUE(files.waitForCall("f", 2 * kChunk));
  // Cached, also across chunks: ready at once; continuing into chunk 1 fetches chunk 3 ahead, as
  // read() does.
  for (const auto& [offset, length] : {std::pair{50, 40}, std::pair{90, 20}}) {
    ChunkCache::Read cached = cache.startRead("f", 10 * kChunk, offset, static_cast<std::size_t>(length), fetch);
    EXPECT_TRUE(cached.isReady());
    buffer.assign(static_cast<std::size_t>(length), '\0');
    EXPECT_EQ(cached.copyInto(std::span<char>(buffer)), length);
    EXPECT_EQ(buffer, fileBytes(offset, length));
  }
  ASSERT_TRUE(files.waitForCall("f", 3 * kChunk));
  // Past the end: ready, and nothing to copy.
  EXPECT_TRUE(cache.startRead("f", 10 * kChunk, 10 * kChunk, 10, fetch).isReady());
}

TEST_F(ChunkCacheTest, TheSequentialTableIsResetPastTwoHundredFiftySixFiles) {
  ChunkCache cache(kChunk, 1, 1024, 1);
  read(cache, "file-0", 100 * kChunk, 0, kChunk);  // fetches chunk 1 ahead
  for (int i = 1; i <= 256; ++i) read(cache, "file-" + std::to_string(i), kChunk, 0, 1);
  // file-0 was forgotten: a read of its chunk 1 is no longer the continuation of its chunk 0.
  read(cache, "file-0", 100 * kChunk, kChunk, 1);
  drainReadAhead(cache);
  EXPECT_EQ(fetchedChunks("file-0"), (std::set<std::int64_t>{0, 1}));
}

TEST_F(ChunkCacheTest, TenConcurrentReadersShareOneFetch) {
  ChunkCache cache(kChunk, 0, 8);
  files.setGate(true);
  std::vector<std::thread> readers;
  std::vector<std::string> results(10);
  for (int i = 0; i < 10; ++i) {
    readers.emplace_back([&, i] { results[i] = read(cache, "f", 1000, 10 * i, 5); });
  }
  ASSERT_TRUE(files.waitForCalls(1));
  files.setGate(false);
  for (auto& reader : readers) reader.join();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(results[i], fileBytes(10 * i, 5));
  EXPECT_EQ(files.callCount("f", 0), 1u);
}

TEST_F(ChunkCacheTest, EvictsTheLeastRecentlyUsedChunk) {
  ChunkCache cache(kChunk, 0, 3);
  const std::int64_t size = 10 * kChunk;
  for (std::int64_t chunk : {0, 1, 2}) read(cache, "f", size, chunk * kChunk, 1);
  read(cache, "f", size, 0, 1);           // chunk 0 used again: chunk 1 is now the oldest
  read(cache, "f", size, 3 * kChunk, 1);  // the fourth chunk evicts chunk 1
  read(cache, "f", size, 0, 1);
  read(cache, "f", size, 2 * kChunk, 1);
  EXPECT_EQ(files.callCount("f", 0), 1u);
  EXPECT_EQ(files.callCount("f", 2 * kChunk), 1u);
  read(cache, "f", size, kChunk, 1);
  EXPECT_EQ(files.callCount("f", kChunk), 2u);
}

TEST_F(ChunkCacheTest, ChunkBuffersAreReusedAcrossALongRead) {
  // 4 cached chunks and 2 fetches in flight: a read of 60 chunks cycles through a handful of buffers.
  ChunkCache cache(kChunk, 3, 4, 2);
  // A small file's only chunk holds a buffer of its own length, not one of the pool's.
  EXPECT_EQ(read(cache, "small", 30, 0, 30), fileBytes(0, 30));
  EXPECT_EQ(cache.bufferPool().madeBuffers(), 0u);

  const std::int64_t size = 60 * kChunk;
  for (std::int64_t offset = 0; offset < size; offset += 30) {
    ASSERT_EQ(read(cache, "f", size, offset, 30), fileBytes(offset, std::min<std::int64_t>(30, size - offset)));
  }
  EXPECT_GE(files.calls().size(), 61u);
  // Cached chunks and fetches in flight, plus those a fetch thread, a finished fetch's future or a
  // reader still holds; how many of those there are depends on thread timing, so the bound only says
  // that buffers are reused rather than made for each of the 60 chunks.
  EXPECT_LE(cache.bufferPool().madeBuffers(), 20u);
}

TEST_F(ChunkCacheTest, AFailedFetchFailsItsReadersAndIsFetchedAgain) {
  ChunkCache cache(kChunk, 0, 8);
  files.failOnce("f", kChunk, std::make_exception_ptr(CloudError::rateLimited()));
  try {
    read(cache, "f", 1000, 50, 100);
    FAIL() << "the read should fail";
  } catch (const CloudError& error) {
    EXPECT_EQ(error, CloudError::rateLimited());
  }
  EXPECT_EQ(read(cache, "f", 1000, 50, 100), fileBytes(50, 100));
  EXPECT_EQ(files.callCount("f", kChunk), 2u);
  EXPECT_EQ(files.callCount("f", 0), 1u);  // chunk 0 was cached although the read failed
}

// A file whose content is gone (it changed at the service) keeps nothing in the cache: neither its
// chunks in memory, nor a fetch that was on its way when it was forgotten, nor its queued read-ahead.
TEST_F(ChunkCacheTest, AForgottenFileKeepsNoChunkOfItsContent) {
  ChunkCache cache(kChunk, 2, 8, 1);
  EXPECT_EQ(read(cache, "f", 1000, 0, 10), fileBytes(0, 10));  // chunk 0, and chunks 1 and 2 ahead
  drainReadAhead(cache);
  cache.forget("f");
  EXPECT_EQ(read(cache, "f", 1000, 5, 10), fileBytes(5, 10));  // not sequential: no read-ahead
  EXPECT_EQ(read(cache, "f", 1000, kChunk + 5, 10), fileBytes(kChunk + 5, 10));
  EXPECT_EQ(files.callCount("f", 0), 2u);
  EXPECT_EQ(files.callCount("f", kChunk), 2u);

  // Forgotten while its fetch runs and its read-ahead waits behind it: the reader still gets its bytes,
  // and the read-ahead never starts.
  files.setGate(true);
  auto reader = std::async(std::launch::async, [&] { return read(cache, "g", 1000, 0, 10); });
  ASSERT_TRUE(files.waitForCall("g", 0));
  cache.forget("g");
  files.setGate(false);
  EXPECT_EQ(reader.get(), fileBytes(0, 10));
  drainReadAhead(cache);
  EXPECT_EQ(files.callCount("g", kChunk), 0u);
  EXPECT_EQ(read(cache, "g", 1000, 5, 10), fileBytes(5, 10));
  EXPECT_EQ(files.callCount("g", 0), 2u) << "a fetch forgotten on its way was cached";
}

TEST_F(ChunkCacheTest, AFailedReadAheadIsDroppedAndFetchedAgainWhenRead) {
  ChunkCache cache(kChunk, 1, 8, 1);
  files.failOnce("f", kChunk, std::make_exception_ptr(CloudError::offline()));
  EXPECT_EQ(read(cache, "f", 1000, 0, 10), fileBytes(0, 10));
  drainReadAhead(cache);
  EXPECT_EQ(read(cache, "f", 1000, kChunk, 10), fileBytes(kChunk, 10));
  EXPECT_EQ(files.callCount("f", kChunk), 2u);
}

TEST_F(ChunkCacheTest, AShortChunkInsideTheFileFailsTheReadAndIsNeverCached) {
  struct Case {
    const char* name;
    std::int64_t sent;
  } cases[] = {{"empty", 0}, {"part of the chunk", 40}, {"one byte short", kChunk - 1}};
  for (const auto& c : cases) {
    ChunkCache cache(kChunk, 0, 8);
    files.answerShortOnce("f", kChunk, c.sent);
    try {
      read(cache, "f", 1000, kChunk, 10);
      ADD_FAILURE() << c.name << ": the read should fail";
    } catch (const CloudError& error) {
      EXPECT_EQ(error.kind(), CloudError::Case::invalidResponse) << c.name;
    }
    EXPECT_EQ(read(cache, "f", 1000, kChunk, 10), fileBytes(kChunk, 10)) << c.name;
  }
}

TEST_F(ChunkCacheTest, AFileThatEndsBeforeItsSizeFailsTheReadOfItsTail) {
  ChunkCache cache(kChunk, 0, 8);
  // The fetch closure knows 150 bytes; the caller believes in 250.
  EXPECT_THROW(readInto(cache, "f", 250, 120, 100, files.fetchFor("f", 150)), CloudError);
  EXPECT_THROW(readInto(cache, "f", 250, 200, 10, files.fetchFor("f", 150)), CloudError);
}

// Bounded wait until the cache's queue holds the given fetches.
bool waitForQueue(const ChunkCache& cache, std::size_t waitedFor, std::size_t readAhead) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto queued = cache.queuedFetches();
    if (queued.waitedFor == waitedFor && queued.readAhead == readAhead) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST_F(ChunkCacheTest, FetchesThatReadersWaitForGoAheadOfReadAhead) {
  ChunkCache cache(kChunk, 3, 32, 1);
  // Chunks 10 and 11 cached, by reads that start no read-ahead: the run has not covered a chunk yet.
  read(cache, "a", 100 * kChunk, 10 * kChunk, 60);
  read(cache, "a", 100 * kChunk, 10 * kChunk + 60, 60);
  files.setGate(true);
  std::thread busy([&] { read(cache, "x", 100 * kChunk, 50 * kChunk, 1); });
  ASSERT_TRUE(files.waitForCall("x", 50 * kChunk));

  read(cache, "a", 100 * kChunk, 11 * kChunk + 20, 1);  // cached; a12, a13, a14 queued as read-ahead
  ASSERT_TRUE(waitForQueue(cache, 0, 3));
  std::thread waiter([&] { read(cache, "b", 100 * kChunk, 50 * kChunk, 1); });
  ASSERT_TRUE(waitForQueue(cache, 1, 3));
  std::thread promoter([&] { read(cache, "a", 100 * kChunk, 14 * kChunk, 1); });  // now waited for
  ASSERT_TRUE(waitForQueue(cache, 2, 2));

  files.setGate(false);
  busy.join();
  waiter.join();
  promoter.join();
  drainReadAhead(cache);
  // The marker's own fetch is waited for, so it may go ahead of a13 when a12 is still running as the
  // marker is read: only the order of the other fetches is the cache's.
  using Call = std::pair<std::string, std::int64_t>;
  std::vector<Call> calls = files.calls();
  std::erase_if(calls, [](const Call& call) { return call.first.starts_with("marker-"); });
  const std::vector<Call> expected = {{"a", 10 * kChunk}, {"a", 11 * kChunk}, {"x", 50 * kChunk},
                                      {"b", 50 * kChunk}, {"a", 14 * kChunk}, {"a", 12 * kChunk},
                                      {"a", 13 * kChunk}};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(files.maxRunning(), 1);
}

// A fetch that lands the first `held` bytes of its chunk, says so, and holds the rest back until it
// is let go; then it lands the rest or fails.
class HalfLandedFetch {
 public:
  explicit HalfLandedFetch(std::int64_t held) : held_(held) {}

  ChunkCache::Fetch fetch() {
    return [this](std::int64_t offset, std::span<char> into) {
      const std::string bytes = fileBytes(offset, static_cast<std::int64_t>(into.size()));
      std::memcpy(into.data(), bytes.data(), static_cast<std::size_t>(held_));
      ChunkCache::bytesArrived(held_);
      std::unique_lock lock(mutex_);
      ++calls_;
      changed_.wait(lock, [&] { return released_; });
      if (fail_) throw CloudError::offline();
      std::memcpy(into.data() + held_, bytes.data() + held_, into.size() - static_cast<std::size_t>(held_));
      ChunkCache::bytesArrived(static_cast<std::int64_t>(into.size()));
      return static_cast<std::int64_t>(into.size());
    };
  }
  // Only the first call counts.
  void release(bool fail) {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    fail_ = fail;
    changed_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  const std::int64_t held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool fail_ = false;
  int calls_ = 0;
};

TEST_F(ChunkCacheTest, AReadOfBytesThatLandedIsAnsweredBeforeItsChunkIsWhole) {
  for (const bool restFails : {false, true}) {
    ChunkCache cache(kChunk, 0, 8, 1);
    HalfLandedFetch landing(50);
    const auto fetch = landing.fetch();
    // Answered while the fetch still holds the rest of the chunk back; read on another thread, so
    // that a read that waited for the whole chunk fails here instead of hanging the test.
    auto early = std::async(std::launch::async, [&] { return readInto(cache, "f", 1000, 110, 40, fetch); });
    const struct LetGo {
      HalfLandedFetch& fetch;
      ~LetGo() { fetch.release(false); }
    } letGo{landing};
    ASSERT_EQ(early.wait_for(10s), std::future_status::ready) << restFails;
    EXPECT_EQ(early.get(), fileBytes(110, 40));
    // Such a read is ready as it starts, so the caller answers it on its own thread; one that needs
    // a byte more is not.
    ChunkCache::Read landed = cache.startRead("f", 1000, 120, 30, fetch);
    EXPECT_TRUE(landed.isReady());
    std::string buffer(30, '\0');
    EXPECT_EQ(landed.copyInto(std::span<char>(buffer)), 30);
    EXPECT_EQ(buffer, fileBytes(120, 30));
    EXPECT_FALSE(cache.startRead("f", 1000, 120, 31, fetch).isReady());
    // A read that needs more than landed waits for the fetch and gets its outcome (or, when it
    // starts after a failure, fails the same way with a fetch of its own).
    auto late = std::async(std::launch::async, [&] { return readInto(cache, "f", 1000, 140, 20, fetch); });
    landing.release(restFails);
    if (restFails) {
      EXPECT_THROW(late.get(), CloudError);
      // A chunk that never came whole is not kept: its bytes are fetched again.
      EXPECT_EQ(read(cache, "f", 1000, 110, 10), fileBytes(110, 10));
      EXPECT_EQ(files.callCount("f", kChunk), 1u);
    } else {
      EXPECT_EQ(late.get(), fileBytes(140, 20));
      EXPECT_EQ(readInto(cache, "f", 1000, 100, 100, fetch), fileBytes(100, 100));
      EXPECT_EQ(landing.calls(), 1);
    }
  }
}

// Fetches that record the range of each call and hold back the call at `heldAt` until released
// (failing it once, if asked).
class HeldPartFetch {
 public:
  explicit HeldPartFetch(std::int64_t heldAt) : heldAt_(heldAt) {}

  ChunkCache::Fetch fetch(std::int64_t size) {
    return [this, size](std::int64_t offset, std::span<char> into) {
      {
        std::unique_lock lock(mutex_);
        calls_.emplace_back(offset, static_cast<std::int64_t>(into.size()));
        changed_.wait(lock, [&] { return offset != heldAt_ || released_; });
        if (offset == heldAt_ && fail_) {
          fail_ = false;
          throw CloudError::offline();
        }
      }
      return answer(into, fileBytes(offset, std::min(static_cast<std::int64_t>(into.size()), size - offset)));
    };
  }
  void release(bool fail) {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    fail_ = fail;
    changed_.notify_all();
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  const std::int64_t heldAt_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls_;
  bool released_ = false;
  bool fail_ = false;
};

TEST_F(ChunkCacheTest, AReadDeepInAMissingChunkHasTheChunksTailFetchedFirst) {
  constexpr std::int64_t kBig = 1 << 20;  // the tail goes first from 256 KiB into a chunk on
  using Calls = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    const char* label;
    std::int64_t size;
    std::int64_t offset;
    std::int64_t tailFrom;  // where the first request starts; -1: one request for the chunk
  };
  const Case cases[] = {
      {"deep in a chunk: from the read's page", 3 * kBig, kBig + 600'000, kBig + 598'016},
      {"in the file's last, short chunk", 2 * kBig + 700'000, 2 * kBig + 650'000, 2 * kBig + 647'168},
      {"near the chunk's start: one request", 3 * kBig, kBig + 100'000, -1},
  };
  for (const auto& c : cases) {
    for (const bool headFails : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (headFails ? ", the head fails" : ""));
      ChunkCache cache(kBig, 0, 4, 1);
      const std::int64_t chunkStart = c.offset / kBig * kBig;
      const std::int64_t chunkLength = std::min(kBig, c.size - chunkStart);
      HeldPartFetch parts(c.tailFrom < 0 ? -1 : chunkStart);
      const auto fetch = parts.fetch(c.size);
      // The read's own bytes come while the chunk's head is still held back (read on another
      // thread, so that a read that waited for the whole chunk fails here instead of hanging).
      auto own = std::async(std::launch::async, [&] { return readInto(cache, "f", c.size, c.offset, 4, fetch); });
      const struct LetGo {
        HeldPartFetch& parts;
        ~LetGo() { parts.release(false); }
      } letGo{parts};
      ASSERT_EQ(own.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(own.get(), fileBytes(c.offset, 4));
      if (c.tailFrom < 0) {
        EXPECT_EQ(parts.calls(), (Calls{{chunkStart, chunkLength}}));
        break;
      }
      // A read of the head waits for it, and gets its outcome.
      ChunkCache::Read head = cache.startRead("f", c.size, chunkStart + 10, 20, fetch);
      EXPECT_FALSE(head.isReady());
      parts.release(headFails);
      std::string buffer(20, '\0');
      if (headFails) {
        EXPECT_THROW(head.copyInto(std::span<char>(buffer)), CloudError);
      } else {
        EXPECT_EQ(head.copyInto(std::span<char>(buffer)), 20);
        EXPECT_EQ(buffer, fileBytes(chunkStart + 10, 20));
      }
      EXPECT_EQ(parts.calls(),
                (Calls{{c.tailFrom, chunkStart + chunkLength - c.tailFrom}, {chunkStart, c.tailFrom - chunkStart}}));
      // Cached whole once both parts are in; fetched again (in one request) when the head failed.
      EXPECT_EQ(readInto(cache, "f", c.size, chunkStart, chunkLength, fetch), fileBytes(chunkStart, chunkLength));
      EXPECT_EQ(parts.calls().size(), headFails ? 3u : 2u);
    }
  }
}

TEST_F(ChunkCacheTest, ABurstOfReadsStartsNoMoreFetchesThanTheBound) {
  ChunkCache cache(kChunk, 3, 64, 2);
  files.setGate(true);
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] { read(cache, "f" + std::to_string(i), 100 * kChunk, 0, 1); });
  }
  // Each read waits for its chunk 0 and queues three chunks of read-ahead; queued read-ahead
  // beyond the bound is dropped rather than piling up.
  ASSERT_TRUE(files.waitForCalls(2));
  files.setGate(false);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(files.maxRunning(), 2);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(files.callCount("f" + std::to_string(i), 0), 1u);
}

TEST_F(ChunkCacheTest, CancellingAReaderDoesNotCancelItsFetch) {
  ChunkCache cache(kChunk, 0, 8);
  std::atomic<bool> fetchSawCancellation = false;
  files.setGate(true);
  auto fetch = files.fetchFor("f", 1000);
  auto reader = runTask([&] {
    return readInto(cache, "f", 1000, 0, 10, [&](std::int64_t offset, std::span<char> into) {
      const std::int64_t count = fetch(offset, into);
      fetchSawCancellation = Task::isCancelled();
      return count;
    });
  });
  ASSERT_TRUE(files.waitForCalls(1));
  reader.cancel();
  files.setGate(false);
  EXPECT_EQ(reader.value(), fileBytes(0, 10));
  EXPECT_FALSE(fetchSawCancellation);
}

TEST_F(ChunkCacheTest, DestroyingTheCacheCancelsItsFetches) {
  std::atomic<bool> cancelled = false;
  {
    ChunkCache cache(kChunk, 3, 8, 1);
    std::atomic<bool> started = false;
    // A read-ahead fetch that runs until it is cancelled; the queued ones behind it never start.
    auto slow = [&](std::int64_t offset, std::span<char> into) {
      if (offset == 0) return answer(into, fileBytes(offset, static_cast<std::int64_t>(into.size())));
      started = true;
      while (!Task::isCancelled()) std::this_thread::sleep_for(1ms);
      cancelled = true;
      throw CancellationError();
    };
    readInto(cache, "f", 100 * kChunk, 0, 1, slow);
    while (!started) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace qm
