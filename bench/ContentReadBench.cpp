// Measures the volume's read path on a loopback server: a file read from front to back in 128 KiB
// reads (the size the kernel asks a FUSE file system for) through ChunkCache (4 MiB chunks, 3 chunks
// of read-ahead, 32 chunks: the volume's values) whose fetch is readRange over the shared curl
// session, against two references fetching the same file from the same server in the same run:
//
//   - the curl command line (`curl -o /dev/null`, one stream, its own %{speed_download});
//   - plain libcurl with as many streams as the cache keeps in flight during a sequential read (the
//     chunk a reader waits for plus the read-ahead: 4), each fetching 4 MiB ranges into a reused buffer.
//
// The first round of the process is reported on its own: it is what a freshly mounted volume sees
// (every chunk buffer touched for the first time). Then random reads (1,000 of 4 KiB and 1,000 of
// 1 MiB at seeded offsets, through the same cache under a new key) with their p50 and p99 latency and
// the bytes fetched per byte read. Every byte read is checked. Printed last: the chunk buffers the
// cache made and the peak resident memory of this process (goal: below 200 MiB).
//
// Usage:
//   qm_content_read_bench [megabytes (default 1024)] [rounds (default 3)] [url of the same content]
//   qm_content_read_bench --write <file> <megabytes>     writes the content for another server
// Without a url the file comes from QuillmereDemoCloud/Fakes/FakeFileServer, started in this process; with one,
// from that server (bench/run-content-read-bench.sh starts nginx on 127.0.0.1 for it).

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Http/CurlTransport.h"
#include "Platform/Sleeper.h"
#include "QuillmereDemoCloud/Fakes/FakeFileServer.h"
#include "QuillmereKit/Auth/AuthorizedHTTPClient.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Content/ChunkCache.h"
#include "QuillmereKit/Content/RangeReading.h"
#include "tests/QuillmereKit/Content/FakeRangeProvider.h"

namespace {

using Clock = std::chrono::steady_clock;
using qm::testing::FakeFileServer;

constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::int64_t kReadSize = 128 * 1024;
constexpr std::int64_t kCachedTail = 96 * MiB;
constexpr int kReadAhead = 3;
constexpr int kCacheChunks = 32;
// The chunk a sequential reader waits for, plus the read-ahead behind it.
constexpr int kStreamsInFlight = 1 + kReadAhead;
constexpr int kRandomReads = 1000;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double mibPerSecond(double bytesPerSecond) { return bytesPerSecond / static_cast<double>(MiB); }

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// The content repeats every 251 bytes; reads are checked against this buffer.
const std::string& expectedPattern() {
  static const std::string pattern = FakeFileServer::bytes(0, 2 * MiB + 251);
  return pattern;
}

void check(std::string_view bytes, std::int64_t offset, std::int64_t length) {
  if (static_cast<std::int64_t>(bytes.size()) != length ||
      std::memcmp(bytes.data(), expectedPattern().data() + offset % 251, bytes.size()) != 0) {
    fail("wrong bytes at offset " + std::to_string(offset));
  }
}

void writeContent(const std::string& file, std::int64_t megabytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const std::string block = FakeFileServer::bytes(0, 251 * 4096);
  std::int64_t left = megabytes * MiB;
  while (left > 0) {
    const auto n = std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size()));
    out.write(block.data(), n);
    left -= n;
  }
  if (!out) fail("cannot write " + file);
}

// The bytes per second the curl command line reports for downloading `url` to /dev/null.
double curlCommandLineSpeed(const std::string& url) {
  const std::string command = "curl -s -o /dev/null -w '%{speed_download}' '" + url + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) fail("cannot run curl");
  char buffer[64] = {};
  const std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  buffer[read] = '\0';
  return std::strtod(buffer, nullptr);
}

// Plain libcurl: `streams` threads, each with its own handle and connection, fetch the file's 4 MiB
// ranges in turn into a reused buffer (one copy out of curl's buffer, as a chunk cache needs).
double libcurlReferenceSpeed(const std::string& url, std::int64_t size, int streams) {
  std::atomic<std::int64_t> nextChunk = 0;
  const std::int64_t chunks = (size + qm::ChunkCache::kDefaultChunkSize - 1) / qm::ChunkCache::kDefaultChunkSize;
  struct Sink {
    std::string buffer;
    static size_t write(char* data, size_t size, size_t count, void* self) {
      static_cast<Sink*>(self)->buffer.append(data, size * count);
      return size * count;
    }
  };
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      CURL* easy = curl_easy_init();
      Sink sink;
      sink.buffer.reserve(static_cast<std::size_t>(qm::ChunkCache::kDefaultChunkSize));
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Sink::write);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      for (std::int64_t chunk = nextChunk++; chunk < chunks; chunk = nextChunk++) {
        const std::int64_t first = chunk * qm::ChunkCache::kDefaultChunkSize;
        const std::int64_t last = std::min(size, first + qm::ChunkCache::kDefaultChunkSize) - 1;
        const std::string range = std::to_string(first) + "-" + std::to_string(last);
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        sink.buffer.clear();
        if (curl_easy_perform(easy) != CURLE_OK ||
            static_cast<std::int64_t>(sink.buffer.size()) != last - first + 1) {
          fail("the libcurl reference failed");
        }
      }
      curl_easy_cleanup(easy);
    });
  }
  for (auto& thread : threads) thread.join();
  return static_cast<double>(size) / secondsSince(start);
}

qm::CloudError mapError(std::int64_t status, const std::string&) { return qm::CloudError::http(static_cast<int>(status), ""); }

struct ReadPath {
  std::shared_ptr<qm::testing::FakeRangeProvider> provider;
  qm::CloudItem item;
  std::atomic<int> fetches = 0;

  // As the volume's: reads of a chunk's first bytes are answered as they land, unless `whole`.
  qm::ChunkCache::Fetch fetch(bool whole = false) {
    return [this, whole](std::int64_t offset, std::span<char> into) {
      ++fetches;
      if (whole) return qm::readRange(*provider, item, offset, into);
      return qm::readRange(*provider, item, offset, into, qm::ChunkCache::bytesArrived);
    };
  }
};

// Reads [from, size) front to back in 128 KiB reads into one reused buffer, as the kernel's read
// buffer is; returns the bytes per second.
double readSequentially(qm::ChunkCache& cache, ReadPath& path, const std::string& key, std::int64_t size,
                        std::int64_t from) {
  const auto fetch = path.fetch();
  std::vector<char> buffer(static_cast<std::size_t>(kReadSize));
  const auto start = Clock::now();
  for (std::int64_t offset = from; offset < size; offset += kReadSize) {
    const std::int64_t length = std::min(kReadSize, size - offset);
    const std::int64_t got = cache.read(key, size, offset, std::span<char>(buffer.data(), static_cast<std::size_t>(length)), fetch);
    check(std::string_view(buffer.data(), static_cast<std::size_t>(got)), offset, length);
  }
  return static_cast<double>(size - from) / secondsSince(start);
}

// `count` reads of `length` bytes at seeded random offsets under a new key, each made twice in turn
// under two keys: answered as soon as its bytes land (as the volume reads), and only once its whole
// chunk is in (the reference).
void readRandomly(qm::ChunkCache& cache, ReadPath& path, const std::string& key, std::int64_t size,
                  std::int64_t length, int count) {
  std::mt19937_64 random(20261216);
  std::uniform_int_distribution<std::int64_t> offsets(0, size - length);
  const auto early = path.fetch();
  const auto whole = path.fetch(true);
  path.fetches = 0;
  std::vector<double> earlyLatencies, wholeLatencies;
  std::vector<char> buffer(static_cast<std::size_t>(length));
  const auto timedRead = [&](const std::string& file, std::int64_t offset, const qm::ChunkCache::Fetch& fetch) {
    const auto start = Clock::now();
    const std::int64_t got = cache.read(file, size, offset, std::span<char>(buffer), fetch);
    const double milliseconds = secondsSince(start) * 1000;
    check(std::string_view(buffer.data(), static_cast<std::size_t>(got)), offset, length);
    return milliseconds;
  };
  for (int i = 0; i < count; ++i) {
    const std::int64_t offset = offsets(random);
    earlyLatencies.push_back(timedRead(key, offset, early));
    wholeLatencies.push_back(timedRead(key + "#whole", offset, whole));
  }
  const double fetched = static_cast<double>(path.fetches) * static_cast<double>(qm::ChunkCache::kDefaultChunkSize);
  std::printf("random reads, %d x %lld KiB: p50 %.2f ms, p99 %.2f ms (answered once the whole chunk is in: p50 "
              "%.2f ms, p99 %.2f ms), %.1f bytes fetched per byte read\n",
              count, static_cast<long long>(length / 1024), percentile(earlyLatencies, 0.5),
              percentile(earlyLatencies, 0.99), percentile(wholeLatencies, 0.5), percentile(wholeLatencies, 0.99),
              fetched / static_cast<double>(2 * length * count));
}

long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--write") {
    writeContent(argv[2], std::atoll(argv[3]));
    return 0;
  }
  const std::int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::int64_t size = megabytes * MiB;
  if (megabytes < 2 || rounds < 1) fail("usage: qm_content_read_bench [megabytes >= 2] [rounds >= 1] [url]");
  // The re-read tail stays within the cache's 32 chunks.
  const std::int64_t cachedTail = std::min(kCachedTail, size / 2);

  std::unique_ptr<FakeFileServer> server;
  std::string url;
  if (argc > 3) {
    url = argv[3];
  } else {
    server = std::make_unique<FakeFileServer>(FakeFileServer::Options{.keepAlive = true});
    server->addFile("big", size);
    url = server->fileURL("big");
  }

  const auto transport = qm::CurlTransport::shared();
  auto tokens = std::make_shared<qm::TokenManager>(
      qm::Uuid::random(), qm::ProviderKind::dropbox, qm::OAuthTokens{"unused", std::nullopt, std::nullopt}, false,
      qm::TokenEndpoint(transport, qm::Clock::system()));
  auto http = std::make_shared<qm::AuthorizedHTTPClient>(tokens, mapError, transport, qm::Sleeper::real());
  ReadPath path;
  path.provider = std::make_shared<qm::testing::FakeRangeProvider>(
      http, [&](const qm::CloudItem&) { return qm::ContentLocation{url, false, std::nullopt}; });
  path.item = qm::CloudItem{.provider = qm::ProviderKind::dropbox, .remoteID = "big", .name = "big.bin", .size = size};

  std::printf("%s: %lld MiB, reads of %lld KiB, %d rounds; libcurl reference with %d streams\n",
              server ? "fake file server" : url.c_str(), static_cast<long long>(megabytes),
              static_cast<long long>(kReadSize / 1024), rounds, kStreamsInFlight);
  // One cache for the whole run, as the volume has; each round reads the file under a new key, as
  // after a change of its content, so every round fetches every chunk again. The read path goes first
  // in round 1, so that its figure is the one of a fresh process.
  qm::ChunkCache cache(qm::ChunkCache::kDefaultChunkSize, kReadAhead, kCacheChunks);
  // As the volume does when it is mounted: the pool makes its buffers ahead of the first read.
  const auto fillStart = Clock::now();
  cache.prepareBuffers();
  while (cache.bufferPool().keptBuffers() < cache.bufferPool().maxKept()) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::printf("chunk buffers made ahead (as at mount): %zu in %.1f ms\n", cache.bufferPool().keptBuffers(),
              secondsSince(fillStart) * 1000);
  // The reference bytes are made before any timing (their first use would cost the first read).
  expectedPattern();
  std::vector<double> curlSpeeds, libcurlSpeeds, readSpeeds, cachedSpeeds;
  for (int round = 0; round < rounds; ++round) {
    const std::string key = "big#" + std::to_string(round);
    path.fetches = 0;
    const long faultsBefore = minorFaults();
    const double readSpeed = readSequentially(cache, path, key, size, 0);
    const long faults = minorFaults() - faultsBefore;
    const int fetchesForFile = path.fetches;
    const double cachedSpeed = readSequentially(cache, path, key, size, size - cachedTail);
    if (path.fetches != fetchesForFile) fail("the cached tail was fetched again");
    const double curlSpeed = curlCommandLineSpeed(url);
    if (curlSpeed <= 0) fail("curl reported no speed");
    const double libcurlSpeed = libcurlReferenceSpeed(url, size, kStreamsInFlight);

    curlSpeeds.push_back(curlSpeed);
    libcurlSpeeds.push_back(libcurlSpeed);
    readSpeeds.push_back(readSpeed);
    cachedSpeeds.push_back(cachedSpeed);
    std::printf("round %d%s: read path %.0f MiB/s, curl %.0f MiB/s (ratio %.2f), libcurl x%d %.0f MiB/s (ratio %.2f), "
                "cached re-read %.0f MiB/s, %ld page faults in the read\n",
                round + 1, round == 0 ? " (cold process)" : "", mibPerSecond(readSpeed), mibPerSecond(curlSpeed),
                readSpeed / curlSpeed, kStreamsInFlight, mibPerSecond(libcurlSpeed), readSpeed / libcurlSpeed,
                mibPerSecond(cachedSpeed), faults);
  }
  std::printf("cold round: ratio to curl %.2f (goal >= 0.9), to libcurl x%d %.2f\n", readSpeeds[0] / curlSpeeds[0],
              kStreamsInFlight, readSpeeds[0] / libcurlSpeeds[0]);
  if (rounds > 1) {
    const std::vector<double> warmRead(readSpeeds.begin() + 1, readSpeeds.end());
    const std::vector<double> warmCurl(curlSpeeds.begin() + 1, curlSpeeds.end());
    const std::vector<double> warmLibcurl(libcurlSpeeds.begin() + 1, libcurlSpeeds.end());
    std::printf("warm rounds, median: read path %.0f MiB/s, curl %.0f MiB/s (ratio %.2f), libcurl x%d %.0f MiB/s "
                "(ratio %.2f), cached re-read %.0f MiB/s\n",
                mibPerSecond(median(warmRead)), mibPerSecond(median(warmCurl)), median(warmRead) / median(warmCurl),
                kStreamsInFlight, mibPerSecond(median(warmLibcurl)), median(warmRead) / median(warmLibcurl),
                mibPerSecond(median(cachedSpeeds)));
  }
  readRandomly(cache, path, "big#random-4k", size, 4 * 1024, kRandomReads);
  readRandomly(cache, path, "big#random-1m", size, MiB, kRandomReads);
  std::printf("chunk buffers made: %zu; peak resident memory: %.1f MiB (goal < 200 MiB)\n",
              cache.bufferPool().madeBuffers(), static_cast<double>(peakResidentKiB()) / 1024.0);
  return 0;
}
