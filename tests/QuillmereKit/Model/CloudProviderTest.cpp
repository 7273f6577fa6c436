#include "QuillmereKit/Model/CloudProvider.h"

#include <gtest/gtest.h>

#include "Platform/Task.h"
#include "tests/support/StubProvider.h"
#include "tests/support/TestData.h"

namespace qm {
namespace {

using testing::names;

CloudAccount makeAccount(ProviderKind kind) {
  return CloudAccount{.id = Uuid::random(), .provider = kind, .displayName = "Me"};
}

CloudItem named(const std::string& name) { return CloudItem{.remoteID = name, .name = name}; }

// Lists three pages; can fail or cancel the calling task at a given page.
class PagedProvider : public testing::StubProvider {
 public:
  PagedProvider() : StubProvider(makeAccount(ProviderKind::dropbox)) {}

  CloudPage list(const CloudItem&, const std::optional<std::string>& token) override {
    requests.push_back(token.value_or("-"));
    if (failAt && token == failAt) throw CloudError::http(500, "");
    if (!token && cancelDuringFirstPage) cancelDuringFirstPage->request_stop();
    if (!token) return CloudPage{{named("a"), named("b")}, "p2"};
    if (*token == "p2") return CloudPage{{named("c")}, "p3"};
    return CloudPage{{named("d")}, std::nullopt};
  }

  std::vector<std::string> requests;
  std::optional<std::string> failAt;
  std::stop_source* cancelDuringFirstPage = nullptr;
};

TEST(CloudProviderTest, ListAllJoinsPagesInOrder) {
  PagedProvider provider;
  EXPECT_EQ(names(provider.listAll(provider.rootFolder())), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(provider.requests, (std::vector<std::string>{"-", "p2", "p3"}));
}

TEST(CloudProviderTest, ListAllStopsWhenCancelledAfterFirstPage) {
  PagedProvider provider;
  std::stop_source source;
  provider.cancelDuringFirstPage = &source;
  TaskScope scope(source.get_token());
  EXPECT_THROW(provider.listAll(provider.rootFolder()), CancellationError);
  EXPECT_EQ(provider.requests, (std::vector<std::string>{"-"}));
}

TEST(CloudProviderTest, ListAllReportsFailureOfLaterPage) {
  PagedProvider provider;
  provider.failAt = "p2";
  EXPECT_THROW(provider.listAll(provider.rootFolder()), CloudError);
  EXPECT_EQ(provider.requests, (std::vector<std::string>{"-", "p2"}));
}

TEST(CloudProviderTest, DefaultsForOptionalOperations) {
  testing::StubProvider oneDrive(makeAccount(ProviderKind::oneDrive));
  try {
    oneDrive.setStarred(named("x"), true);
    FAIL();
  } catch (const CloudError& e) {
    EXPECT_EQ(e, CloudError::unsupported("OneDrive doesn't support starring."));
  }
  EXPECT_TRUE(oneDrive.recentFiles(0).empty());
  EXPECT_TRUE(oneDrive.recentFiles(-1).empty());
  EXPECT_TRUE(oneDrive.remotelyStarredItems().empty());
  EXPECT_EQ(oneDrive.asRangeReadable(), nullptr);
}

TEST(CloudProviderTest, CanCopyFollowsCapabilities) {
  const ProviderCapabilities google{ProviderCapabilities::copyFiles | ProviderCapabilities::nativeStar |
                                    ProviderCapabilities::recentFiles | ProviderCapabilities::contentHashes};
  const ProviderCapabilities dropbox{ProviderCapabilities::copyFiles | ProviderCapabilities::copyFolders |
                                     ProviderCapabilities::contentHashes};
  EXPECT_EQ(google.rawValue, 29);
  EXPECT_EQ(dropbox.rawValue, 19);
  testing::StubProvider g(makeAccount(ProviderKind::googleDrive), google);
  testing::StubProvider d(makeAccount(ProviderKind::dropbox), dropbox);
  CloudItem folder = named("f");
  folder.isFolder = true;
  EXPECT_FALSE(g.canCopy(folder));
  EXPECT_TRUE(g.canCopy(named("file")));
  EXPECT_TRUE(d.canCopy(folder));
}

}  // namespace
}  // namespace qm
