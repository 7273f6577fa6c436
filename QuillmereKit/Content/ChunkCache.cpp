#include "QuillmereKit/Content/ChunkCache.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "Platform/Task.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

// The sequential-read table forgets everything but the current file beyond this many files.
constexpr std::size_t kMaxTrackedFiles = 256;
// Runs kept per file: the least recently read one makes way for a new one.
constexpr std::size_t kMaxRunsPerFile = 8;
// Queued read-ahead beyond this (and beyond twice the read-ahead distance) drops its oldest fetches.
constexpr std::size_t kMinQueuedReadAhead = 16;
// A reader that first needs a chunk this far or further into it has the chunk's tail fetched first,
// from its page on. Closer to the start, the head's bytes cost less than a second request.
constexpr std::int64_t kTailFirstFrom = 256 * 1024;
constexpr std::int64_t kPageSize = 4096;

}  // namespace

thread_local ChunkCache::Job* ChunkCache::currentFetch_ = nullptr;

void ChunkCache::bytesArrived(std::int64_t count) {
  if (currentFetch_) currentFetch_->noteArrived(count);
}

void ChunkCache::Job::setBuffer(std::shared_ptr<ChunkBuffer> room) {
  MutexLock lock(progressMutex);
  buffer = std::move(room);
}

void ChunkCache::Job::noteArrived(std::int64_t count) {
  {
    MutexLock lock(progressMutex);
    const std::int64_t landed = landedBefore + count;
    if (ended || landed <= arrived) return;
    arrived = landed;
  }
  progressed.notify_all();
}

std::int64_t ChunkCache::Job::landedFor(std::int64_t lo, std::int64_t hi) const {
  if (tailFrom == 0) return hi;
  if (lo >= tailFrom) return hi - tailFrom;
  if (hi <= tailFrom) return length - tailFrom + hi;
  return length;  // across the two parts: the whole chunk
}

bool ChunkCache::Job::hasBytes(std::int64_t lo, std::int64_t hi) {
  MutexLock lock(progressMutex);
  return !ended && arrived >= landedFor(lo, hi);
}

void ChunkCache::Job::end() {
  {
    MutexLock lock(progressMutex);
    ended = true;
    buffer.reset();
  }
  progressed.notify_all();
}

std::shared_ptr<ChunkBuffer> ChunkCache::Job::waitForBytes(std::int64_t lo, std::int64_t hi) {
  const std::int64_t count = landedFor(lo, hi);
  MutexLock lock(progressMutex);
  lock.wait(progressed, [&]() QM_REQUIRES(progressMutex) { return ended || arrived >= count; });
  return ended ? nullptr : buffer;
}

std::size_t ChunkCache::KeyHash::operator()(const Key& key) const {
  const std::size_t h = std::hash<std::string>()(key.file);
  return h ^ (std::hash<std::int64_t>()(key.index) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

ChunkCache::ChunkCache(std::int64_t chunkSize, int readAhead, int capacity, int maxConcurrentFetches)
    : chunkSize_(chunkSize),
      readAhead_(readAhead),
      capacity_(capacity),
      maxQueuedReadAhead_(std::max(kMinQueuedReadAhead, 2 * static_cast<std::size_t>(std::max(readAhead, 0)))),
      // Every chunk the cache keeps, plus one for each fetch in flight: what a sequential reader
      // cycles through.
      pool_(static_cast<std::size_t>(chunkSize), static_cast<std::size_t>(std::max(capacity, 0)) +
                                                     static_cast<std::size_t>(std::max(maxConcurrentFetches, 1))) {
  const int threads = std::max(maxConcurrentFetches, 1);
  workers_.reserve(threads);
  for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ChunkCache::~ChunkCache() {
  std::vector<std::shared_ptr<Job>> abandoned;
  {
    MutexLock lock(mutex_);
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
  for (const auto& job : abandoned) {
    job->promise.set_exception(std::make_exception_ptr(CancellationError()));
    job->end();
  }
  for (auto& worker : workers_) worker.join();
}

std::int64_t ChunkCache::read(const std::string& file, std::int64_t size, std::int64_t offset, std::span<char> into,
                              const Fetch& fetch) {
  return startRead(file, size, offset, into.size(), fetch).copyInto(into);
}

ChunkCache::Read ChunkCache::startRead(const std::string& file, std::int64_t size, std::int64_t offset,
                                       std::size_t length, const Fetch& fetch) {
  Read read;
  read.chunkSize_ = chunkSize_;
  const auto count = static_cast<std::int64_t>(length);
  if (!(offset >= 0 && offset < size && count > 0)) return read;
  read.offset_ = offset;
  read.end_ = count > size - offset ? size : offset + count;
  read.first_ = offset / chunkSize_;
  const std::int64_t last = (read.end_ - 1) / chunkSize_;
  const std::int64_t lastChunkOfFile = (size - 1) / chunkSize_;

  read.chunks_.reserve(static_cast<std::size_t>(last - read.first_ + 1));
  bool queuedWork = false;
  {
    MutexLock lock(mutex_);
    const std::uint64_t queuedBefore = jobsQueued_;
    const bool sequential = noteReadLocked(file, read.offset_, read.end_);
    // The read's own chunks are queued first; the fetch threads start them before any read-ahead.
    for (std::int64_t index = read.first_; index <= last; ++index) {
      const std::int64_t firstNeeded = index == read.first_ ? read.offset_ - index * chunkSize_ : 0;
      read.chunks_.push_back(chunkTaskLocked(Key{file, index}, size, fetch, true, firstNeeded));
    }
    if (sequential) {
      const std::int64_t aheadEnd = std::min(last + readAhead_, lastChunkOfFile);
      std::size_t room = readAheadRoomLocked();
      for (std::int64_t index = last + 1; index <= aheadEnd; ++index) {
        const Key key{file, index};
        if (!chunks_.contains(key) && !pending_.contains(key)) {
          if (room == 0) break;
          --room;
        }
        chunkTaskLocked(key, size, fetch, false);
      }
    }
    queuedWork = jobsQueued_ != queuedBefore;
  }
  if (queuedWork) workAvailable_.notify_all();
  return read;
}

bool ChunkCache::Read::isReady() const {
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const ChunkRef& chunk = chunks_[i];
    if (chunk.ready) continue;
    const auto [lo, hi] = partOf(i);
    if (!chunk.fetching || !chunk.fetching->hasBytes(static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi))) {
      return false;
    }
  }
  return true;
}

std::pair<std::size_t, std::size_t> ChunkCache::Read::partOf(std::size_t i) const {
  const std::int64_t chunkStart = (first_ + static_cast<std::int64_t>(i)) * chunkSize_;
  return {static_cast<std::size_t>(std::max(offset_, chunkStart) - chunkStart),
          static_cast<std::size_t>(std::min(chunkStart + chunkSize_, end_) - chunkStart)};
}

std::int64_t ChunkCache::Read::copyInto(std::span<char> into) {
  std::int64_t copied = 0;
  for (const Slice& slice : slices()) {
    const std::size_t count = std::min(slice.bytes.size(), into.size() - static_cast<std::size_t>(copied));
    std::memcpy(into.data() + copied, slice.bytes.data(), count);
    copied += static_cast<std::int64_t>(count);
  }
  return copied;
}

std::vector<ChunkCache::Read::Slice> ChunkCache::Read::slices() {
  std::vector<Slice> out;
  out.reserve(chunks_.size());
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    auto& ref = chunks_[i];
    const auto [lo, hi] = partOf(i);
    if (!ref.ready && ref.fetching) {
      // The bytes this read needs may be in place before the whole chunk is.
      if (std::shared_ptr<ChunkBuffer> filling = ref.fetching->waitForBytes(static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi))) {
        const std::string_view piece(filling->room().data() + lo, hi - lo);
        out.push_back(Slice{std::move(filling), piece});
        continue;
      }
    }
    Bytes chunk = ref.ready ? std::move(ref.ready) : ref.pending.get();
    const std::string_view bytes = chunk->bytes();
    // Chunks are never cached short, so this only stops a read of a chunk that holds less than the
    // file's size says; kept so that no read ever reaches past the bytes it has.
    if (bytes.size() <= lo) break;
    const std::string_view piece = bytes.substr(lo, std::min(hi, bytes.size()) - lo);
    out.push_back(Slice{std::move(chunk), piece});
    if (bytes.size() < hi) break;
  }
  return out;
}

void ChunkCache::forget(const std::string& file) {
  std::vector<std::shared_ptr<Job>> dropped;
  {
    MutexLock lock(mutex_);
    std::erase_if(chunks_, [&file](const auto& entry) { return entry.first.file == file; });
    // A fetch is cached only while it is still the chunk's pending one. Read-ahead of the file that
    // has not started never will: nobody waits for it.
    std::erase_if(pending_, [&file](const auto& entry) { return entry.first.file == file; });
    std::erase_if(readAheadQueue_, [&](const std::shared_ptr<Job>& job) {
      if (job->key.file != file || job->started || job->demanded) return false;
      dropped.push_back(job);
      return true;
    });
    runs_.erase(file);
  }
  for (const auto& job : dropped) {
    job->promise.set_exception(std::make_exception_ptr(CancellationError()));
    job->end();
  }
}

ChunkCache::QueuedFetches ChunkCache::queuedFetches() const {
  MutexLock lock(mutex_);
  QueuedFetches queued;
  for (const auto& [key, job] : pending_) {
    if (job->started) continue;
    ++(job->demanded ? queued.waitedFor : queued.readAhead);
  }
  return queued;
}

ChunkCache::ChunkRef ChunkCache::chunkTaskLocked(const Key& key, std::int64_t fileSize, const Fetch& fetch,
                                                 bool demanded, std::int64_t firstNeeded) {
  ++clock_;
  if (const auto it = chunks_.find(key); it != chunks_.end()) {
    it->second.used = clock_;
    if (demanded) it->second.unreadAhead = false;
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
    return ChunkRef{nullptr, job->future, job};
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
  job->length = std::min(chunkSize_, fileSize - key.index * chunkSize_);
  if (demanded && firstNeeded >= kTailFirstFrom) job->tailFrom = firstNeeded / kPageSize * kPageSize;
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
  return ChunkRef{nullptr, job->future, job};
}

void ChunkCache::dropExcessReadAheadLocked() {
  while (readAheadQueue_.size() > maxQueuedReadAhead_) {
    const auto job = readAheadQueue_.front();
    readAheadQueue_.pop_front();
    if (job->started || job->demanded) continue;
    // Nobody waits for it (a waiter would have promoted it), so it can go without a trace.
    pending_.erase(job->key);
    job->promise.set_exception(std::make_exception_ptr(CancellationError()));
    job->end();
  }
}

bool ChunkCache::noteReadLocked(const std::string& file, std::int64_t offset, std::int64_t end) {
  ++clock_;
  auto it = runs_.find(file);
  if (it == runs_.end()) {
    if (runs_.size() >= kMaxTrackedFiles) runs_.clear();
    it = runs_.emplace(file, std::vector<Run>{}).first;
  }
  auto& runs = it->second;
  const auto joins = [&](const Run& run) { return run.end == offset || run.start == end; };
  auto run = std::find_if(runs.begin(), runs.end(), joins);
  if (run == runs.end()) {
    if (runs.size() >= kMaxRunsPerFile) {
      runs.erase(std::min_element(runs.begin(), runs.end(),
                                  [](const Run& a, const Run& b) { return a.used < b.used; }));
    }
    runs.push_back(Run{offset, end, clock_});
    return offset == 0;
  }
  const bool coveredAChunk = run->end - run->start >= chunkSize_;
  run->start = std::min(run->start, offset);
  run->end = std::max(run->end, end);
  run->used = clock_;
  // A read that arrived between two runs joins them into one.
  const Run joined = *run;
  const auto other = std::find_if(runs.begin(), runs.end(), [&](const Run& r) {
    return &r != &*run && (r.end == joined.start || r.start == joined.end);
  });
  if (other != runs.end()) {
    run->start = std::min(joined.start, other->start);
    run->end = std::max(joined.end, other->end);
    runs.erase(other);
  }
  return joined.start == 0 || coveredAChunk;
}

std::size_t ChunkCache::readAheadRoomLocked() const {
  const auto budget = static_cast<std::size_t>(std::max(capacity_, 0) / 2);
  std::size_t unread = 0;
  for (const auto& [key, chunk] : chunks_) unread += chunk.unreadAhead ? 1 : 0;
  for (const auto& [key, job] : pending_) unread += job->demanded ? 0 : 1;
  return unread < budget ? budget - unread : 0;
}

void ChunkCache::storeLocked(const Key& key, Bytes data, bool unreadAhead) {
  ++clock_;
  chunks_.insert_or_assign(key, Chunk{std::move(data), clock_, unreadAhead});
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
  MutexLock lock(mutex_);
  for (;;) {
    std::shared_ptr<Job> job;
    lock.wait(workAvailable_, [&]() QM_REQUIRES(mutex_) { return stopping_ || (job = nextJobLocked()) != nullptr; });
    if (!job) return;
    job->started = true;
    lock.unlock();
    runJob(job);
    lock.lock();
  }
}

std::shared_ptr<ChunkBuffer> ChunkCache::bufferFor(std::int64_t length) {
  // A chunk of at least half the chunk size takes a whole pooled buffer; a shorter one (the end of a
  // small file) would hold most of that memory idle while it stays cached.
  if (2 * length >= chunkSize_) return pool_.take();
  return std::make_shared<ChunkBuffer>(static_cast<std::size_t>(length));
}

void ChunkCache::runJob(const std::shared_ptr<Job>& job) {
  const std::int64_t start = job->key.index * chunkSize_;
  const std::int64_t expected = job->length;
  std::exception_ptr failure;
  Bytes bytes;
  try {
    TaskScope scope(job->stop.get_token());
    std::shared_ptr<ChunkBuffer> buffer = bufferFor(expected);
    const std::span<char> room = buffer->room().first(static_cast<std::size_t>(expected));
    job->setBuffer(buffer);
    struct CurrentFetch {
      explicit CurrentFetch(Job* job) { currentFetch_ = job; }
      ~CurrentFetch() { currentFetch_ = nullptr; }
      CurrentFetch(const CurrentFetch&) = delete;
      CurrentFetch& operator=(const CurrentFetch&) = delete;
    } current(job.get());
    // The parts in the order they are fetched: the tail first when a reader waits in it.
    const std::int64_t tail = job->tailFrom;
    const std::pair<std::int64_t, std::int64_t> parts[] = {{tail, expected}, {0, tail}};
    for (const auto& [from, to] : parts) {
      if (from == to) continue;
      const auto part = room.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
      if (job->fetch(start + from, part) < to - from) {
        throw CloudError::invalidResponse("The server sent less of the file than it holds.");
      }
      if (from == 0) break;
      // The tail is whole, also when the fetch never said how far it had come: its readers go on.
      job->noteArrived(to - from);
      job->landedBefore += to - from;
    }
    buffer->setSize(static_cast<std::size_t>(expected));
    bytes = std::move(buffer);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    MutexLock lock(mutex_);
    if (const auto it = pending_.find(job->key); it != pending_.end() && it->second == job) {
      if (!failure) storeLocked(job->key, bytes, !job->demanded);
      pending_.erase(it);
    }
  }
  // The closure may hold the provider and the item; let them go before waking the readers.
  job->fetch = nullptr;
  if (failure) {
    job->promise.set_exception(failure);
  } else {
    job->promise.set_value(std::move(bytes));
  }
  job->end();
}

}  // namespace qm
