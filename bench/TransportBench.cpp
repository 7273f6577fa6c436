// Measures the curl transport on a loopback server:
//  1. throughput of large GETs, against the curl command line fetching the same bytes from the same
//     server in the same run (printed as a ratio; the goal is at least 0.95);
//  2. requests per second for small replies over reused connections, from one thread and from
//     several, with the same figure without reuse for comparison.
//
// Usage: qm_transport_bench [megabytes per large GET (default 512)] [rounds (default 5)]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Http/CurlTransport.h"
#include "QuillmereDemoCloud/Fakes/FakeHttpServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using qm::testing::FakeHttpServer;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The bytes per second the curl command line reports for downloading `url` to /dev/null.
double curlCommandLineSpeed(const std::string& url) {
  const std::string command = "curl -s -o /dev/null -w '%{speed_download}' '" + url + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char buffer[64] = {};
  const std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  buffer[read] = '\0';
  return std::strtod(buffer, nullptr);
}

// Bytes per second of one GET of `url` through the transport, the body going to a sink that only
// counts it (the counterpart of curl's -o /dev/null).
double transportSpeed(qm::HttpTransport& transport, const std::string& url, std::int64_t expected) {
  std::int64_t received = 0;
  qm::TransferOptions options;
  options.bodySink = [&](std::string_view piece) { received += static_cast<std::int64_t>(piece.size()); };
  qm::HttpRequest request;
  request.url = url;
  const auto start = Clock::now();
  const qm::HttpResponse response = transport.send(request, options);
  const double seconds = secondsSince(start);
  if (response.status != 200 || received != expected) {
    std::fprintf(stderr, "unexpected reply: status %d, %lld bytes\n", response.status, static_cast<long long>(received));
    std::exit(1);
  }
  return static_cast<double>(received) / seconds;
}

void largeTransfers(std::int64_t megabytes, int rounds) {
  const std::int64_t size = megabytes * 1024 * 1024;
  const std::string block(1024 * 1024, 'q');
  FakeHttpServer server(FakeHttpServer::Options{.keepAlive = true});
  server.route("GET", "/large", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               const std::size_t n = std::min(length, block.size() - offset % block.size());
                               return sink.write(block.data() + offset % block.size(), n);
                             });
  });
  server.start();
  const std::string url = server.url("/large");
  const auto transport = qm::CurlTransport::shared();

  std::vector<double> ours, theirs;
  transportSpeed(*transport, url, size);  // warm-up: connection, page cache of the server's buffers
  for (int round = 0; round < rounds; ++round) {
    theirs.push_back(curlCommandLineSpeed(url));
    ours.push_back(transportSpeed(*transport, url, size));
  }
  const double mine = median(ours), baseline = median(theirs);
  std::printf("large GET, %lld MiB, median of %d rounds\n", static_cast<long long>(megabytes), rounds);
  std::printf("  curl command line : %8.1f MiB/s\n", baseline / (1024 * 1024));
  std::printf("  transport         : %8.1f MiB/s\n", mine / (1024 * 1024));
  std::printf("  ratio             : %8.3f (goal >= 0.95)\n", baseline > 0 ? mine / baseline : 0.0);
}

struct SmallResult {
  double requestsPerSecond;
  std::size_t connections;  // distinct client ports seen by the server
};

SmallResult smallReplies(bool reuse, int threads, int perThread) {
  FakeHttpServer server(FakeHttpServer::Options{.keepAlive = reuse, .threads = static_cast<std::size_t>(threads) + 2});
  if (reuse) server.server().set_keep_alive_max_count(1000000);
  const std::string reply(200, 'r');
  server.route("GET", "/small", [&](const httplib::Request&, httplib::Response& res) { res.set_content(reply, "application/json"); });
  server.start();
  const std::string url = server.url("/small");
  SmallResult result{};
  {
    // A session of its own, closed before the server stops.
    const auto transport = std::make_shared<qm::CurlTransport>();
    std::atomic<int> failures = 0;
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        qm::HttpRequest request;
        request.url = url;
        for (int i = 0; i < perThread; ++i) {
          if (transport->send(request).body.size() != reply.size()) ++failures;
        }
      });
    }
    for (auto& worker : workers) worker.join();
    result.requestsPerSecond = threads * perThread / secondsSince(start);
    if (failures > 0) std::fprintf(stderr, "%d small requests failed\n", failures.load());
  }
  std::set<int> ports;
  for (const auto& request : server.requests()) ports.insert(request.remotePort);
  result.connections = ports.size();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  largeTransfers(megabytes, rounds);

  std::printf("small replies (200 bytes)\n");
  for (const int threads : {1, 4}) {
    const int perThread = 4000 / threads;
    for (const bool reuse : {true, false}) {
      const SmallResult r = smallReplies(reuse, threads, perThread);
      if (reuse) {
        std::printf("  %d thread%s, connections reused: %8.0f requests/s over %zu connection%s\n", threads,
                    threads == 1 ? " " : "s", r.requestsPerSecond, r.connections, r.connections == 1 ? "" : "s");
      } else {
        std::printf("  %d thread%s, a connection each : %8.0f requests/s\n", threads, threads == 1 ? " " : "s",
                    r.requestsPerSecond);
      }
    }
  }
  return 0;
}
