#include "QuillmereKit/Content/ChunkCache.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "Platform/Task.h"
#include "QuillmereKit/Content/ByteBufferPool.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

// The sequential-read table forgets everything but the current file beyond this many files.
constexpr std::size_t kMaxTrackedFiles = 256;
// Queued read-ahead beyond this (and beyond twice the read-ahead distance) drops its oldest fetches.
constexpr std::size_t kMinQueuedReadAhead = 16;

}  // namespace

std::size_t ChunkCache::KeyHash::operator()(const Key& key) const {
  const std::size_t h = std::hash<std::string>()(key.file);
  return h ^ (std::hash<std::int64_t>()(key.index) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

ChunkCache::ChunkCache(std::int64_t chunkSize, int readAhead, int capacity, int maxConcurrentFetches)
    : chunkSize_(chunkSize),
      readAhead_(readAhead),
      capacity_(capacity),
      maxQueuedReadAhead_(std::max(kMinQueuedReadAhead, 2 * static_cast<std::size_t>(std::max(readAhead, 0)))) {
  const int threads = std::max(maxConcurrentFetches, 1);
  workers_.reserve(threads);
  for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ChunkCache::~ChunkCache() {
  std::vector<std::shared_ptr<Job>> abandoned;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [key, job] : pending_) {
      if (job->started) {
        job->stop.request_stop();
      } else {
        abandoned.push_back(job);
      }
    }
    for (const auto& job : abandoned) pending_.erase(job->key);
    demandQueue_.clear();
    readAheadQueue_.clear();
  }
  workAvailable_.notify_all();
  for (const auto& job : abandoned) job->promise.set_exception(std::make_exception_ptr(CancellationError()));
  for (auto& worker : workers_) worker.join();
}

std::string ChunkCache::read(const std::string& file, std::int64_t size, std::int64_t offset, std::int64_t length,
                             const Fetch& fetch) {
  if (!(offset < size && length > 0)) return {};
  const std::int64_t end = length > size - offset ? size : offset + length;
  const std::int64_t first = offset / chunkSize_;
  const std::int64_t last = (end - 1) / chunkSize_;
  const std::int64_t lastChunkOfFile = (size - 1) / chunkSize_;

  std::vector<ChunkRef> refs;
  refs.reserve(static_cast<std::size_t>(last - first + 1));
  bool queuedWork = false;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t queuedBefore = jobsQueued_;
    const auto previous = lastIndex_.find(file);
    const bool sequential = previous == lastIndex_.end()
                                ? first == 0
                                : (first == previous->second || first == previous->second + 1);
    if (previous != lastIndex_.end()) {
      previous->second = last;
    } else {
      lastIndex_.emplace(file, last);
      if (lastIndex_.size() > kMaxTrackedFiles) {
        lastIndex_.clear();
        lastIndex_.emplace(file, last);
      }
    }
    // The read's own chunks are queued first; the fetch threads start them before any read-ahead.
    for (std::int64_t index = first; index <= last; ++index) {
      refs.push_back(chunkTaskLocked(Key{file, index}, size, fetch, true));
    }
    if (sequential) {
      const std::int64_t aheadEnd = std::min(last + readAhead_, lastChunkOfFile);
      for (std::int64_t index = last + 1; index <= aheadEnd; ++index) {
        chunkTaskLocked(Key{file, index}, size, fetch, false);
      }
    }
    queuedWork = jobsQueued_ != queuedBefore;
  }
  if (queuedWork) workAvailable_.notify_all();

  std::string result;
  result.reserve(static_cast<std::size_t>(end - offset));
  for (std::int64_t index = first; index <= last; ++index) {
    auto& ref = refs[static_cast<std::size_t>(index - first)];
    const Bytes bytes = ref.ready ? ref.ready : ref.pending.get();
    const std::int64_t chunkStart = index * chunkSize_;
    const auto lo = static_cast<std::size_t>(std::max(offset, chunkStart) - chunkStart);
    const auto hi = static_cast<std::size_t>(std::min(chunkStart + chunkSize_, end) - chunkStart);
    // Chunks are never cached short, so this only stops a read of a chunk that holds more than the
    // file's size says; kept so that no read ever reaches past the bytes it has.
    if (bytes->size() <= lo) return result;
    result.append(*bytes, lo, std::min(hi, bytes->size()) - lo);
    if (bytes->size() < hi) return result;
  }
  return result;
}

ChunkCache::QueuedFetches ChunkCache::queuedFetches() const {
  std::lock_guard lock(mutex_);
  QueuedFetches queued;
  for (const auto& [key, job] : pending_) {
    if (job->started) continue;
    ++(job->demanded ? queued.waitedFor : queued.readAhead);
  }
  return queued;
}

ChunkCache::ChunkRef ChunkCache::chunkTaskLocked(const Key& key, std::int64_t fileSize, const Fetch& fetch,
                                                 bool demanded) {
  ++clock_;
  if (const auto it = chunks_.find(key); it != chunks_.end()) {
    it->second.used = clock_;
    return ChunkRef{it->second.data, {}};
  }
  if (const auto it = pending_.find(key); it != pending_.end()) {
    const auto& job = it->second;
    if (demanded && !job->demanded && !job->started) {
      // Someone now waits for a queued read-ahead fetch: it moves up with the other waited-for ones.
      job->demanded = true;
      demandQueue_.push_back(job);
      ++jobsQueued_;
    }
    return ChunkRef{nullptr, job->future};
  }
  if (stopping_) {
    std::promise<Bytes> cancelled;
    cancelled.set_exception(std::make_exception_ptr(CancellationError()));
    return ChunkRef{nullptr, cancelled.get_future().share()};
  }
  auto job = std::make_shared<Job>();
  job->key = key;
  job->fetch = fetch;
  job->fileSize = fileSize;
  job->future = job->promise.get_future().share();
  job->demanded = demanded;
  pending_.emplace(key, job);
  ++jobsQueued_;
  if (demanded) {
    demandQueue_.push_back(job);
  } else {
    readAheadQueue_.push_back(job);
    dropExcessReadAheadLocked();
  }
  return ChunkRef{nullptr, job->future};
}

void ChunkCache::dropExcessReadAheadLocked() {
  while (readAheadQueue_.size() > maxQueuedReadAhead_) {
    const auto job = readAheadQueue_.front();
    readAheadQueue_.pop_front();
    if (job->started || job->demanded) continue;
    // Nobody waits for it (a waiter would have promoted it), so it can go without a trace.
    pending_.erase(job->key);
    job->promise.set_exception(std::make_exception_ptr(CancellationError()));
  }
}

void ChunkCache::storeLocked(const Key& key, Bytes data) {
  ++clock_;
  chunks_.insert_or_assign(key, Chunk{std::move(data), clock_});
  while (chunks_.size() > static_cast<std::size_t>(std::max(capacity_, 0))) {
    auto victim = chunks_.end();
    for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
      if (victim == chunks_.end() || it->second.used < victim->second.used) victim = it;
    }
    if (victim == chunks_.end()) break;
    chunks_.erase(victim);
  }
}

std::shared_ptr<ChunkCache::Job> ChunkCache::nextJobLocked() {
  for (auto* queue : {&demandQueue_, &readAheadQueue_}) {
    while (!queue->empty()) {
      auto job = std::move(queue->front());
      queue->pop_front();
      if (!job->started) return job;
    }
  }
  return nullptr;
}

void ChunkCache::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::shared_ptr<Job> job;
    workAvailable_.wait(lock, [&] { return stopping_ || (job = nextJobLocked()) != nullptr; });
    if (!job) return;
    job->started = true;
    lock.unlock();
    runJob(job);
    lock.lock();
  }
}

void ChunkCache::runJob(const std::shared_ptr<Job>& job) {
  const std::int64_t start = job->key.index * chunkSize_;
  const std::int64_t expected = std::min(chunkSize_, job->fileSize - start);
  std::exception_ptr failure;
  Bytes bytes;
  try {
    TaskScope scope(job->stop.get_token());
    auto fetched = job->fetch(start, chunkSize_);
    if (static_cast<std::int64_t>(fetched.size()) < expected) {
      throw CloudError::invalidResponse("The server sent less of the file than it holds.");
    }
    // An evicted chunk's memory goes back to the pool for the next fetch once its last reader is done.
    bytes = Bytes(new std::string(std::move(fetched)), [](const std::string* chunk) {
      ByteBufferPool::shared().give(std::move(*const_cast<std::string*>(chunk)));
      delete chunk;
    });
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    if (!failure) storeLocked(job->key, bytes);
    if (const auto it = pending_.find(job->key); it != pending_.end() && it->second == job) pending_.erase(it);
  }
  // The closure may hold the provider and the item; let them go before waking the readers.
  job->fetch = nullptr;
  if (failure) {
    job->promise.set_exception(failure);
  } else {
    job->promise.set_value(std::move(bytes));
  }
}

}  // namespace qm
