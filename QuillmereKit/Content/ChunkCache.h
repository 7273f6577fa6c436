#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Mutex.h"
#include "Platform/ThreadSafety.h"
#include "QuillmereKit/Content/ChunkBuffer.h"
#include "QuillmereKit/Content/ChunkBufferPool.h"

namespace qm {

// The volume's read cache. Files (a caller's string key and a size) are divided into fixed-size
// chunks; each chunk is fetched once however many readers want it, kept in memory up to `capacity`
// chunks with least-recently-used eviction, and the chunks after a sequential read are fetched ahead.
// A file whose content may have changed must get a new key; the cache drops the old key's chunks
// only when told that its content is gone (forget).
//
// Read-ahead that no reader has asked for yet holds at most half the cache's chunks, shared by
// every reader: one sequential reader gets its whole read-ahead, and many at once get less each
// instead of evicting each other's read-ahead before it is read.
//
// A read is sequential when it belongs to a run of reads that meet end to start (in either order,
// since the kernel's reads of one stream may arrive slightly out of order) and that run began at the
// start of the file or had covered a whole chunk before this read. The kernel splits one large read
// of a random reader into several adjacent reads; those never cover a chunk, so a random reader
// fetches only the chunks it reads. A few runs are kept per file, so several readers of one file
// each count as sequential.
//
// Fetches run on the cache's own fixed set of fetch threads, never in a reader's thread: cancelling a
// reader neither stops a fetch nor ends its wait early. A fetch that a reader waits for always starts
// before any read-ahead fetch, and queued read-ahead beyond a small bound is dropped, so memory stays
// within `capacity` chunks plus `maxConcurrentFetches` chunks in flight (plus the chunks that readers
// are still copying from), however many reads arrive at once.
//
// A fetch writes straight into the chunk's buffer, and a read either copies once from the chunks into
// the reader's buffer or takes slices of the chunks themselves. A fetch may say, as its bytes land,
// how many of its first bytes are in place for good (bytesArrived): a read that needs no more of that
// chunk than those is answered from the buffer at once, before the fetch ends. A read that finds its
// chunk missing and starts deep inside it (a random reader) has the chunk fetched in two requests
// into the same buffer, from the read's page to the chunk's end and then the chunk's start, so that
// its own bytes come first; the chunk is still fetched, cached and evicted whole. Chunk buffers
// come from a pool of the cache's own, sized to the chunks that can be alive at once: each is made
// (and its pages faulted) once, and goes back to the pool when the chunk is evicted and its last
// reader is done with it. Only a chunk much shorter than the chunk size (the
// end of a small file) gets a buffer of its own length instead, so small files never hold whole
// chunk buffers.
//
// A chunk that comes back shorter than the file says it must be (min(chunkSize, size - chunk start))
// is never cached: the reads waiting for it fail with CloudError::invalidResponse and a later read
// fetches it again. A short read from a file system means end of file, so passing such bytes on would
// silently truncate or zero-fill the user's data.
class ChunkCache {
 public:
  // Writes the file's bytes from `offset` on into `into`, from its start, and returns how many it
  // wrote: into.size(), or fewer when the file ends sooner; never more. May be called on any fetch
  // thread, concurrently for different chunks, and once or twice (for two parts) per chunk.
  using Fetch = std::function<std::int64_t(std::int64_t offset, std::span<char> into)>;

  static constexpr std::int64_t kDefaultChunkSize = 4 * 1024 * 1024;
  static constexpr int kDefaultConcurrentFetches = 6;

  // `chunkSize` must be positive. The volume uses 4 MiB chunks, 6 chunks of read-ahead and 32 chunks.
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

  // Called by a Fetch on its fetch thread while it runs: the first `count` bytes of this call's `into`
  // hold the file's bytes for good and will not be written again, so reads that need no more of the chunk
  // than those may take them now. Does nothing on any other thread.
  static void bytesArrived(std::int64_t count);

  // Copies the bytes of `file` (`size` bytes long) from `offset` into `into`, up to into.size() bytes
  // or the end of the file, and returns how many it copied: 0 (without fetching) when offset >= size
  // or `into` is empty. Throws the error of the first chunk that the range needs and that could not
  // be fetched (read-ahead errors are dropped); `into` may then hold some of the bytes.
  std::int64_t read(const std::string& file, std::int64_t size, std::int64_t offset, std::span<char> into,
                    const Fetch& fetch) QM_EXCLUDES(mutex_);

 private:
  struct Job;

 public:
  // One read as it stood when it started: the chunks in memory and the fetches of the others. Lets
  // a caller answer a read of cached bytes on its own thread and wait for the others elsewhere,
  // without fetching anything twice.
  class Read {
   public:
    // Every byte the read covers is in memory, also bytes of a chunk whose fetch still runs:
    // copyInto() and slices() will not wait (they still throw if that fetch failed since).
    bool isReady() const;
    // The bytes the read covers: its length, cut at the end of the file.
    std::int64_t byteCount() const { return end_ - offset_; }
    // What read() returns, into `into` (as long as the read): waits for the fetches, throws the
    // error of the first chunk that could not be fetched.
    std::int64_t copyInto(std::span<char> into);
    // The same bytes without copying them: pieces of the chunks, each holding its chunk alive. Waits
    // and throws as copyInto() does; may be shorter than byteCount() as copyInto() may.
    struct Slice {
      std::shared_ptr<const ChunkBuffer> chunk;
      std::string_view bytes;
    };
    std::vector<Slice> slices();

   private:
    friend class ChunkCache;
    struct ChunkRef {
      std::shared_ptr<const ChunkBuffer> ready;
      std::shared_future<std::shared_ptr<const ChunkBuffer>> pending;
      std::shared_ptr<Job> fetching;  // with `pending`: the fetch, whose first bytes may be in place
    };
    // The part [lo, hi) of the read's i-th chunk that it covers.
    std::pair<std::size_t, std::size_t> partOf(std::size_t i) const;

    std::int64_t chunkSize_ = 0;
    std::int64_t offset_ = 0;
    std::int64_t end_ = 0;
    std::int64_t first_ = 0;
    std::vector<ChunkRef> chunks_;
  };

  // Starts a read of `length` bytes from `offset` as read() does (the fetches of missing chunks and
  // the read-ahead) without waiting for anything.
  Read startRead(const std::string& file, std::int64_t size, std::int64_t offset, std::size_t length,
                 const Fetch& fetch) QM_EXCLUDES(mutex_);

  // Drops every chunk of `file` and what the cache knows of its readers: the key's content is gone
  // (the file changed). Fetches of it already on their way still answer their readers but keep
  // nothing.
  void forget(const std::string& file) QM_EXCLUDES(mutex_);

  // Fetches queued and not yet started: those that a reader waits for, and read-ahead.
  struct QueuedFetches {
    std::size_t waitedFor = 0;
    std::size_t readAhead = 0;
  };
  QueuedFetches queuedFetches() const QM_EXCLUDES(mutex_);

  // Has every chunk buffer the cache can use made ahead, in the background, so that the first reads
  // need not make them. The volume calls it when it is mounted; until then nothing is held.
  void prepareBuffers() { pool_.fillInBackground(); }

  // The pool of full-size chunk buffers (for measurements and tests).
  const ChunkBufferPool& bufferPool() const { return pool_; }

 private:
  using Bytes = std::shared_ptr<const ChunkBuffer>;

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
    bool unreadAhead = false;  // fetched ahead, and no reader has asked for it yet
  };
  // Adjacent reads of one file: [start, end), and the clock value of its last read.
  struct Run {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint64_t used = 0;
  };
  // One chunk fetch, queued or running. `started` and `demanded` change only under the cache's
  // mutex; the fetch thread that runs a job owns `fetch` and `landedBefore` meanwhile. `length` and
  // `tailFrom` are set before the job is shared and never change.
  //
  // A job whose first reader starts deep inside the chunk fetches the chunk's tail from that reader's
  // page first and then its head, both into the chunk's buffer, so that the reader's bytes come
  // first; the chunk is cached only once both are in. Bytes land in that order: `arrived` counts
  // them in fetch order (the tail's, then the head's).
  struct Job {
    Key key;
    Fetch fetch;
    std::int64_t fileSize = 0;
    std::int64_t length = 0;    // the chunk's bytes: chunkSize, or fewer at the end of the file
    std::int64_t tailFrom = 0;  // where the first of two requests starts in the chunk; 0: one request
    std::int64_t landedBefore = 0;  // bytes (in fetch order) of the requests before the running one
    std::promise<Bytes> promise;
    std::shared_future<Bytes> future;
    bool demanded = false;  // a reader waits for it: it goes ahead of read-ahead
    bool started = false;
    std::stop_source stop;

    // A started fetch's buffer, while the fetch fills it.
    void setBuffer(std::shared_ptr<ChunkBuffer> room) QM_EXCLUDES(progressMutex);
    // The running request's first `count` bytes are in place for good.
    void noteArrived(std::int64_t count) QM_EXCLUDES(progressMutex);
    // The chunk's bytes [lo, hi) are in place and the fetch still runs.
    bool hasBytes(std::int64_t lo, std::int64_t hi) QM_EXCLUDES(progressMutex);
    // The fetch is over, whatever its outcome: readers go by its result from now on.
    void end() QM_EXCLUDES(progressMutex);
    // Waits until the chunk's bytes [lo, hi) are in place (and returns the buffer that holds them)
    // or the fetch is over (and returns nothing).
    std::shared_ptr<ChunkBuffer> waitForBytes(std::int64_t lo, std::int64_t hi) QM_EXCLUDES(progressMutex);

   private:
    // How many bytes, in fetch order, hold the chunk's bytes [lo, hi).
    std::int64_t landedFor(std::int64_t lo, std::int64_t hi) const;

    Mutex progressMutex;
    std::condition_variable progressed;
    std::shared_ptr<ChunkBuffer> buffer QM_GUARDED_BY(progressMutex);
    std::int64_t arrived QM_GUARDED_BY(progressMutex) = 0;
    bool ended QM_GUARDED_BY(progressMutex) = false;
  };
  // A chunk as a reader sees it: its bytes at once, or the fetch to wait for.
  using ChunkRef = Read::ChunkRef;
  // The fetch that runs on this thread, for bytesArrived().
  static thread_local Job* currentFetch_;

  // `firstNeeded`: where in the chunk the reader that demands it first needs bytes (0 for read-ahead).
  ChunkRef chunkTaskLocked(const Key& key, std::int64_t fileSize, const Fetch& fetch, bool demanded,
                           std::int64_t firstNeeded = 0) QM_REQUIRES(mutex_);
  // Enters the read [offset, end) of `file` into its runs and says whether it is sequential.
  bool noteReadLocked(const std::string& file, std::int64_t offset, std::int64_t end) QM_REQUIRES(mutex_);
  void storeLocked(const Key& key, Bytes data, bool unreadAhead) QM_REQUIRES(mutex_);
  // How many more chunks read-ahead may fetch now: read-ahead that nobody has read yet (queued,
  // running or cached) holds at most half the cache, however many readers read ahead at once.
  std::size_t readAheadRoomLocked() const QM_REQUIRES(mutex_);
  void dropExcessReadAheadLocked() QM_REQUIRES(mutex_);
  std::shared_ptr<Job> nextJobLocked() QM_REQUIRES(mutex_);

  void workerLoop() QM_EXCLUDES(mutex_);
  void runJob(const std::shared_ptr<Job>& job) QM_EXCLUDES(mutex_);
  // A buffer for a chunk of `length` bytes: one of the pool's, or one of its own for a short chunk.
  std::shared_ptr<ChunkBuffer> bufferFor(std::int64_t length);

  const std::int64_t chunkSize_;
  const int readAhead_;
  const int capacity_;
  const std::size_t maxQueuedReadAhead_;
  // Declared before the chunks, so that it outlives them; a buffer that outlives it is freed.
  ChunkBufferPool pool_;

  mutable Mutex mutex_;
  std::condition_variable workAvailable_;
  std::unordered_map<Key, Chunk, KeyHash> chunks_ QM_GUARDED_BY(mutex_);
  std::unordered_map<Key, std::shared_ptr<Job>, KeyHash> pending_ QM_GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::vector<Run>> runs_ QM_GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<Job>> demandQueue_ QM_GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<Job>> readAheadQueue_ QM_GUARDED_BY(mutex_);
  std::uint64_t clock_ QM_GUARDED_BY(mutex_) = 0;
  // Counts every push onto a queue, to know when to wake a fetch thread.
  std::uint64_t jobsQueued_ QM_GUARDED_BY(mutex_) = 0;
  bool stopping_ QM_GUARDED_BY(mutex_) = false;

  // A fixed pool: a chunk fetch never waits for another chunk fetch, only for the network and for
  // tasks of the shared pool (link resolution, token refresh).
  std::vector<std::thread> workers_;
};

}  // namespace qm
