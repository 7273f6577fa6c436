// Measures the volume's read path on a loopback server: a file read from front to back in 128 KiB
// reads (the size the kernel asks a FUSE file system for) through ChunkCache (4 MiB chunks, 3 chunks
// of read-ahead, 32 chunks: the volume's values) whose fetch is readRange over the shared curl
// session, against the curl command line fetching the same file from the same server in the same run.
//
// Prints per round: the curl command line's speed, the read path's speed and their ratio (goal: at
// least 0.9); then the speed of reading the last 96 MiB again from the cache, and the peak resident
// memory of this process (goal: below 200 MiB). Every byte read is checked.
//
// Usage: qm_content_read_bench [megabytes (default 1024)] [rounds (default 3)]

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Http/CurlTransport.h"
#include "Platform/Sleeper.h"
#include "QuillmereKit/Auth/AuthorizedHTTPClient.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Content/ChunkCache.h"
#include "QuillmereKit/Content/RangeReading.h"
#include "tests/QuillmereKit/Content/FakeRangeProvider.h"
#include "tests/fakes/FakeFileServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using qm::testing::FakeFileServer;

constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::int64_t kReadSize = 128 * 1024;
constexpr std::int64_t kCachedTail = 96 * MiB;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double mibPerSecond(double bytesPerSecond) { return bytesPerSecond / static_cast<double>(MiB); }

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// The server's content repeats every 251 bytes; reads are checked against this buffer.
const std::string& expectedPattern() {
  static const std::string pattern = FakeFileServer::bytes(0, kReadSize + 251);
  return pattern;
}

void check(const std::string& bytes, std::int64_t offset, std::int64_t length) {
  if (static_cast<std::int64_t>(bytes.size()) != length ||
      std::memcmp(bytes.data(), expectedPattern().data() + offset % 251, bytes.size()) != 0) {
    fail("wrong bytes at offset " + std::to_string(offset));
  }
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

qm::CloudError mapError(std::int64_t status, const std::string&) { return qm::CloudError::http(static_cast<int>(status), ""); }

struct ReadPath {
  std::shared_ptr<qm::testing::FakeRangeProvider> provider;
  qm::CloudItem item;
  std::atomic<int> fetches = 0;

  qm::ChunkCache::Fetch fetch() {
    return [this](std::int64_t offset, std::int64_t length) {
      ++fetches;
      return qm::readRange(*provider, item, offset, length);
    };
  }
};

// Reads [from, size) front to back in 128 KiB reads; returns the bytes per second.
double readSequentially(qm::ChunkCache& cache, ReadPath& path, const std::string& key, std::int64_t size,
                        std::int64_t from) {
  const auto fetch = path.fetch();
  const auto start = Clock::now();
  for (std::int64_t offset = from; offset < size; offset += kReadSize) {
    const std::int64_t length = std::min(kReadSize, size - offset);
    check(cache.read(key, size, offset, length, fetch), offset, length);
  }
  return static_cast<double>(size - from) / secondsSince(start);
}

long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::int64_t size = megabytes * MiB;
  if (size < kCachedTail || rounds < 1) fail("usage: qm_content_read_bench [megabytes >= 96] [rounds >= 1]");

  FakeFileServer server(FakeFileServer::Options{.keepAlive = true});
  server.addFile("big", size);
  const std::string url = server.fileURL("big");

  const auto transport = qm::CurlTransport::shared();
  auto tokens = std::make_shared<qm::TokenManager>(
      qm::Uuid::random(), qm::ProviderKind::dropbox, qm::OAuthTokens{"unused", std::nullopt, std::nullopt}, false,
      qm::TokenEndpoint(transport, qm::Clock::system()));
  auto http = std::make_shared<qm::AuthorizedHTTPClient>(tokens, mapError, transport, qm::Sleeper::real());
  ReadPath path;
  path.provider = std::make_shared<qm::testing::FakeRangeProvider>(
      http, [&](const qm::CloudItem&) { return qm::ContentLocation{url, false, std::nullopt}; });
  path.item = qm::CloudItem{.provider = qm::ProviderKind::dropbox, .remoteID = "big", .name = "big.bin", .size = size};

  std::printf("file: %lld MiB, reads of %lld KiB, %d rounds\n", static_cast<long long>(megabytes),
              static_cast<long long>(kReadSize / 1024), rounds);
  // One cache for the whole run, as the volume has; each round reads the file under a new key, as
  // after a change of its content, so every round fetches every chunk again.
  qm::ChunkCache cache(qm::ChunkCache::kDefaultChunkSize, 3, 32);
  std::vector<double> curlSpeeds, readSpeeds, ratios, cachedSpeeds;
  for (int round = 0; round < rounds; ++round) {
    const double curlSpeed = curlCommandLineSpeed(url);
    if (curlSpeed <= 0) fail("curl reported no speed");

    const std::string key = "big#" + std::to_string(round);
    path.fetches = 0;
    const double readSpeed = readSequentially(cache, path, key, size, 0);
    const int fetchesForFile = path.fetches;
    const double cachedSpeed = readSequentially(cache, path, key, size, size - kCachedTail);
    if (path.fetches != fetchesForFile) fail("the cached tail was fetched again");

    curlSpeeds.push_back(curlSpeed);
    readSpeeds.push_back(readSpeed);
    ratios.push_back(readSpeed / curlSpeed);
    cachedSpeeds.push_back(cachedSpeed);
    std::printf("round %d: curl %.0f MiB/s, read path %.0f MiB/s, ratio %.2f, %d chunk fetches, cached re-read %.0f MiB/s\n",
                round + 1, mibPerSecond(curlSpeed), mibPerSecond(readSpeed), readSpeed / curlSpeed, fetchesForFile,
                mibPerSecond(cachedSpeed));
  }
  std::printf("median: curl %.0f MiB/s, read path %.0f MiB/s, ratio %.2f (goal >= 0.9), cached re-read %.0f MiB/s\n",
              mibPerSecond(median(curlSpeeds)), mibPerSecond(median(readSpeeds)), median(ratios),
              mibPerSecond(median(cachedSpeeds)));
  std::printf("peak resident memory: %.1f MiB (goal < 200 MiB)\n", static_cast<double>(peakResidentKiB()) / 1024.0);
  return 0;
}
