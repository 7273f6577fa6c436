// Measures the replicated-item front end through a host playing the system, the real providers and
// the fake services on 127.0.0.1:
//
//   - a partial fetch of 4 KiB in the middle of a large Dropbox file (the extent road) against the
//     whole download of the same file: time and bytes fetched of each;
//   - folder enumeration of a OneDrive folder of many files, 50 per page: pages per second.
//
// Usage: qm_file_provider_bench [file size in MiB (default 1024)] [files in the folder (default 5000)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int files = argc > 2 ? std::atoi(argv[2]) : 5000;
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
  host.listContainer(ItemID::account(box.id).identifier());
  const auto version = host.replica().at(bigID).itemVersion;

  auto start = Steady::now();
  const auto partial = host.fetchPartialContents(bigID, version, fp::ByteRange{size / 2, 4096}, 4096);
  const double partialSeconds = secondsSince(start);
  start = Steady::now();
  const auto whole = host.fetchContents(bigID);
  const double wholeSeconds = secondsSince(start);
  std::printf("partial 4 KiB of %zu MiB: %.3f s, %llu bytes fetched\n", mib, partialSeconds,
              static_cast<unsigned long long>(partial.range.length));
  std::printf("whole download:          %.3f s, %zu bytes fetched (%.1fx the time)\n", wholeSeconds, whole.size(),
              wholeSeconds / (partialSeconds > 0 ? partialSeconds : 1e-9));

  host.listContainer(ItemID::account(one.id).identifier());
  const auto many = ItemID::item(one.id, folder).identifier();
  start = Steady::now();
  const auto items = host.listContainer(many);
  const double listSeconds = secondsSince(start);
  const double pages = double((items.size() + 49) / 50);
  std::printf("folder enumeration: %zu items in %.0f pages, %.3f s, %.1f pages/s\n", items.size(), pages, listSeconds,
              pages / (listSeconds > 0 ? listSeconds : 1e-9));
  fp::ManagerRegistry::remove(domain);
  LocalStore::resetForTesting();
  return host.violations().empty() ? 0 : 1;
}
