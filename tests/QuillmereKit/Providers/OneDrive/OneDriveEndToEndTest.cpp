// The OneDrive provider end to end: real libcurl against the fake Graph service on 127.0.0.1 (its API,
// its content origin for links, upload sessions and monitors, and a foreign origin), with a small
// token endpoint beside it for the refresh path. No Authorization header may ever reach the content or
// the foreign origin.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FileIO.h"
#include "Platform/Http/CurlTransport.h"
#include "Platform/Task.h"
#include "Platform/TransportError.h"
#include "QuillmereDemoCloud/Fakes/FakeGraph.h"
#include "QuillmereKit/Content/ChunkCache.h"
#include "QuillmereKit/Content/RangeReading.h"
#include "tests/QuillmereKit/Providers/OneDrive/OneDriveTestSupport.h"
#include "tests/support/TestData.h"

namespace qm::testing {
namespace {

using testing::patterned;
using testing::names;

using Json = nlohmann::json;
using Origin = FakeGraph::Origin;

class OneDriveEndToEndTest : public ::testing::Test {
 protected:
  OneDriveEndToEndTest() {
    login_.route("POST", "/common/oauth2/v2.0/token", [this](const httplib::Request&, httplib::Response& response) {
      ++refreshes_;
      response.set_content(R"({"access_token":"fresh","refresh_token":"refresh-2","expires_in":3600,"token_type":"Bearer"})",
                           "application/json");
    });
    login_.start();
    graph_.start();
  }

  ~OneDriveEndToEndTest() override {
    EXPECT_FALSE(graph_.authorizationSeenOffApi()) << "a token reached a link that carries its own authorisation";
  }

  Json info() const {
    return Json{{"QMMicrosoftClientID", "client-id"},
                {"QMServiceEndpoints", {{"microsoftGraph", graph_.apiOrigin()}, {"microsoftLogin", login_.baseURL()}}}};
  }

  std::filesystem::path fileWith(const std::string& bytes) {
    const auto path = dir_ / ("upload-" + std::to_string(files_++));
    writeFileAtomically(path, bytes);
    return path;
  }

  size_t apiRequestsContaining(const std::string& piece) const {
    size_t count = 0;
    for (const auto& request : graph_.requests(Origin::api)) count += request.target.find(piece) != std::string::npos;
    return count;
  }

  FakeGraph graph_;
  FakeHttpServer login_;
  std::atomic<int> refreshes_{0};
  ScopedEnvironment env_{info()};
  TempDir dir_;
  int files_ = 0;
  std::shared_ptr<HttpTransport> transport_ = std::make_shared<CurlTransport>();
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<TokenManager> tokens_ = std::make_shared<TokenManager>(
      oneDriveAccount().id, ProviderKind::oneDrive,
      OAuthTokens{.accessToken = "graph-access-token", .refreshToken = "refresh-1"}, false,
      TokenEndpoint(transport_, clock_));
  OneDriveProvider provider_{oneDriveAccount(), tokens_,
                             OneDriveProvider::Options{.transport = transport_, .sleeper = sleeper_, .clock = clock_}};
  // Sessions above 100,000 bytes, in fragments of 320 KiB (the service's unit), to keep transfers small.
  OneDriveProvider sessions_{oneDriveAccount(), tokens_,
                             OneDriveProvider::Options{.transport = transport_,
                                                       .sleeper = sleeper_,
                                                       .clock = clock_,
                                                       .simpleUploadLimit = 100'000,
                                                       .uploadChunkSize = 327'680}};
};

TEST_F(OneDriveEndToEndTest, ProfileQuotaAndListingPageByPage) {
  EXPECT_EQ(provider_.fetchProfile(), (AccountProfile{"6f2e4d10c91d9d3d", "avery@example.com", "Avery Quill"}));
  const std::string folder = graph_.addFolder("root", "Many");
  for (int i = 0; i < 250; ++i) graph_.addFile(folder, "file " + std::to_string(1000 + i) + ".txt", "");
  graph_.addFile("root", "sized.bin", std::string(1234, 'z'));
  EXPECT_EQ(provider_.fetchQuota(), (StorageQuota{1234, 5'000'000'000}));

  const CloudItem many = provider_.fetchItem(folder);
  EXPECT_TRUE(many.isFolder);
  EXPECT_EQ(many.path, "/Many");
  EXPECT_EQ(many.parentIDs, std::vector<std::string>{graph_.rootID()});
  const auto children = provider_.listAll(many);
  ASSERT_EQ(children.size(), 250u);
  EXPECT_EQ(children.front().name, "file 1000.txt");
  EXPECT_EQ(children.back().name, "file 1249.txt");
  EXPECT_EQ(children.front().path, "/Many/file 1000.txt");
  EXPECT_EQ(apiRequestsContaining("/children"), 2u);
}

TEST_F(OneDriveEndToEndTest, SearchCreateRenameMoveAndDelete) {
  const std::string folder = graph_.addFolder("root", "Plans");
  const std::string file = graph_.addFile(folder, "Bob's plan.txt", "plan");
  graph_.addFile("root", "unrelated.txt", "x");
  EXPECT_EQ(names(provider_.search("bob's")), std::vector<std::string>{"Bob's plan.txt"});

  const CloudItem created = provider_.createFolder("Reports", provider_.rootFolder());
  EXPECT_TRUE(created.isFolder);
  EXPECT_EQ(created.parentIDs, std::vector<std::string>{graph_.rootID()});
  EXPECT_EQ(cloudErrorOf([&] { provider_.createFolder("reports", provider_.rootFolder()); }),
            CloudError::conflict("An item with that name already exists."));
  EXPECT_EQ(graph_.children("root").size(), 3u);

  CloudItem item = provider_.fetchItem(file);
  item = provider_.rename(item, "Bob's final plan.txt");
  EXPECT_EQ(graph_.entry(file)->name, "Bob's final plan.txt");
  item = provider_.move(item, provider_.rootFolder());
  EXPECT_EQ(graph_.entry(file)->parentID, graph_.rootID());
  EXPECT_EQ(item.path, "/Bob's final plan.txt");
  EXPECT_EQ(cloudErrorOf([&] { provider_.rename(item, "unrelated.txt"); }),
            CloudError::conflict("An item with that name already exists."));
  EXPECT_EQ(cloudErrorOf([&] { provider_.rename(item, "bad:name"); }).value().kind(), CloudError::Case::invalidName)
      << "Graph's invalid-name reply mentions the name";

  provider_.deleteItem(item);
  EXPECT_TRUE(graph_.entry(file)->deleted);
  EXPECT_EQ(cloudErrorOf([&] { provider_.fetchItem(file); }), CloudError::notFound());
  const CloudItem root = provider_.fetchItem("root");
  EXPECT_EQ(root.remoteID, graph_.rootID());
  EXPECT_EQ(provider_.rootParentID(), graph_.rootID());
}

TEST_F(OneDriveEndToEndTest, CopyFollowsTheMonitor) {
  const std::string file = graph_.addFile("root", "a.txt", "copy me");
  const std::string folder = graph_.addFolder("root", "Target");
  EXPECT_EQ(provider_.copy(provider_.fetchItem(file), provider_.fetchItem(folder)), std::nullopt);
  ASSERT_TRUE(graph_.child(folder, "a.txt"));
  EXPECT_EQ(graph_.child(folder, "a.txt")->content, "copy me");
  EXPECT_EQ(sleeper_->recorded(), (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(graph_.monitorPolls(), 2);

  // A second copy into the same folder is renamed by the service.
  provider_.copy(provider_.fetchItem(file), provider_.fetchItem(folder));
  EXPECT_TRUE(graph_.child(folder, "a 1.txt"));

  graph_.failNextCopy("The copy failed in the service.");
  EXPECT_EQ(cloudErrorOf([&] { provider_.copy(provider_.fetchItem(file), provider_.rootFolder()); }),
            CloudError::http(500, "The copy failed in the service."));
}

TEST_F(OneDriveEndToEndTest, RangedReadsThroughTheChunkCache) {
  const std::string content = patterned(300'000, 3);
  const std::string id = graph_.addFile("root", "data.bin", content);
  const CloudItem item = provider_.fetchItem(id);
  ASSERT_EQ(item.size, 300'000);

  ChunkCache cache(65'536, 1, 8);
  const auto fetch = [&](std::int64_t offset, std::span<char> into) { return readRange(provider_, item, offset, into); };
  const auto read = [&](const std::string& file, std::int64_t fileSize, std::int64_t offset, std::int64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    bytes.resize(static_cast<std::size_t>(cache.read(file, fileSize, offset, std::span<char>(bytes), fetch)));
    return bytes;
  };
  EXPECT_EQ(read(item.id(), *item.size, 70'000, 100'000), content.substr(70'000, 100'000));
  EXPECT_EQ(read(item.id(), *item.size, 299'990, 100), content.substr(299'990));
  EXPECT_EQ(readRange(provider_, item, 1, 5), content.substr(1, 5));

  EXPECT_EQ(apiRequestsContaining("%40microsoft.graph.downloadUrl"), 1u) << "the link is resolved once";
  bool sawRange = false;
  for (const auto& request : graph_.requests(Origin::content)) {
    sawRange |= request.hasHeader("Range");
    EXPECT_FALSE(request.hasHeader("Authorization"));
  }
  EXPECT_TRUE(sawRange);
}

TEST_F(OneDriveEndToEndTest, AnExpiredLinkIsReplacedOnce) {
  const std::string content = patterned(10'000, 5);
  const CloudItem item = provider_.fetchItem(graph_.addFile("root", "data.bin", content));
  EXPECT_EQ(readRange(provider_, item, 0, 10), content.substr(0, 10));
  graph_.expireDownloadLinks(410);
  EXPECT_EQ(readRange(provider_, item, 10, 10), content.substr(10, 10));
  EXPECT_EQ(apiRequestsContaining("%40microsoft.graph.downloadUrl"), 2u);

  // A link that fails again right after its replacement ends the read.
  graph_.injectFault(FakeGraph::Fault::withStatus(403)
                         .matching({.method = "GET", .pathContains = "/download/"})
                         .times(FakeGraph::Fault::kEveryRequest),
                     Origin::content);
  EXPECT_EQ(cloudErrorOf([&] { readRange(provider_, item, 20, 10); }),
            CloudError::invalidResponse("The download link for this file stopped working."));
}

TEST_F(OneDriveEndToEndTest, DownloadsWholeFilesButNotPackages) {
  const std::string content = patterned(50'000, 9);
  const CloudItem item = provider_.fetchItem(graph_.addFile("root", "photo.jpg", content));
  const auto written = provider_.download(item, dir_.path(), false, {});
  EXPECT_EQ(written, dir_ / "photo.jpg");
  EXPECT_EQ(readFileIfExists(written), content);

  const CloudItem notebook = provider_.fetchItem(graph_.addPackage("root", "Notebook"));
  EXPECT_EQ(cloudErrorOf([&] { provider_.download(notebook, dir_.path(), false, {}); }),
            CloudError::unsupported("\u201CNotebook\u201D is a OneNote notebook or other OneDrive package, which can "
                                    "only be opened on the web."));
}

TEST_F(OneDriveEndToEndTest, UploadsInOneRequestAndThroughASession) {
  const CloudItem small = provider_.upload(fileWith("hello"), "new file.txt", provider_.rootFolder(), {});
  EXPECT_EQ(small.name, "new file.txt");
  EXPECT_EQ(graph_.child("root", "new file.txt")->content, "hello");

  const std::string big = patterned(700'000, 1);
  std::vector<double> progress;
  const CloudItem uploaded =
      sessions_.upload(fileWith(big), "big.bin", provider_.rootFolder(), [&](double f) { progress.push_back(f); });
  EXPECT_EQ(uploaded.name, "big.bin");
  EXPECT_EQ(uploaded.size, 700'000);
  EXPECT_EQ(graph_.entry(uploaded.remoteID)->content, big);
  EXPECT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress.back(), 1.0);
  const auto quickXor = std::find_if(uploaded.hashes.begin(), uploaded.hashes.end(),
                                     [](const ContentHash& h) { return h.algorithm == HashAlgorithm::quickXor; });
  ASSERT_NE(quickXor, uploaded.hashes.end());
  EXPECT_EQ(quickXor->value, ContentHash::make(HashAlgorithm::quickXor, FakeGraph::quickXorHash(big)).value);

  // A clash makes the service choose another name; a replacement keeps the item.
  EXPECT_EQ(sessions_.upload(fileWith(big), "big.bin", provider_.rootFolder(), {}).name, "big 1.bin");
  const std::string replacement = patterned(400'000, 2);
  const CloudItem replaced = sessions_.replaceContents(uploaded, fileWith(replacement), {});
  EXPECT_EQ(replaced.remoteID, uploaded.remoteID);
  EXPECT_EQ(graph_.entry(uploaded.remoteID)->content, replacement);
  EXPECT_TRUE(graph_.openUploadSessions().empty());
}

TEST_F(OneDriveEndToEndTest, CancellingASessionUploadDiscardsTheSession) {
  std::stop_source stop;
  {
    const TaskScope scope(stop.get_token());
    EXPECT_THROW(sessions_.upload(fileWith(patterned(700'000, 4)), "big.bin", provider_.rootFolder(),
                                  [&](double) { stop.request_stop(); }),
                 CancellationError);
  }
  EXPECT_EQ(graph_.cancelledUploadSessions().size(), 1u);
  EXPECT_TRUE(graph_.openUploadSessions().empty());
  EXPECT_FALSE(graph_.child("root", "big.bin"));
}

TEST_F(OneDriveEndToEndTest, DeltaOverSeveralPagesWithDeletionsAndAnExpiredToken) {
  graph_.setDeltaPageSize(2);
  std::string token = provider_.latestChangeToken();
  const std::string folder = graph_.addFolder("root", "D");
  const std::string a = graph_.addFile(folder, "a.txt", "a");
  const std::string b = graph_.addFile(folder, "b.txt", "b");
  const std::string c = graph_.addFile(folder, "c.txt", "c");
  graph_.deleteItem(b);
  graph_.renameItem(c, "c2.txt");

  std::vector<CloudItem> updated;
  std::vector<std::string> deleted;
  int pages = 0;
  for (bool more = true; more; ++pages) {
    const ChangeBatch batch = provider_.changes(token);
    updated.insert(updated.end(), batch.updated.begin(), batch.updated.end());
    deleted.insert(deleted.end(), batch.deletedIDs.begin(), batch.deletedIDs.end());
    token = batch.nextToken;
    more = batch.hasMore;
  }
  EXPECT_GE(pages, 2);
  EXPECT_EQ(deleted, std::vector<std::string>{b});
  std::vector<std::string> ids;
  for (const auto& item : updated) {
    ids.push_back(item.remoteID);
    EXPECT_NE(item.remoteID, graph_.rootID());
  }
  for (const auto& id : {folder, a, c}) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  const auto renamed = std::find_if(updated.begin(), updated.end(), [&](const CloudItem& i) { return i.remoteID == c; });
  EXPECT_EQ(renamed->name, "c2.txt");

  // Nothing new: one empty page.
  const ChangeBatch quiet = provider_.changes(token);
  EXPECT_TRUE(quiet.updated.empty());
  EXPECT_FALSE(quiet.hasMore);

  graph_.expireDeltaTokens();
  EXPECT_EQ(cloudErrorOf([&] { provider_.changes(token); }), CloudError::changeTokenExpired());
  EXPECT_NO_THROW(provider_.changes(provider_.latestChangeToken()));
}

TEST_F(OneDriveEndToEndTest, EnumerationKeepsOneEntryPerItemAsLastReported) {
  graph_.setDeltaCoalesces(false);
  graph_.setDeltaPageSize(2);
  const std::string kept = graph_.addFile("root", "x.txt", "x");
  graph_.renameItem(kept, "y.txt");
  graph_.addFile(graph_.addFolder("root", "F"), "z.txt", "z");
  graph_.deleteItem(graph_.addFile("root", "gone.txt", "g"));
  std::vector<int> progress;
  const auto files = provider_.enumerateAllFiles([&](int count) { progress.push_back(count); });
  EXPECT_EQ(names(files), (std::vector<std::string>{"y.txt", "z.txt"}));
  EXPECT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.back(), 2);
}

// Links that the service hands out elsewhere, and tokens that come back pointing elsewhere, never
// receive the bearer token and never loop.
TEST_F(OneDriveEndToEndTest, LinksElsewhereNeverGetTheToken) {
  for (int i = 0; i < 3; ++i) graph_.addFile("root", "f" + std::to_string(i), "x");
  graph_.setDeltaPageSize(1);
  graph_.setLinkOrigin(Origin::foreign);
  EXPECT_EQ(cloudErrorOf([&] { provider_.latestChangeToken(); }).value().kind(), CloudError::Case::invalidResponse);
  EXPECT_EQ(cloudErrorOf([&] { provider_.enumerateAllFiles({}); }).value().kind(),
            CloudError::Case::invalidResponse);

  const std::string foreign = graph_.foreignOrigin() + "/v1.0/me/drive/root/children?$skiptoken=1";
  EXPECT_EQ(provider_.list(provider_.rootFolder(), foreign).items.size(), 3u) << "the listing starts over";
  EXPECT_EQ(cloudErrorOf([&] { provider_.changes(graph_.foreignOrigin() + "/v1.0/me/drive/root/delta?token=D1_0"); }),
            CloudError::changeTokenExpired());
  EXPECT_EQ(cloudErrorOf([&] { provider_.changes(graph_.apiOrigin() + "/beta/me/drive/root/delta?token=D1_0"); }),
            CloudError::changeTokenExpired());
  EXPECT_TRUE(graph_.requests(Origin::foreign).empty());
}

// Busy replies, token refresh and cut or slow bodies are stated for every provider in
// tests/QuillmereKit/Library/ProviderContractTest.cpp.

}  // namespace
}  // namespace qm::testing
