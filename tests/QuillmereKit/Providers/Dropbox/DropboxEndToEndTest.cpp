// The Dropbox provider end to end: real libcurl against the fake Dropbox service on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/FileIO.h"
#include "Platform/Http/CurlTransport.h"
#include "Platform/TransportError.h"
#include "QuillmereDemoCloud/Fakes/FakeDropbox.h"
#include "QuillmereKit/Content/ChunkCache.h"
#include "QuillmereKit/Content/RangeReading.h"
#include "tests/QuillmereKit/Providers/Dropbox/DropboxTestSupport.h"
#include "tests/support/TestData.h"

namespace qm::testing {
namespace {

using testing::names;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::string pattern(std::size_t count, unsigned seed = 7) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>((i * seed) % 251);
  return out;
}

class DropboxEndToEndTest : public ::testing::Test {
 protected:
  // Uploads above 64 KiB go through a session of 16 KiB chunks, so sessions stay cheap here.
  static constexpr std::int64_t kSingleLimit = 64 * 1024;
  static constexpr std::int64_t kChunk = 16 * 1024;

  DropboxEndToEndTest() { fake_.start(); }

  CloudItem itemAt(const std::string& path) { return provider_.fetchItem(fake_.entry(path).value().id); }

  FakeDropbox fake_;
  ScopedEnvironment environment_{nlohmann::json{
      {"QMDropboxAppKey", "fake-app-key"},
      {"QMServiceEndpoints", {{"dropboxAPI", fake_.apiBaseURL()}, {"dropboxContent", fake_.contentBaseURL()}}}}};
  std::shared_ptr<HttpTransport> transport_ = CurlTransport::shared();
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
  std::shared_ptr<TokenManager> tokens_ = std::make_shared<TokenManager>(
      dropboxAccount().id, ProviderKind::dropbox,
      OAuthTokens{.accessToken = fake_.accessToken(), .refreshToken = FakeDropbox::Options().refreshToken}, false,
      TokenEndpoint(transport_, Clock::system()));
  DropboxProvider provider_{dropboxAccount(), tokens_,
                            DropboxProvider::Options{.transport = transport_,
                                                     .sleeper = sleeper_,
                                                     .largestSingleUpload = kSingleLimit,
                                                     .uploadChunkSize = kChunk}};
  TempDir dir_;
};

TEST_F(DropboxEndToEndTest, ProfileQuotaListingSearchAndEnumeration) {
  EXPECT_EQ(provider_.fetchProfile(),
            (AccountProfile{"dbid:AAH4f99T0taONIb-OurWxbNQ6ywGRopQngc", "ada@example.com", "Ada Lovelace"}));
  fake_.addFile("/Docs/Tax 2024.pdf", "12345");
  fake_.addFile("/Docs/Deep/notes.txt", "abc");
  fake_.addFile("/top.txt", "x");
  const StorageQuota quota = provider_.fetchQuota();
  EXPECT_EQ(quota.used, 9);
  EXPECT_EQ(quota.total, FakeDropbox::Options().allocated);

  const CloudPage root = provider_.list(provider_.rootFolder(), std::nullopt);
  EXPECT_THAT(names(root.items), UnorderedElementsAre("Docs", "top.txt"));
  EXPECT_FALSE(root.nextPageToken);
  for (const auto& item : root.items) EXPECT_THAT(item.parentIDs, ElementsAre(""));

  const CloudItem docs = itemAt("/docs");
  EXPECT_TRUE(docs.isFolder);
  const auto inDocs = provider_.listAll(docs);
  EXPECT_THAT(names(inDocs), UnorderedElementsAre("Deep", "Tax 2024.pdf"));
  for (const auto& item : inDocs) EXPECT_THAT(item.parentIDs, ElementsAre("/Docs"));

  const auto found = provider_.search("tax");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, "/Docs/Tax 2024.pdf");
  EXPECT_EQ(found[0].webURL, "https://www.dropbox.com/preview/Docs/Tax%202024.pdf");
  EXPECT_EQ(found[0].hashes.at(0).value, FakeDropbox::contentHash("12345"));

  std::vector<int> counts;
  const auto files = provider_.enumerateAllFiles([&](int n) { counts.push_back(n); });
  EXPECT_THAT(names(files), UnorderedElementsAre("Tax 2024.pdf", "notes.txt", "top.txt"));
  EXPECT_THAT(counts, ElementsAre(3));
}

TEST_F(DropboxEndToEndTest, CreateRenameMoveCopyAndDelete) {
  const CloudItem docs = provider_.createFolder("Docs", provider_.rootFolder());
  EXPECT_TRUE(docs.isFolder);
  EXPECT_EQ(docs.path, "/Docs");
  EXPECT_EQ(cloudErrorOf([&] { provider_.createFolder("docs", provider_.rootFolder()); }),
            CloudError::conflict("An item with that name already exists."));
  EXPECT_EQ(cloudErrorOf([&] { provider_.createFolder("desktop.ini", docs); }),
            CloudError::invalidName("That name isn't allowed by Dropbox."));

  fake_.addFile("/Docs/a.txt", "hello");
  const CloudItem a = itemAt("/Docs/a.txt");
  const CloudItem renamed = provider_.rename(a, "b.txt");
  EXPECT_EQ(renamed.remoteID, a.remoteID);
  EXPECT_EQ(renamed.path, "/Docs/b.txt");
  EXPECT_THAT(renamed.parentIDs, ElementsAre("/Docs"));

  const CloudItem moved = provider_.move(renamed, provider_.rootFolder());
  EXPECT_EQ(moved.path, "/b.txt");
  EXPECT_THAT(moved.parentIDs, ElementsAre(""));
  const auto copied = provider_.copy(moved, docs);
  ASSERT_TRUE(copied);
  EXPECT_NE(copied->remoteID, moved.remoteID);
  EXPECT_EQ(fake_.entry("/Docs/b.txt")->content, "hello");

  const auto folderCopy = provider_.copy(docs, provider_.createFolder("Archive", provider_.rootFolder()));
  EXPECT_TRUE(folderCopy->isFolder);
  EXPECT_EQ(fake_.entry("/Archive/Docs/b.txt")->content, "hello");
  EXPECT_EQ(cloudErrorOf([&] { provider_.move(moved, docs); }),
            CloudError::conflict("An item with that name already exists."));

  provider_.deleteItem(docs);
  EXPECT_FALSE(fake_.entry("/Docs"));
  EXPECT_FALSE(fake_.entry("/Docs/b.txt"));
  EXPECT_EQ(cloudErrorOf([&] { provider_.fetchItem(docs.remoteID); }), CloudError::notFound());
  EXPECT_EQ(cloudErrorOf([&] { provider_.deleteItem(docs); }), CloudError::notFound());
}

TEST_F(DropboxEndToEndTest, DownloadFindsTheItemByIDAndKeepsExistingFiles) {
  fake_.addFile("/r.txt", "content");
  const CloudItem listed = itemAt("/r.txt");
  fake_.moveItem("/r.txt", "/Elsewhere/r2.txt");  // renamed on another device since it was listed
  writeFileAtomically(dir_ / "r.txt", "mine");
  std::vector<double> fractions;
  const auto written = provider_.download(listed, dir_.path(), false, [&](double f) { fractions.push_back(f); });
  EXPECT_EQ(written, dir_ / "r 2.txt");
  EXPECT_EQ(readFileIfExists(written), "content");
  EXPECT_EQ(readFileIfExists(dir_ / "r.txt"), "mine");
  EXPECT_EQ(fractions.back(), 1.0);
  // The service refuses a Content-Type on downloads: this one went without.
  EXPECT_FALSE(fake_.contentRequests().back().hasHeader("Content-Type"));
}

TEST_F(DropboxEndToEndTest, UploadInOneRequestInASessionAndReplace) {
  writeFileAtomically(dir_ / "small", "small file");
  const CloudItem small = provider_.upload(dir_ / "small", "small.txt", provider_.rootFolder(), {});
  EXPECT_EQ(fake_.entry("/small.txt")->content, "small file");
  EXPECT_EQ(small.hashes.at(0).value, FakeDropbox::contentHash("small file"));

  // Larger than one request may carry: a session of 16 KiB chunks, the last one a single byte.
  const std::string big = pattern(5 * kChunk + 1);
  writeFileAtomically(dir_ / "big", big);
  std::vector<double> fractions;
  const CloudItem uploaded =
      provider_.upload(dir_ / "big", "big.bin", provider_.createFolder("Docs", provider_.rootFolder()),
                       [&](double f) { fractions.push_back(f); });
  EXPECT_EQ(uploaded.path, "/Docs/big.bin");
  EXPECT_EQ(uploaded.size, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(fake_.entry("/Docs/big.bin")->content, big);
  EXPECT_EQ(uploaded.hashes.at(0).value, FakeDropbox::contentHash(big));
  EXPECT_EQ(fake_.sessionsStarted(), 1);
  EXPECT_EQ(fractions.size(), 6u);
  EXPECT_EQ(fractions.back(), 1.0);

  // Uploading under a taken name keeps both files; replacing overwrites the item in place.
  writeFileAtomically(dir_ / "other", "other");
  EXPECT_EQ(provider_.upload(dir_ / "other", "small.txt", provider_.rootFolder(), {}).path, "/small (2).txt");
  writeFileAtomically(dir_ / "new", "new content");
  const CloudItem replaced = provider_.replaceContents(small, dir_ / "new", {});
  EXPECT_EQ(replaced.remoteID, small.remoteID);
  EXPECT_EQ(fake_.entry("/small.txt")->content, "new content");
}

TEST_F(DropboxEndToEndTest, RangedReadsThroughTheChunkCacheUseTemporaryLinks) {
  const std::string content = pattern(300'000, 13);
  fake_.addFile("/movie.bin", content);
  const CloudItem item = itemAt("/movie.bin");
  const auto size = static_cast<std::int64_t>(content.size());
  ChunkCache cache(64 * 1024, 0, 8);
  const auto fetch = [&](std::int64_t offset, std::span<char> into) { return readRange(provider_, item, offset, into); };
  const auto read = [&](const std::string& file, std::int64_t fileSize, std::int64_t offset, std::int64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    bytes.resize(static_cast<std::size_t>(cache.read(file, fileSize, offset, std::span<char>(bytes), fetch)));
    return bytes;
  };

  EXPECT_EQ(read("movie", size, 1000, 5000), content.substr(1000, 5000));
  EXPECT_EQ(read("movie", size, 70'000, 100), content.substr(70'000, 100));
  EXPECT_EQ(fake_.linksIssued(), 1);  // one link serves every chunk

  // An expired link is replaced once and the read goes on.
  fake_.expireLinks();
  EXPECT_EQ(read("movie", size, 290'000, 20'000), content.substr(290'000));
  EXPECT_EQ(fake_.linksIssued(), 2);
  EXPECT_TRUE(readRange(provider_, item, size + 10, 10).empty());  // 416 past the end

  for (const auto& request : fake_.linkRequests()) {
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_FALSE(request.header("Range").empty());
  }
  EXPECT_EQ(fake_.linkRequests().size(), 5u);  // two chunks, the expired try, its repeat, the end
}

TEST_F(DropboxEndToEndTest, ChangesFollowTheCursorAndReportDeletionsByPath) {
  fake_.addFile("/Docs/a.txt", "a");
  fake_.addFile("/Keep/k.txt", "k");
  const std::string token = provider_.latestChangeToken();
  EXPECT_EQ(provider_.changes(token).updated.size(), 0u);

  fake_.addFile("/New.txt", "n");
  fake_.removeItem("/Docs");
  fake_.moveItem("/Keep/k.txt", "/Keep/K2.txt");
  const ChangeBatch batch = provider_.changes(token);
  EXPECT_THAT(names(batch.updated), UnorderedElementsAre("New.txt", "K2.txt"));
  EXPECT_THAT(batch.deletedPaths, UnorderedElementsAre("/docs", "/keep/k.txt"));
  EXPECT_THAT(batch.deletedIDs, IsEmpty());
  EXPECT_FALSE(batch.hasMore);

  const ChangeBatch quiet = provider_.changes(batch.nextToken);
  EXPECT_TRUE(quiet.updated.empty());
  EXPECT_TRUE(quiet.deletedPaths.empty());

  fake_.resetCursors();
  EXPECT_EQ(cloudErrorOf([&] { provider_.changes(quiet.nextToken); }), CloudError::changeTokenExpired());
  EXPECT_THAT(names(provider_.changes(provider_.latestChangeToken()).updated), IsEmpty());
}

// Token refresh, rate limits and cut or slow bodies are stated for every provider in
// tests/QuillmereKit/Library/ProviderContractTest.cpp.

TEST_F(DropboxEndToEndTest, AServerErrorIsAnHttpError) {
  fake_.injectFault(FakeDropbox::Fault::withStatus(500).matching({.route = "files/get_metadata"}));
  const auto error = cloudErrorOf([&] { provider_.fetchItem("id:x"); });
  EXPECT_EQ(error->kind(), CloudError::Case::http);
  EXPECT_EQ(error->status(), 500);
}

}  // namespace
}  // namespace qm::testing
