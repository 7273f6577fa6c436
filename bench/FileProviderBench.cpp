// Measures the replicated-item front end through a host playing the system, the real providers and
// the fake services on 127.0.0.1:
//
//   - a partial fetch of 4 KiB in the middle of a large Dropbox file (the extent road) against the
//     whole download of the same file: time and bytes fetched of each, the bytes counted from the
//     requests the fake service answered (a Range header's span, the whole file without one);
//   - folder enumeration of a OneDrive folder of many files: pages per second, the pages counted
//     from the listing requests the fake service answered (their size is the provider's to choose).
// Each is measured ROUNDS times; the first round runs on fresh connections.
//
// Usage: qm_file_provider_bench [file size in MiB (default 1024)] [files in the folder (default 5000)]
//                               [rounds (default 3)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/FileProvider/Manager.h"
#include "Platform/FileProvider/SystemHost.h"
#include "Platform/Logger.h"
#include "QuillmereDemoCloud/Fakes/FakeDropbox.h"
#include "QuillmereDemoCloud/Fakes/FakeGraph.h"
#include "QuillmereFileProvider/FileProviderExtension.h"
#include "QuillmereFileProvider/ItemID.h"
#include "QuillmereKit/Auth/KeychainStore.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/State/AccountStore.h"
#include "QuillmereKit/State/LocalStore.h"
#include "tests/support/TempDir.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace qm;

double secondsSince(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

CloudAccount account(ProviderKind kind, const std::string& token) {
  CloudAccount a{.id = Uuid::random(), .provider = kind, .providerUserID = "u", .email = "bench@example.com",
                 .displayName = "Bench", .addedAt = Date(700000000)};
  KeychainStore::setValue(OAuthTokens{.accessToken = token, .expiresAt = Date(2e9)}, TokenManager::keychainKey(a.id));
  return a;
}

// The bytes the service sent for these download requests of a file of `size` bytes.
std::uint64_t bytesServed(const std::vector<testing::RecordedRequest>& requests, std::uint64_t size) {
  std::uint64_t total = 0;
  for (const auto& request : requests) {
    const std::string range = request.header("Range");
    unsigned long long first = 0;
    unsigned long long last = size - 1;
    if (!range.empty() && std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) < 1) continue;
    last = std::min<unsigned long long>(last, size - 1);
    if (first <= last) total += last - first + 1;
  }
  return total;
}

std::vector<testing::RecordedRequest> downloads(const testing::FakeDropbox& dropbox) {
  auto out = dropbox.linkRequests();
  for (auto& request : dropbox.contentRequests()) {
    if (request.path == "/2/files/download") out.push_back(std::move(request));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int files = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
  Logger::setSink([](LogLevel, std::string_view, std::string_view, std::string_view) {});

  testing::FakeDropbox dropbox;
  testing::FakeGraph graph(testing::FakeGraph::Options{.defaultPageSize = 50});
  dropbox.start();
  graph.start();
  testing::ScopedEnvironment env(nlohmann::json{
      {"QMServiceEndpoints",
       {{"dropboxAPI", dropbox.apiBaseURL()}, {"dropboxContent", dropbox.contentBaseURL()},
        {"microsoftGraph", graph.apiOrigin()}}}});
  LocalStore::resetForTesting();
  const auto box = account(ProviderKind::dropbox, dropbox.accessToken());
  const auto one = account(ProviderKind::oneDrive, "graph-access-token");
  AccountStore::save({box, one});
  const fp::Domain domain{"org.quillmere.bench", "Quillmere"};
  fp::ManagerRegistry::add(domain, env.root() / "domain");
  FileProviderExtension extension(domain);
  fp::SystemHost host(extension, fp::Manager(env.root() / "domain").temporaryDirectoryURL(), std::chrono::minutes(10));
  host.setProbeCallbacks(false);

  const std::uint64_t size = std::uint64_t(mib) * 1024 * 1024;
  const auto big = dropbox.addFile("/big.bin", std::string(size, 'x'));
  const auto folder = graph.addFolder(graph.rootID(), "Many");
  for (int i = 0; i < files; ++i) graph.addFile(folder, "file " + std::to_string(i) + ".txt", "x");
  const auto bigID = ItemID::item(box.id, big).identifier();
  // The system knows a container only once its parent was listed: the root first, then the account.
  host.listContainer(std::string(fp::kRootContainerItemIdentifier));
  host.listContainer(ItemID::account(box.id).identifier());
  const auto version = host.replica().at(bigID).itemVersion;

  for (int round = 1; round <= rounds; ++round) {
    dropbox.clearRequests();
    auto start = Steady::now();
    const auto partial = host.fetchPartialContents(bigID, version, fp::ByteRange{size / 2, 4096}, 4096);
    const double partialSeconds = secondsSince(start);
    const auto partialRequests = downloads(dropbox);
    const auto partialBytes = bytesServed(partialRequests, size);
    dropbox.clearRequests();
    start = Steady::now();
    const auto whole = host.fetchContents(bigID);
    const double wholeSeconds = secondsSince(start);
    const auto wholeRequests = downloads(dropbox);
    const auto wholeBytes = bytesServed(wholeRequests, size);
    std::printf("round %d: partial 4 KiB of %zu MiB: %.3f s, %llu bytes fetched in %zu requests (extent %llu bytes)\n",
                round, mib, partialSeconds, static_cast<unsigned long long>(partialBytes), partialRequests.size(),
                static_cast<unsigned long long>(partial.range.length));
    std::printf("round %d: whole download: %.3f s, %llu bytes fetched in %zu requests, %zu bytes kept "
                "(%.1fx the time)\n",
                round, wholeSeconds, static_cast<unsigned long long>(wholeBytes), wholeRequests.size(), whole.size(),
                wholeSeconds / (partialSeconds > 0 ? partialSeconds : 1e-9));
  }

  host.listContainer(ItemID::account(one.id).identifier());
  const auto many = ItemID::item(one.id, folder).identifier();
  for (int round = 1; round <= rounds; ++round) {
    graph.clearRequests();
    const auto start = Steady::now();
    const auto items = host.listContainer(many);
    const double listSeconds = secondsSince(start);
    const auto requests = graph.requests(testing::FakeGraph::Origin::api);
    const auto pages = std::count_if(requests.begin(), requests.end(),
                                     [](const auto& request) { return request.path.ends_with("/children"); });
    std::printf("round %d: folder enumeration: %zu items in %ld pages, %.3f s, %.1f pages/s\n", round, items.size(),
                static_cast<long>(pages), listSeconds, double(pages) / (listSeconds > 0 ? listSeconds : 1e-9));
  }
  fp::ManagerRegistry::remove(domain);
  LocalStore::resetForTesting();
  const auto violations = host.violations();
  for (const auto& violation : violations) std::fprintf(stderr, "violation: %s\n", violation.c_str());
  return violations.empty() ? 0 : 1;
}
