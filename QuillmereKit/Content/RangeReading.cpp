#include "QuillmereKit/Content/RangeReading.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <span>
#include <stop_token>
#include <system_error>
#include <vector>

#include "Platform/FileIO.h"
#include "Platform/Mutex.h"
#include "Platform/Sleeper.h"
#include "Platform/Task.h"
#include "QuillmereKit/Auth/AuthorizedHTTPClient.h"
#include "QuillmereKit/Content/ContentChangedError.h"
#include "QuillmereKit/Content/ContentLocationCache.h"
#include "QuillmereKit/Content/RangeFetcher.h"
#include "QuillmereKit/Content/RangeReadable.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

RangeReadable& requireRangeReadable(CloudProvider& provider, const CloudItem& item) {
  RangeReadable* readable = supportsRangeReads(provider, item) ? provider.asRangeReadable() : nullptr;
  if (!readable) throw CloudError::unsupported("Partial reads aren't available for \u201C" + item.name + "\u201D.");
  return *readable;
}

// The reply shows that the service holds another version than `item`: it names another size, or
// it has no byte at a place where the item has some.
bool showsOtherVersion(const RangeFetcher::Outcome& outcome, const CloudItem& item, std::int64_t start) {
  if (!item.size) return false;
  if (outcome.fileSize) return *outcome.fileSize != *item.size;
  return outcome.pastEnd && start < *item.size;
}

// One range through the link cache and the ranged GET: waits for a busy service as often as the
// fetcher's retry policy allows and replaces an expired link once.
std::int64_t fetchWithRetries(RangeReadable& readable, const RangeFetcher& fetcher, const CloudItem& item,
                              std::int64_t start, std::span<char> into, const ByteCountProgress& arrived = {}) {
  const std::string linkKey = item.contentKey();
  int waits = 0;
  bool replaced = false;
  while (true) {
    Task::checkCancellation();
    // The resolution runs in a task of the link cache; every caller waits for it to end, so the
    // provider outlives it.
    const ContentLocation location =
        fetcher.cache->location(linkKey, [&readable, item] { return readable.contentLocation(item); });
    const auto outcome = fetcher.fetch(location, start, into, arrived, item.size);
    switch (outcome.kind) {
      case RangeFetcher::Outcome::Kind::data:
        if (showsOtherVersion(outcome, item, start)) {
          // The link served the new version; no read of the item as it was may use it again.
          fetcher.cache->removeLocation(linkKey, location);
          throw ContentChangedError(outcome.fileSize);
        }
        return outcome.count;
      case RangeFetcher::Outcome::Kind::retryAfter:
        if (!fetcher.retry.mayRepeat(waits)) throw CloudError::rateLimited();
        fetcher.http->sleeper()->sleep(outcome.delay);
        ++waits;
        break;
      case RangeFetcher::Outcome::Kind::linkExpired:
        if (replaced) throw CloudError::invalidResponse("The download link for this file stopped working.");
        // Only the link that failed: another reader may already have put a working one in its place.
        fetcher.cache->removeLocation(linkKey, location);
        replaced = true;
        break;
    }
  }
}

// Writes of one copy, one at a time, each at its own offset of a file the caller owns.
class SerialFileWriter {
 public:
  explicit SerialFileWriter(int fd) : fd_(fd) {}

  void write(std::string_view bytes, std::int64_t offset) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot position the copy");
    }
    writeAll(fd_, bytes);
  }

 private:
  Mutex mutex_;
  const int fd_;
};

// One extent of a copy: fetched and written piece after piece until it is whole. A reply shorter
// than asked for is not the end of the extent (the rest is asked for); only an empty one is, and
// then only where the file ends.
std::int64_t copyExtent(RangeReadable& readable, const RangeFetcher& fetcher, const CloudItem& item,
                        SerialFileWriter& writer, std::int64_t start, std::int64_t count) {
  // Room for the whole extent, left uninitialised: its pages are touched only as bytes arrive, so the
  // extent's request goes out at once. Each reply lands where its bytes belong in it.
  const auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(count));
  std::int64_t copied = 0;
  while (copied < count) {
    const std::span<char> rest(buffer.get() + copied, static_cast<std::size_t>(count - copied));
    const std::int64_t got = fetchWithRetries(readable, fetcher, item, start + copied, rest);
    if (got == 0) break;
    writer.write(std::string_view(rest.data(), static_cast<std::size_t>(got)), start + copied);
    copied += got;
  }
  if (copied < count && item.size && start + copied < *item.size) {
    // Leaving the rest out would leave a hole of zeros in the copy that the caller may upload.
    throw CloudError::invalidResponse("The server sent less of the file than it holds.");
  }
  return copied;
}

// The extents of a copy in flight: started in order, finished in any order. Every extent is waited
// for before the copy returns or throws, since each refers to the copy's stack.
class ExtentRunner {
 public:
  ~ExtentRunner() {
    cancelAll();
    std::vector<TaskHandle<std::int64_t>> tasks;
    {
      MutexLock lock(mutex_);
      tasks = tasks_;
    }
    for (const auto& task : tasks) task.wait();
  }

  void start(std::function<std::int64_t()> work) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const std::size_t index = tasks_.size();
    tasks_.push_back(runTask([this, index, work = std::move(work)] {
      struct Report {
        ExtentRunner* runner;
        std::size_t index;
        ~Report() { runner->finished(index); }
      } report{this, index};
      return work();
    }));
    if (cancelled_) tasks_.back().cancel();
    ++running_;
  }

  // Blocks until an extent ends and returns its index; nothing when none is running.
  std::optional<std::size_t> nextFinished() QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    lock.wait(changed_, [&]() QM_REQUIRES(mutex_) { return !finished_.empty() || running_ == 0; });
    if (finished_.empty()) return std::nullopt;
    const std::size_t index = finished_.front();
    finished_.pop_front();
    --running_;
    return index;
  }

  TaskHandle<std::int64_t> task(std::size_t index) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return tasks_[index];
  }

  void cancelAll() QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    cancelled_ = true;
    for (const auto& task : tasks_) task.cancel();
  }

 private:
  void finished(std::size_t index) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    finished_.push_back(index);
    changed_.notify_all();
  }

  Mutex mutex_;
  std::condition_variable changed_;
  std::vector<TaskHandle<std::int64_t>> tasks_ QM_GUARDED_BY(mutex_);
  std::deque<std::size_t> finished_ QM_GUARDED_BY(mutex_);
  std::size_t running_ QM_GUARDED_BY(mutex_) = 0;
  bool cancelled_ QM_GUARDED_BY(mutex_) = false;
};

}  // namespace

bool supportsRangeReads(CloudProvider& provider, const CloudItem& item) {
  if (item.isFolder) return false;
  if (item.isGoogleWorkspaceDocument()) return false;
  return provider.asRangeReadable() != nullptr;
}

std::int64_t readRange(CloudProvider& provider, const CloudItem& item, std::int64_t offset, std::span<char> into,
                       const ByteCountProgress& arrived) {
  RangeReadable& readable = requireRangeReadable(provider, item);
  const auto count = static_cast<std::size_t>(std::min(static_cast<std::int64_t>(into.size()), kMaxRangeRead));
  const RangeFetcher fetcher = readable.rangeFetcher();
  if (count == 0) return 0;
  return fetchWithRetries(readable, fetcher, item, offset, into.first(count), arrived);
}

std::string readRange(CloudProvider& provider, const CloudItem& item, std::int64_t offset, std::int64_t length) {
  std::string bytes(static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, kMaxRangeRead)), '\0');
  bytes.resize(static_cast<std::size_t>(readRange(provider, item, offset, std::span<char>(bytes))));
  return bytes;
}

std::int64_t copyRange(CloudProvider& provider, const CloudItem& item, std::int64_t offset, std::int64_t length,
                       int fd, const ByteCountProgress& progress) {
  RangeReadable& readable = requireRangeReadable(provider, item);
  const RangeFetcher fetcher = readable.rangeFetcher();
  const std::int64_t end = offset + std::max<std::int64_t>(length, 0);
  SerialFileWriter writer(fd);

  std::int64_t nextStart = offset;
  std::int64_t total = 0;
  std::exception_ptr failure;
  ExtentRunner runner;
  // Cancelling the copy cancels its extents; each ends at its next check, sleep or request.
  const std::stop_callback onCancel(Task::currentStopToken(), [&runner] { runner.cancelAll(); });
  const auto startNext = [&] {
    const std::int64_t start = nextStart;
    const std::int64_t count = std::min(kCopyExtentSize, end - start);
    nextStart += count;
    runner.start([&readable, &fetcher, &item, &writer, start, count] {
      return copyExtent(readable, fetcher, item, writer, start, count);
    });
  };

  for (int i = 0; i < kCopyExtentsInFlight && nextStart < end; ++i) startNext();
  while (const auto index = runner.nextFinished()) {
    try {
      const std::int64_t copied = runner.task(*index).value();
      if (failure) continue;
      total += copied;
      if (progress) progress(total);
      if (nextStart < end) startNext();
    } catch (...) {
      if (failure) continue;
      failure = std::current_exception();
      runner.cancelAll();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return total;
}

}  // namespace qm
