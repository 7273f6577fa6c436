// What the volume relies on from every provider, stated once and run against each of them end to end
// (real libcurl against its fake service on 127.0.0.1): ranged reads through the chunk cache, reads of
// the version asked for after the content changed, one token refresh after a 401, waits on rate
// limits, cut bodies never handed back as data, and a new file's upload repeated after an attempt of
// unknown end, with the claim that tells that attempt's file from anyone else's.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/FileIO.h"
#include "Platform/Http/CurlTransport.h"
#include "QuillmereDemoCloud/Fakes/FakeDropbox.h"
#include "QuillmereDemoCloud/Fakes/FakeGoogleDrive.h"
#include "QuillmereDemoCloud/Fakes/FakeGraph.h"
#include "QuillmereKit/Content/ChunkCache.h"
#include "QuillmereKit/Content/RangeReading.h"
#include "QuillmereKit/Providers/GoogleDrive/GoogleDriveProvider.h"
#include "tests/QuillmereKit/Providers/Dropbox/DropboxTestSupport.h"
#include "tests/QuillmereKit/Providers/OneDrive/OneDriveTestSupport.h"
#include "tests/support/TestData.h"

namespace qm::testing {
namespace {

// The token endpoint of Google and Microsoft: each refresh issues "fresh-<n>".
class CountingTokenEndpoint {
 public:
  explicit CountingTokenEndpoint(const std::string& path) {
    server_.route("POST", path, [this](const httplib::Request&, httplib::Response& response) {
      const int n = ++refreshes_;
      response.set_content(nlohmann::json{{"access_token", "fresh-" + std::to_string(n)},
                                          {"refresh_token", "refresh-" + std::to_string(n + 1)},
                                          {"expires_in", 3600},
                                          {"token_type", "Bearer"}}
                               .dump(),
                           "application/json");
    });
    server_.start();
  }
  std::string baseURL() const { return server_.baseURL(); }
  int refreshes() const { return refreshes_.load(); }
  // The token the next refresh hands out, and the one the last handed out.
  std::string nextToken() const { return "fresh-" + std::to_string(refreshes_.load() + 1); }
  std::string lastToken() const { return "fresh-" + std::to_string(refreshes_.load()); }

 private:
  FakeHttpServer server_;
  std::atomic<int> refreshes_{0};
};

// Each world: a fake service, a provider signed in to it, and the hooks the suite needs. Faults come
// with an empty match; the world points them at the route in question.
struct GoogleDriveWorld {
  // Whether a claimed file carries a revision that guards its replacement and deletion.
  static constexpr bool kGuardsByRevision = false;
  static constexpr ProviderKind kKind = ProviderKind::googleDrive;

  GoogleDriveWorld() {
    drive.setAccessTokens({"good"});
    drive.start();
  }

  CloudItem addFile(const std::string& name, const std::string& content) {
    return provider.fetchItem(drive.addFile(name, "root", content));
  }
  CloudItem addFolder(const std::string& name) { return provider.fetchItem(drive.addFolder(name)); }
  static constexpr const char* kMissingID = "1NoSuchItem0000000000000000000000";
  CloudItem replaceElsewhere(const CloudItem& item, const std::string& content) {
    drive.modify(item.remoteID, [&](FakeGoogleDrive::File& file) {
      file.content = content;
      file.modifiedTime = "2030-01-02T03:04:05.000Z";
    });
    return provider.fetchItem(item.remoteID);
  }
  void refuseCurrentToken() { drive.setAccessTokens({login.nextToken()}); }
  std::string issuedToken() const { return login.lastToken(); }
  int refreshes() const { return login.refreshes(); }
  // Where the request that makes a new file goes: the content request to the session address.
  FakeHttpServer& creations() { return drive; }
  static constexpr const char* kCreateMethod = "PUT";
  static constexpr const char* kCreatePath = "/upload/drive/v3/files";
  bool holds(const std::string& name) const {
    const auto files = drive.children("root");
    return std::any_of(files.begin(), files.end(), [&](const auto& file) { return file.name == name; });
  }
  void faultListing(const Fault& fault) { drive.addFault(FakeGoogleDrive::Route::filesList, fault); }
  void faultRangedRead(const Fault& fault) { drive.addFault(FakeGoogleDrive::Route::filesMedia, fault); }
  void faultDownload(const Fault& fault) { drive.addFault(FakeGoogleDrive::Route::filesMedia, fault); }

  FakeGoogleDrive drive;
  CountingTokenEndpoint login{"/token"};
  ScopedEnvironment env{
      nlohmann::json{{"QMAppGroupID", "TEAM123456.org.quillmere.group"},
                     {"QMGoogleClientID", "client-id"},
                     {"QMServiceEndpoints", {{"googleAPI", drive.baseURL()}, {"googleOAuth", login.baseURL()}}}}};
  std::shared_ptr<HttpTransport> transport = std::make_shared<CurlTransport>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  CloudAccount account{.id = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF"),
                       .provider = kKind,
                       .providerUserID = "u",
                       .email = "u@example.com",
                       .displayName = "U"};
  std::shared_ptr<TokenManager> tokens =
      std::make_shared<TokenManager>(account.id, kKind, OAuthTokens{.accessToken = "good", .refreshToken = "refresh-1"},
                                     false, TokenEndpoint(transport, Clock::system()));
  GoogleDriveProvider provider{account, tokens, {.transport = transport, .sleeper = sleeper}};
};

struct DropboxWorld {
  static constexpr bool kGuardsByRevision = true;
  static constexpr ProviderKind kKind = ProviderKind::dropbox;

  DropboxWorld() { dropbox.start(); }

  CloudItem addFile(const std::string& name, const std::string& content) {
    return provider.fetchItem(dropbox.addFile("/" + name, content));
  }
  CloudItem addFolder(const std::string& name) { return provider.fetchItem(dropbox.addFolder("/" + name)); }
  static constexpr const char* kMissingID = "id:NoSuchItem00000000";
  CloudItem replaceElsewhere(const CloudItem& item, const std::string& content) {
    dropbox.addFile("/" + item.name, content);
    return provider.fetchItem(item.remoteID);
  }
  FakeHttpServer& creations() { return dropbox.contentServer(); }
  static constexpr const char* kCreateMethod = "POST";
  static constexpr const char* kCreatePath = "/2/files/upload";
  bool holds(const std::string& name) const { return dropbox.entry("/" + name).has_value(); }
  void refuseCurrentToken() { dropbox.expireAccessToken(); }
  std::string issuedToken() const { return dropbox.accessToken(); }
  int refreshes() const { return dropbox.refreshCount(); }
  void faultListing(const Fault& fault) { dropbox.injectFault(fault.matching({.route = "files/list_folder"})); }
  // Ranged reads go to temporary links, whole downloads to the content host.
  void faultRangedRead(const Fault& fault) { dropbox.injectFault(fault.matching({.route = "link"})); }
  void faultDownload(const Fault& fault) { dropbox.injectFault(fault.matching({.route = "files/download"})); }

  FakeDropbox dropbox;
  ScopedEnvironment env{nlohmann::json{
      {"QMDropboxAppKey", "fake-app-key"},
      {"QMServiceEndpoints", {{"dropboxAPI", dropbox.apiBaseURL()}, {"dropboxContent", dropbox.contentBaseURL()}}}}};
  std::shared_ptr<HttpTransport> transport = CurlTransport::shared();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  std::shared_ptr<TokenManager> tokens = std::make_shared<TokenManager>(
      dropboxAccount().id, kKind,
      OAuthTokens{.accessToken = dropbox.accessToken(), .refreshToken = FakeDropbox::Options().refreshToken}, false,
      TokenEndpoint(transport, Clock::system()));
  DropboxProvider provider{dropboxAccount(), tokens,
                           DropboxProvider::Options{.transport = transport, .sleeper = sleeper}};
};

struct OneDriveWorld {
  static constexpr bool kGuardsByRevision = true;
  static constexpr ProviderKind kKind = ProviderKind::oneDrive;

  OneDriveWorld() { graph.start(); }
  ~OneDriveWorld() {
    EXPECT_FALSE(graph.authorizationSeenOffApi()) << "a token reached a link that carries its own authorisation";
  }

  CloudItem addFile(const std::string& name, const std::string& content) {
    return provider.fetchItem(graph.addFile("root", name, content));
  }
  CloudItem addFolder(const std::string& name) { return provider.fetchItem(graph.addFolder("root", name)); }
  static constexpr const char* kMissingID = "0123456789ABCDEF!999";
  CloudItem replaceElsewhere(const CloudItem& item, const std::string& content) {
    graph.replaceContent(item.remoteID, content);
    return provider.fetchItem(item.remoteID);
  }
  FakeHttpServer& creations() { return graph.server(FakeGraph::Origin::api); }
  static constexpr const char* kCreateMethod = "PUT";
  static constexpr const char* kCreatePath = "/content";
  bool holds(const std::string& name) const { return graph.child("root", name).has_value(); }
  void refuseCurrentToken() { graph.setAccessToken(login.nextToken()); }
  std::string issuedToken() const { return login.lastToken(); }
  int refreshes() const { return login.refreshes(); }
  void faultListing(const Fault& fault) {
    graph.injectFault(fault.matching({.method = "GET", .pathContains = "/children"}));
  }
  // Reads and downloads both go to the download links of the content origin.
  void faultRangedRead(const Fault& fault) {
    graph.injectFault(fault.matching({.pathContains = "/download/"}), FakeGraph::Origin::content);
  }
  void faultDownload(const Fault& fault) { faultRangedRead(fault); }

  FakeGraph graph;
  CountingTokenEndpoint login{"/common/oauth2/v2.0/token"};
  ScopedEnvironment env{nlohmann::json{
      {"QMMicrosoftClientID", "client-id"},
      {"QMServiceEndpoints", {{"microsoftGraph", graph.apiOrigin()}, {"microsoftLogin", login.baseURL()}}}}};
  std::shared_ptr<HttpTransport> transport = std::make_shared<CurlTransport>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<TokenManager> tokens = std::make_shared<TokenManager>(
      oneDriveAccount().id, kKind, OAuthTokens{.accessToken = "graph-access-token", .refreshToken = "refresh-1"}, false,
      TokenEndpoint(transport, clock));
  OneDriveProvider provider{oneDriveAccount(), tokens,
                            OneDriveProvider::Options{.transport = transport, .sleeper = sleeper, .clock = clock}};
};

template <class World>
class ProviderContractTest : public ::testing::Test {
 protected:
  CloudPage listRoot() { return world.provider.list(world.provider.rootFolder(), std::nullopt); }
  std::string read(const CloudItem& item, std::int64_t offset, std::int64_t length) {
    return readRange(world.provider, item, offset, length);
  }

  World world;
};

struct WorldName {
  template <class World>
  static std::string GetName(int) {
    if constexpr (World::kKind == ProviderKind::googleDrive) return "GoogleDrive";
    if constexpr (World::kKind == ProviderKind::dropbox) return "Dropbox";
    return "OneDrive";
  }
};

using Worlds = ::testing::Types<GoogleDriveWorld, DropboxWorld, OneDriveWorld>;
TYPED_TEST_SUITE(ProviderContractTest, Worlds, WorldName);

TYPED_TEST(ProviderContractTest, ReadsRangesThroughTheChunkCache) {
  const std::string content = patterned(300'000, 3);
  const CloudItem item = this->world.addFile("data.bin", content);
  const auto size = static_cast<std::int64_t>(content.size());
  ChunkCache cache(64 * 1024, 1, 8);
  const ChunkCache::Fetch fetch = [&](std::int64_t offset, std::span<char> into) {
    return readRange(this->world.provider, item, offset, into);
  };
  const auto cached = [&](std::int64_t offset, std::int64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    bytes.resize(static_cast<std::size_t>(cache.read("data", size, offset, std::span<char>(bytes), fetch)));
    return bytes;
  };

  EXPECT_EQ(cached(1000, 5000), content.substr(1000, 5000));
  EXPECT_EQ(cached(60'000, 100'000), content.substr(60'000, 100'000));  // three chunks
  EXPECT_EQ(cached(size - 3, 100), content.substr(content.size() - 3));
  EXPECT_EQ(this->read(item, 1, 5), content.substr(1, 5));
  EXPECT_EQ(this->read(item, size + 10, 5), "");  // past the end: 416 is an empty read
}

// The write-back's side of a new file's attempts, as after a restart: the claim of each request kept
// before the request goes (the name sent, and the digests of what was sent there), the claim so far
// handed to the next attempt, the id fixed before the first.
class NewFileAttempts {
 public:
  // How an attempt ends for its process: unknown (its reply lost, or the process gone after sending),
  // or before the request went out whole (the process gone once its claim was kept).
  enum class End { unknown, beforeSent };
  struct ProcessEnded {};

  NewFileAttempts(CloudProvider& provider, std::filesystem::path file, std::string name)
      : provider_(provider), file_(std::move(file)), name_(std::move(name)), id_(provider.newFileID()) {}

  CloudItem upload(const std::string& content, End end = End::unknown) {
    writeFileAtomically(file_, content);
    const std::optional<NewFileClaim> earlier = claim_;
    const auto keep = [&](const std::string& sent, const std::optional<ContentHash>& digest) {
      claim_ = claim_.value_or(NewFileClaim{}).with(sent, id_, digest);
      if (end == End::beforeSent) throw ProcessEnded{};
    };
    return provider_.uploadNewFile(file_, name_, provider_.rootFolder(), id_, earlier, keep, {});
  }
  // Whether the service tells the files of a folder apart by their names (it gives no ids).
  bool namedOnly() const { return !id_; }
  const std::optional<NewFileClaim>& claim() const { return claim_; }

 private:
  CloudProvider& provider_;
  const std::filesystem::path file_;
  const std::string name_;
  const std::optional<std::string> id_;
  std::optional<NewFileClaim> claim_;
};

// What the write-back's resumption after a crash relies on: a new file's upload repeated, as after an
// attempt whose end is unknown, finds the file it made instead of making another; a name taken by
// other content gives the repeat the same name as the first.
TYPED_TEST(ProviderContractTest, ANewFileUploadedAgainIsTheSameFile) {
  TempDir dir;
  auto& provider = this->world.provider;
  NewFileAttempts attempts(provider, dir.path() / "staged", "new.bin");
  const CloudItem first = attempts.upload("the staged bytes");
  const CloudItem again = attempts.upload("the staged bytes");
  EXPECT_EQ(again.remoteID, first.remoteID);
  EXPECT_EQ(again.name, "new.bin");

  this->world.addFile("taken.bin", "another device's bytes");
  NewFileAttempts beside(provider, dir.path() / "staged 2", "taken.bin");
  const CloudItem made = beside.upload("the staged bytes");
  const CloudItem madeAgain = beside.upload("the staged bytes");
  EXPECT_EQ(madeAgain.remoteID, made.remoteID);
  EXPECT_EQ(madeAgain.name, made.name);
  EXPECT_EQ(this->listRoot().items.size(), 3u);
}

// An attempt whose request lands only once its repeat has looked and is about to send: the repeat
// still ends in that one file, which holds the repeat's bytes.
TYPED_TEST(ProviderContractTest, AnAttemptThatLandsLateIsStillTheOneFile) {
  TempDir dir;
  NewFileAttempts attempts(this->world.provider, dir.path() / "staged", "late.txt");
  this->world.creations().deferNext(TypeParam::kCreateMethod, TypeParam::kCreatePath, true);
  EXPECT_ANY_THROW(attempts.upload("the first attempt's bytes"));
  const CloudItem item = attempts.upload("the bytes after the user's edit");
  EXPECT_FALSE(this->world.creations().holdsDeferred()) << "the first attempt landed before the repeat's request";

  EXPECT_EQ(item.name, "late.txt");
  ASSERT_EQ(this->listRoot().items.size(), 1u);
  EXPECT_EQ(this->read(item, 0, 1000), "the bytes after the user's edit");
}

// The caller is told before the service can hold the file: the name sent and, where names tell files
// apart, the digest newFileAttemptHash gives for those bytes. A caller that cannot keep its claim
// ends the attempt there, and the service makes nothing.
TYPED_TEST(ProviderContractTest, TheCallerIsToldBeforeTheServiceHoldsTheFile) {
  using Told = std::tuple<std::string, std::optional<ContentHash>, bool>;  // with whether the file was there
  TempDir dir;
  auto& provider = this->world.provider;
  const auto file = dir.path() / "staged";
  writeFileAtomically(file, "the staged bytes");
  const std::optional<ContentHash> digest = provider.newFileAttemptHash(file);
  EXPECT_EQ(digest.has_value(), !provider.newFileID()) << "a digest where names tell files apart";
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "kept");
    const std::string name = refused ? "refused.txt" : "kept.txt";
    std::vector<Told> told;
    const auto call = [&] {
      provider.uploadNewFile(
          file, name, provider.rootFolder(), provider.newFileID(), std::nullopt,
          [&](const std::string& sent, const std::optional<ContentHash>& sentDigest) {
            told.emplace_back(sent, sentDigest, this->world.holds(name));
            if (refused) throw std::runtime_error("the claim could not be kept");
          },
          {});
    };
    if (refused) {
      EXPECT_THROW(call(), std::runtime_error);
    } else {
      call();
    }
    EXPECT_EQ(told, std::vector<Told>{Told(name, digest, false)});
    EXPECT_EQ(this->world.holds(name), !refused);
  }
}

// Another device's file at the name is someone else's even when it holds the same bytes, an empty file
// included: it is left as it is, and ours goes beside it, there to be found by the repeats.
TYPED_TEST(ProviderContractTest, AnotherDevicesFileWithTheSameBytesIsLeftAndOursGoesBesideIt) {
  TempDir dir;
  for (const std::string& bytes : {std::string(), std::string("the same bytes")}) {
    const std::string name = bytes.empty() ? "empty.txt" : "same.txt";
    SCOPED_TRACE(name);
    const CloudItem theirs = this->world.addFile(name, bytes);
    NewFileAttempts attempts(this->world.provider, dir.path() / name, name);
    const CloudItem ours = attempts.upload(bytes);
    const CloudItem again = attempts.upload(bytes);

    EXPECT_NE(ours.remoteID, theirs.remoteID);
    EXPECT_EQ(again.remoteID, ours.remoteID);
    if (attempts.namedOnly()) {
      EXPECT_NE(ours.name, name);
    }
    EXPECT_EQ(this->world.provider.fetchItem(theirs.remoteID).contentKey(), theirs.contentKey());
  }
  EXPECT_EQ(this->listRoot().items.size(), 4u);
}

// At the claimed name only what the claim names is ours: another device's file there is not taken for
// holding the very bytes the repeat is about to send (the user wrote them after the first attempt).
TYPED_TEST(ProviderContractTest, AFileAtTheClaimedNameIsNotTakenForHoldingTheBytesAboutToBeSent) {
  TempDir dir;
  NewFileAttempts attempts(this->world.provider, dir.path() / "staged", "d.txt");
  EXPECT_THROW(attempts.upload("the first bytes", NewFileAttempts::End::beforeSent), NewFileAttempts::ProcessEnded);
  const CloudItem theirs = this->world.addFile("d.txt", "the bytes written since");
  const CloudItem ours = attempts.upload("the bytes written since");

  EXPECT_NE(ours.remoteID, theirs.remoteID);
  EXPECT_EQ(this->world.provider.fetchItem(theirs.remoteID).contentKey(), theirs.contentKey());
  EXPECT_EQ(this->listRoot().items.size(), 2u);
}

// The claim of an attempt names the file it made where it went, and nothing else found there: not an
// empty place, not another device's file.
TYPED_TEST(ProviderContractTest, AClaimNamesOurFileAtItsPlaceAndNothingElse) {
  TempDir dir;
  auto& provider = this->world.provider;
  NewFileAttempts attempts(provider, dir.path() / "staged", "c.txt");
  EXPECT_THROW(attempts.upload("our bytes", NewFileAttempts::End::beforeSent), NewFileAttempts::ProcessEnded);
  const NewFileClaim unsent = *attempts.claim();
  EXPECT_EQ(provider.claimedFile(provider.rootFolder(), unsent), std::nullopt);

  const CloudItem theirs = this->world.addFile("c.txt", "their bytes");
  EXPECT_EQ(provider.claimedFile(provider.rootFolder(), unsent), std::nullopt);

  const CloudItem ours = attempts.upload("our bytes");
  const std::optional<CloudItem> found = provider.claimedFile(provider.rootFolder(), *attempts.claim());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->remoteID, ours.remoteID);
  EXPECT_NE(found->remoteID, theirs.remoteID);
}

// A claimed file that another device changed since it was looked at is no longer ours: where the
// service keeps a revision to tell by, neither its replacement nor its deletion goes through, and it
// keeps the other device's bytes. Unchanged, it goes.
TYPED_TEST(ProviderContractTest, AClaimedFileChangedElsewhereIsNeitherWrittenOverNorDeleted) {
  TempDir dir;
  auto& provider = this->world.provider;
  NewFileAttempts attempts(provider, dir.path() / "staged", "g.txt");
  attempts.upload("our bytes");
  const std::optional<CloudItem> found = provider.claimedFile(provider.rootFolder(), *attempts.claim());
  ASSERT_TRUE(found);
  if (!TypeParam::kGuardsByRevision) GTEST_SKIP() << "the service keeps no revision to tell a change by";
  ASSERT_TRUE(found->revision);

  const std::string theirs = "another device's edit";
  this->world.replaceElsewhere(*found, theirs);
  writeFileAtomically(dir.path() / "next", "our next bytes");
  EXPECT_EQ(cloudErrorOf([&] { provider.replaceContents(*found, dir.path() / "next", {}); })->kind(),
            CloudError::Case::conflict);
  EXPECT_EQ(cloudErrorOf([&] { provider.deleteIfUnchanged(*found); })->kind(), CloudError::Case::conflict);
  EXPECT_EQ(this->read(provider.fetchItem(found->remoteID), 0, 1000), theirs);
  EXPECT_EQ(this->listRoot().items.size(), 1u);

  NewFileAttempts other(provider, dir.path() / "staged 2", "h.txt");
  other.upload("our bytes");
  provider.deleteIfUnchanged(*provider.claimedFile(provider.rootFolder(), *other.claim()));
  EXPECT_EQ(this->listRoot().items.size(), 1u);
}

// An attempt whose reply was lost did make the file; the user edited the staged file before the
// repeat. The repeat is still that file and leaves the edit in it, never the bytes it replaced nor a
// second file beside it.
TYPED_TEST(ProviderContractTest, ANewFileRepeatedWithOtherContentAfterAnUnknownEndHoldsTheLastContent) {
  TempDir dir;
  NewFileAttempts attempts(this->world.provider, dir.path() / "staged", "v.txt");
  const CloudItem first = attempts.upload("the bytes of the first attempt");
  const std::string edited = "the bytes after the user's edit, which are longer";
  const CloudItem second = attempts.upload(edited);
  const CloudItem again = attempts.upload(edited);  // the repeat's own reply lost as well

  for (const CloudItem& item : {second, again}) {
    EXPECT_EQ(item.remoteID, first.remoteID);
    EXPECT_EQ(item.name, "v.txt");
    EXPECT_EQ(item.size, static_cast<std::int64_t>(edited.size()));
  }
  const auto listed = this->listRoot().items;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().remoteID, first.remoteID);
  EXPECT_EQ(this->read(listed.front(), 0, 1000), edited);

  // Edited once more, after both earlier attempts may have landed, to as many bytes as before.
  const std::string sameSize = "the bytes after the user's edit, which are LONGER";
  ASSERT_EQ(sameSize.size(), edited.size());
  const CloudItem third = attempts.upload(sameSize);
  EXPECT_EQ(third.remoteID, first.remoteID);
  ASSERT_EQ(this->listRoot().items.size(), 1u);
  EXPECT_EQ(this->read(third, 0, 1000), sameSize);
}

// Other content at the name that no attempt sent belongs to someone else: it keeps its bytes, and the
// file goes beside it (at the next name of the series where names are unique), there to be found and
// edited by the repeats.
TYPED_TEST(ProviderContractTest, AFileAtTheNameThatNoAttemptSentIsLeftAndOursGoesBesideIt) {
  const std::string theirs = "another device's bytes";
  const CloudItem other = this->world.addFile("v.txt", theirs);
  TempDir dir;
  NewFileAttempts attempts(this->world.provider, dir.path() / "staged", "v.txt");
  const CloudItem first = attempts.upload("the bytes of the first attempt");
  const CloudItem second = attempts.upload("the bytes after the user's edit");

  EXPECT_NE(first.remoteID, other.remoteID);
  if (attempts.namedOnly()) {
    EXPECT_NE(first.name, "v.txt");
  }
  EXPECT_EQ(second.remoteID, first.remoteID);
  EXPECT_EQ(second.name, first.name);
  EXPECT_EQ(this->listRoot().items.size(), 2u);
  EXPECT_EQ(this->read(this->world.provider.fetchItem(other.remoteID), 0, 1000), theirs);
  EXPECT_EQ(this->read(this->world.provider.fetchItem(first.remoteID), 0, 1000), "the bytes after the user's edit");
}

// A download link may serve only the version it was issued for: an item with new content, changed
// elsewhere or by our own upload, is read from a link of its own, never from the old one.
TYPED_TEST(ProviderContractTest, ReadsTheVersionOfTheItemItIsGiven) {
  const CloudItem first = this->world.addFile("notes.txt", "first version\n");
  EXPECT_EQ(this->read(first, 0, 100), "first version\n");

  const std::string longer = "second version, longer than the first\n";
  const CloudItem second = this->world.replaceElsewhere(first, longer);
  ASSERT_NE(second.contentKey(), first.contentKey());
  EXPECT_EQ(this->read(second, 0, 100), longer);
  // Every piece of a copy comes from the same version.
  TempDir dir;
  const FileDescriptor copy(::open((dir.path() / "copy").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_EQ(copyRange(this->world.provider, second, 0, static_cast<std::int64_t>(longer.size()), copy.get()),
            static_cast<std::int64_t>(longer.size()));
  EXPECT_EQ(readFileIfExists(dir.path() / "copy"), longer);

  const std::string shorter = "third\n";
  writeFileAtomically(dir.path() / "upload", shorter);
  const CloudItem third = this->world.provider.replaceContents(second, dir.path() / "upload", {});
  EXPECT_EQ(this->read(third, 0, 100), shorter);
}

// An id the front end is handed may name nothing, or be no id of the service at all: either way the
// item is not found, whether it is fetched or listed as a folder; an empty folder still lists empty.
TYPED_TEST(ProviderContractTest, AnIdThatNamesNothingIsNotFound) {
  const CloudItem empty = this->world.addFolder("Empty");
  EXPECT_TRUE(this->world.provider.list(empty, std::nullopt).items.empty());
  for (const std::string id : {TypeParam::kMissingID, "no-such-remote-id"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(cloudErrorOf([&] { this->world.provider.fetchItem(id); }), CloudError::notFound());
    CloudItem folder = empty;
    folder.remoteID = id;
    folder.path.reset();
    EXPECT_EQ(cloudErrorOf([&] { this->world.provider.list(folder, std::nullopt); }), CloudError::notFound());
  }
}

// What a change whose reply was lost is settled by: the item as the service holds it now, renamed or
// moved; and nothing once it was deleted, also where a deletion only moves it to the service's trash.
TYPED_TEST(ProviderContractTest, TheCurrentItemIsGoneOnceDeleted) {
  auto& provider = this->world.provider;
  const CloudItem folder = this->world.addFolder("Moved here");
  const CloudItem file = this->world.addFile("before.txt", "bytes");
  const CloudItem renamed = provider.rename(file, "after.txt");
  const std::optional<CloudItem> now = provider.currentItem(file);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->name, "after.txt");
  const CloudItem moved = provider.move(renamed, folder);
  const std::optional<CloudItem> there = provider.currentItem(file);
  ASSERT_TRUE(there);
  EXPECT_NE(there->parentIDs, now->parentIDs);
  provider.deleteItem(moved);
  EXPECT_EQ(provider.currentItem(file), std::nullopt);
  provider.deleteItem(folder);
  EXPECT_EQ(provider.currentItem(folder), std::nullopt);
}

TYPED_TEST(ProviderContractTest, RefreshesTheTokenOnceWhenTheServiceRefusesIt) {
  const std::string content = "0123456789";
  const CloudItem item = this->world.addFile("a.txt", content);

  this->world.refuseCurrentToken();
  EXPECT_EQ(this->listRoot().items.size(), 1u);
  EXPECT_EQ(this->world.refreshes(), 1);
  EXPECT_EQ(this->world.tokens->tokens().accessToken, this->world.issuedToken());

  // A content read refused for its token refreshes too, then reads.
  this->world.refuseCurrentToken();
  EXPECT_EQ(this->read(item, 0, 4), "0123");
  EXPECT_EQ(this->world.refreshes(), 2);
  const std::string current = this->world.tokens->tokens().accessToken;

  // A service that refuses every token ends in reauthentication after one more refresh, not a loop.
  this->world.faultListing(Fault::withStatus(401).times(Fault::kEveryRequest));
  EXPECT_EQ(cloudErrorOf([&] { this->listRoot(); }), CloudError::reauthenticationRequired(TypeParam::kKind));
  EXPECT_EQ(this->world.refreshes(), 3);
  EXPECT_NE(this->world.tokens->tokens().accessToken, current);
}

TYPED_TEST(ProviderContractTest, WaitsOutRateLimits) {
  this->world.addFile("a.txt", "0123456789");
  this->world.faultListing(Fault::throttled("1.5"));
  this->world.faultListing(Fault::throttled("0.25", 503));
  EXPECT_EQ(this->listRoot().items.size(), 1u);
  EXPECT_EQ(this->world.sleeper->recorded(), (std::vector<double>{1.5, 0.25}));

  // Busy for longer than the client waits: the service's error.
  this->world.faultListing(Fault::withStatus(503).times(3));
  EXPECT_EQ(cloudErrorOf([&] { this->listRoot(); })->status(), 503);
  // A wait longer than the client will sleep is reported as a rate limit at once.
  this->world.faultListing(Fault::throttled("31"));
  EXPECT_EQ(cloudErrorOf([&] { this->listRoot(); }), CloudError::rateLimited());

  const CloudItem item = this->world.addFile("b.bin", "0123456789");
  this->world.faultRangedRead(Fault::throttled("0.25", 503));
  EXPECT_EQ(this->read(item, 2, 3), "234");
  EXPECT_EQ(this->world.sleeper->recorded().back(), 0.25);
}

TYPED_TEST(ProviderContractTest, CutBodiesAreNeverReturnedAsData) {
  const std::string content = patterned(200'000, 4);
  const CloudItem item = this->world.addFile("f.bin", content);

  this->world.faultRangedRead({.kind = Fault::Kind::truncatedBody});
  EXPECT_ANY_THROW(this->read(item, 0, 100'000));

  // A server that ignores "Range" serves a read from the start, and refuses one from elsewhere.
  this->world.faultRangedRead({.kind = Fault::Kind::ignoreRange});
  EXPECT_EQ(this->read(item, 0, 1000), content.substr(0, 1000));
  this->world.faultRangedRead({.kind = Fault::Kind::ignoreRange});
  EXPECT_EQ(cloudErrorOf([&] { this->read(item, 10, 1000); }),
            CloudError::unsupported("This file's server doesn't support partial reads."));

  this->world.faultRangedRead(
      {.kind = Fault::Kind::slowBody, .pacing = {.pieceBytes = 16384, .pause = std::chrono::milliseconds(2)}});
  EXPECT_EQ(this->read(item, 100, 100'000), content.substr(100, 100'000));

  TempDir dir;
  this->world.faultDownload({.kind = Fault::Kind::truncatedBody});
  EXPECT_ANY_THROW(this->world.provider.download(item, dir.path(), false, {}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // neither the file nor a temporary one
  this->world.faultDownload({.kind = Fault::Kind::slowBody});
  EXPECT_EQ(readFileIfExists(this->world.provider.download(item, dir.path(), false, {})), content);

  // A cut metadata reply is a lost connection, not a short listing.
  this->world.faultListing({.kind = Fault::Kind::truncatedBody});
  EXPECT_EQ(cloudErrorOf([&] { this->listRoot(); }), CloudError::offline());
  this->world.faultListing({.kind = Fault::Kind::slowBody});
  EXPECT_EQ(this->listRoot().items.size(), 1u);
}

}  // namespace
}  // namespace qm::testing
