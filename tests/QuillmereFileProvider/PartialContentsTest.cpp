/*
 * Covers requests for part of a file when the fake service has no range reads, so the whole file
 * comes back whatever range was asked for. Item metadata is remembered for a short time between
 * such requests, and the tests move a manual clock to see when it is fetched again. Strict
 * versioning then decides whether a version mismatch is an error. A last test exercises the cache
 * directly, without the host.
 */
#include <fstream>

#include "QuillmereFileProvider/FileProviderExtension.h"
#include "QuillmereFileProvider/RecentItemCache.h"
#include "tests/QuillmereFileProvider/ExtensionTestSupport.h"
#include "tests/support/LogLines.h"

namespace qm {
namespace {

using Code = fp::FileProviderErrorCode;

class PartialContentsTest : public testing::ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    g_ = addAccount(ProviderKind::googleDrive, "g@x");
    google_ = cloud(g_);
    file_ = google_->addFile("a.txt", google_->rootFolder(), "0123456789");
    doc_ = google_->addFile("Plan", google_->rootFolder(), "exported", "application/vnd.google-apps.document");
    host_->walkTree();
    google_->clearCalls();
  }
  // Requests a small part that starts at byte 2 with the version the replica holds now. A result
  // starting at 0 therefore proves that the whole file was delivered.
  fp::SystemHost::Partial partial(const CloudItem& item, fp::FetchContentsOptions::Bits options = 0) {
    return host_->fetchPartialContents(id(item), host_->replica().at(id(item)).itemVersion, fp::ByteRange{2, 3}, 4096,
                                       options);
  }

  CloudAccount g_;
  std::shared_ptr<testing::FakeCloud> google_;
  CloudItem file_, doc_;
};

TEST_F(PartialContentsTest, FilesWithoutRangeReadsComeWhole) {
  const auto p = partial(file_);
  EXPECT_EQ(p.range, (fp::ByteRange{0, 10}));
  EXPECT_EQ(p.bytes, "0123456789");
  const auto doc = partial(doc_);
  // The document's range follows its exported bytes: "exported" is 8 long.
  EXPECT_EQ(doc.range, (fp::ByteRange{0, 8}));
  EXPECT_EQ(doc.item.filename, "Plan.docx");
  // A file of unknown size: the range is what arrived.
  google_->state()->items.at(file_.remoteID).size.reset();
  // The first request left metadata with size 10 in the cache. Thirty seconds make it expire, so
  // this request sees the item without a size.
  clock_->advance(30);
  EXPECT_EQ(partial(file_).range, (fp::ByteRange{0, 10}));
}

TEST_F(PartialContentsTest, MetadataIsReusedForThirtySeconds) {
  partial(file_);
  // At 29.9 s the entry still answers, and at 30.0 s it no longer does. The hit in between does
  // not extend its life.
  clock_->advance(29.9);
  partial(file_);
  EXPECT_EQ(google_->count("fetchItem"), 1);
  clock_->advance(0.1);
  partial(file_);
  EXPECT_EQ(google_->count("fetchItem"), 2);
}

TEST_F(PartialContentsTest, StrictVersioningRefusesAnotherVersion) {
  fp::ItemVersion old = host_->replica().at(id(file_)).itemVersion;
  // A made-up content version that the service does not hold.
  old.contentVersion = fp::bytesOf("old|1|1.0");
  const auto error = errorOf([&] {
    host_->fetchPartialContents(id(file_), old, fp::ByteRange{0, 1}, 1, fp::FetchContentsOptions::strictVersioning);
  });
  EXPECT_TRUE(error.isFileProvider(Code::versionNoLongerAvailable));
  // Without the option, the current contents come.
  EXPECT_EQ(host_->fetchPartialContents(id(file_), old, fp::ByteRange{0, 1}, 1).bytes, "0123456789");
}

TEST_F(PartialContentsTest, OwnChangesAreNeverAnsweredFromOlderMetadata) {
  partial(file_);  // remembers the metadata
  const auto contents = env_.root() / "new.bin";
  std::ofstream(contents) << "abcdefghijklmnop";
  host_->modify(host_->replica().at(id(file_)), fp::ItemFields::contents, contents);
  // The clock has not moved, so metadata from the first request would still be young enough to
  // use. Strict versioning with the new version must nevertheless succeed and show 16 bytes.
  const auto fresh = partial(file_, fp::FetchContentsOptions::strictVersioning);
  EXPECT_EQ(fresh.item.documentSize, 16);
  EXPECT_EQ(fresh.bytes, "abcdefghijklmnop");
}

TEST_F(PartialContentsTest, AVersionNewerThanTheRememberedOneIsFetchedAgain) {
  partial(file_);
  // Another client changes the file; the system learns the new version elsewhere.
  const auto newer = google_->replaceContents(google_->item(file_.remoteID), [&] {
    const auto p = env_.root() / "other.bin";
    std::ofstream(p) << "xyz";
    return p;
  }(), {});
  const auto version = FileProviderItem(newer, id(g_)).itemVersion;
  // The remembered version differs from the requested one, which must lead to a new fetch and not
  // to a versionNoLongerAvailable error.
  const auto p = host_->fetchPartialContents(id(file_), version, fp::ByteRange{0, 1}, 1,
                                             fp::FetchContentsOptions::strictVersioning);
  EXPECT_EQ(p.bytes, "xyz");
}

TEST_F(PartialContentsTest, NonItemsFailWithTheLogLine) {
  testing::LogLines log;
  const auto error = errorOf([&] {
    // An account folder has no contents to fetch, so the request fails before any call reaches the
    // service.
    host_->fetchPartialContents(id(g_), fp::ItemVersion{}, fp::ByteRange{0, 1}, 1);
  });
  const auto lines = log.messages({.level = LogLevel::error, .category = "partial"});
  EXPECT_TRUE(error.isFileProvider(Code::noSuchItem));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("partial fetch failed: ")) << lines[0];
  EXPECT_TRUE(google_->calls().empty());
}

TEST(RecentItemCacheTest, PrunesExpiredEntriesOnlyAboveTheLimit) {
  auto clock = std::make_shared<ManualClock>();
  RecentItemCache cache(clock);
  const CloudItem item{.remoteID = "r"};
  // Entries go in 0.1 s apart, from k0 at 0 s to k256 at 25.6 s. None is 30 s old yet, so nothing
  // is dropped and the size reaches 257.
  for (int i = 0; i < 257; ++i) {
    cache.insert(item, "k" + std::to_string(i));
    clock->advance(0.1);
  }
  EXPECT_EQ(cache.size(), 257u);
  clock->set(Date(700000000 + 30.0 + 0.05));  // the first entry is now 30 s old, the second is not
  cache.insert(item, "new");
  // At 30.05 s, k0 is expired while k1 is 29.95 s old. One entry leaves as "new" enters, so the
  // size is unchanged.
  EXPECT_EQ(cache.size(), 257u);
  EXPECT_FALSE(cache.item("k0"));
  EXPECT_TRUE(cache.item("k1"));
  cache.remove("k1");
  EXPECT_FALSE(cache.item("k1"));
  EXPECT_EQ(RecentItemCache::key(*Uuid::parse("11111111-2222-4333-8444-555555555555"), "r/x"),
            "11111111-2222-4333-8444-555555555555/r/x");
}

}  // namespace
}  // namespace qm
