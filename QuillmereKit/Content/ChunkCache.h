#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qm {

// The volume's read cache. Files (a caller's string key and a size) are divided into fixed-size
// chunks; each chunk is fetched once however many readers want it, kept in memory up to `capacity`
// chunks with least-recently-used eviction, and the chunks after a sequential read are fetched ahead.
// The cache never invalidates anything: a file whose content may have changed must get a new key.
//
// Fetches run on the cache's own fixed set of fetch threads, never in a reader's thread: cancelling a
// reader neither stops a fetch nor ends its wait early. A fetch that a reader waits for always starts
// before any read-ahead fetch, and queued read-ahead beyond a small bound is dropped, so memory stays
// within `capacity` chunks plus `maxConcurrentFetches` chunks in flight (plus the slices that readers
// are copying), however many reads arrive at once.
//
// A chunk that comes back shorter than the file says it must be (min(chunkSize, size - chunk start))
// is never cached: the reads waiting for it fail with CloudError::invalidResponse and a later read
// fetches it again. A short read from a file system means end of file, so passing such bytes on would
// silently truncate or zero-fill the user's data.
class ChunkCache {
 public:
  // Returns the file's bytes from `offset` on (fewer when the file ends sooner); may be called on any
  // fetch thread, concurrently for different chunks.
  using Fetch = std::function<std::string(std::int64_t offset, std::int64_t length)>;

  static constexpr std::int64_t kDefaultChunkSize = 4 * 1024 * 1024;
  static constexpr int kDefaultConcurrentFetches = 6;

  // `chunkSize` must be positive. The volume uses 4 MiB chunks, 3 chunks of read-ahead and 32 chunks.
  ChunkCache(std::int64_t chunkSize, int readAhead, int capacity,
             int maxConcurrentFetches = kDefaultConcurrentFetches);
  // Cancels the fetches in flight, fails the queued ones and joins the fetch threads. No read may
  // still be running.
  ~ChunkCache();
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  std::int64_t chunkSize() const { return chunkSize_; }
  int readAhead() const { return readAhead_; }
  int capacity() const { return capacity_; }

  // The bytes of `file` (`size` bytes long) from `offset` up to the smaller of offset + length and
  // size; empty (without fetching) when offset >= size or length <= 0. Throws the error of the first
  // chunk that the range needs and that could not be fetched (read-ahead errors are dropped).
  std::string read(const std::string& file, std::int64_t size, std::int64_t offset, std::int64_t length,
                   const Fetch& fetch);

  // Fetches queued and not yet started: those that a reader waits for, and read-ahead.
  struct QueuedFetches {
    std::size_t waitedFor = 0;
    std::size_t readAhead = 0;
  };
  QueuedFetches queuedFetches() const;

 private:
  using Bytes = std::shared_ptr<const std::string>;

  struct Key {
    std::string file;
    std::int64_t index = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct Chunk {
    Bytes data;
    std::uint64_t used = 0;
  };
  // One chunk fetch, queued or running.
  struct Job {
    Key key;
    Fetch fetch;
    std::int64_t fileSize = 0;
    std::promise<Bytes> promise;
    std::shared_future<Bytes> future;
    bool demanded = false;  // a reader waits for it: it goes ahead of read-ahead
    bool started = false;
    std::stop_source stop;
  };
  // A chunk as a reader sees it: its bytes at once, or the fetch to wait for.
  struct ChunkRef {
    Bytes ready;
    std::shared_future<Bytes> pending;
  };

  // These run with mutex_ held.
  ChunkRef chunkTaskLocked(const Key& key, std::int64_t fileSize, const Fetch& fetch, bool demanded);
  void storeLocked(const Key& key, Bytes data);
  void dropExcessReadAheadLocked();
  std::shared_ptr<Job> nextJobLocked();

  void workerLoop();
  void runJob(const std::shared_ptr<Job>& job);

  const std::int64_t chunkSize_;
  const int readAhead_;
  const int capacity_;
  const std::size_t maxQueuedReadAhead_;

  mutable std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::unordered_map<Key, Chunk, KeyHash> chunks_;
  std::unordered_map<Key, std::shared_ptr<Job>, KeyHash> pending_;
  std::unordered_map<std::string, std::int64_t> lastIndex_;
  std::deque<std::shared_ptr<Job>> demandQueue_;
  std::deque<std::shared_ptr<Job>> readAheadQueue_;
  std::uint64_t clock_ = 0;
  std::uint64_t jobsQueued_ = 0;  // counts every push onto a queue, to know when to wake a fetch thread
  bool stopping_ = false;

  // A fixed pool: a chunk fetch never waits for another chunk fetch, only for the network and for
  // tasks of the shared pool (link resolution, token refresh).
  std::vector<std::thread> workers_;
};

}  // namespace qm
