/*
 * Exercises the index that maps a Dropbox path to a remote id, separately for each account. Items
 * go in through record and come out through lookup, which ignores case. The index reaches disk
 * only through save, so the persistence tests write with one instance and read with a new one.
 * Some tests write the file by hand to see how bad data is read.
 */
#include "QuillmereFileProvider/DropboxPathIndex.h"

#include <algorithm>
#include <fstream>

#include "tests/QuillmereFileProvider/FileProviderTestSupport.h"

namespace qm {
namespace {

class DropboxPathIndexTest : public testing::FileProviderTest {
 protected:
  CloudItem at(const std::string& path, const std::string& id, const Uuid& account = kAccount) {
    return CloudItem{.accountID = account, .provider = ProviderKind::dropbox, .remoteID = id, .path = path};
  }
  std::filesystem::path file() const { return LocalStore::url(std::string(DropboxPathIndex::fileName)); }
  static inline const Uuid kAccount = *Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
};

TEST_F(DropboxPathIndexTest, LookupIgnoresCase) {
  DropboxPathIndex index;
  index.record(at("/Photos", "p"));
  EXPECT_EQ(index.lookup(kAccount, "/photos"), "p");
  EXPECT_EQ(index.lookup(kAccount, "/PHOTOS"), "p");
  // Case must also be ignored outside ASCII, where a plain byte-wise lowering would miss the
  // match.
  index.record(at("/ÄPFEL", "u"));
  EXPECT_EQ(index.lookup(kAccount, "/äpfel"), "u");
  EXPECT_FALSE(index.lookup(Uuid::random(), "/photos"));
  // Only Dropbox items with a path are kept.
  CloudItem other = at("/x", "x");
  // The item still has a path, so it is the provider alone that keeps it out.
  other.provider = ProviderKind::googleDrive;
  index.record(other);
  EXPECT_FALSE(index.lookup(kAccount, "/x"));
}

TEST_F(DropboxPathIndexTest, RemovingASubtreeKeepsSiblingsWithTheSamePrefix) {
  DropboxPathIndex index;
  // The names test the edge of the subtree. "/ab", "/a b" and "/a.txt" share the prefix "/a" but
  // lie outside it. Space and "." also sort before "/", so in byte order "/a b" and "/a.txt" fall
  // between "/a" and "/a/b".
  for (const auto& [path, id] : std::vector<std::pair<std::string, std::string>>{
           {"/a", "1"}, {"/a/b", "2"}, {"/a/b/c", "3"}, {"/ab", "4"}, {"/a b", "5"}, {"/a.txt", "6"}, {"/b", "7"}})
    index.record(at(path, id));
  // Saved first, so that the dirty flag seen below can only come from the removal.
  index.save();
  auto removed = index.removeSubtree(kAccount, "/A");
  // Sorted because the test doesn't rely on the order in which ids are returned.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(index.isDirty());
  for (const char* kept : {"/ab", "/a b", "/a.txt", "/b"}) EXPECT_TRUE(index.lookup(kAccount, kept)) << kept;
  EXPECT_TRUE(index.removeSubtree(kAccount, "/nothing").empty());
  EXPECT_TRUE(index.removeSubtree(Uuid::random(), "/a").empty());
}

TEST_F(DropboxPathIndexTest, SavesOnlyChangesAndReadsBackWhatItWrote) {
  {
    DropboxPathIndex index;
    // An index without changes must not even create the file.
    index.save();
    EXPECT_FALSE(std::filesystem::exists(file()));
    index.record(at("/Photos", "p"));
    index.save();
  }
  ASSERT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Sets the file's times back to second 1000, so that a needless rewrite would show as a newer
  // time.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, file().c_str(), old, 0);

  DropboxPathIndex index;
  EXPECT_EQ(index.lookup(kAccount, "/photos"), "p");
  // The spelling differs from the "/Photos" saved earlier, but it is the same key with the same
  // id, so nothing has changed.
  index.record(at("/photos", "p"));  // the same pair again
  EXPECT_FALSE(index.isDirty());
  index.save();
  struct stat st {};
  ::stat(file().c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);

  index.removeAccount(kAccount);
  index.save();
  // A new instance reads from disk, which shows that the removal was saved too.
  EXPECT_FALSE(DropboxPathIndex().lookup(kAccount, "/photos"));
}

TEST_F(DropboxPathIndexTest, MalformedEntriesAreDropped) {
  std::filesystem::create_directories(file().parent_path());
  // Spoils one level at a time: values that are not strings, a key that is no UUID and an account
  // whose value is no object. "/ok" must survive beside its bad neighbours.
  std::ofstream(file()) << R"({"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE": {"/ok": "1", "/num": 2, "/null": null},
                               "not-a-uuid": {"/x": "9"}, "11111111-2222-4333-8444-555555555555": "flat"})";
  DropboxPathIndex index;
  EXPECT_EQ(index.lookup(kAccount, "/ok"), "1");
  EXPECT_FALSE(index.lookup(kAccount, "/num"));
  // Replaces the whole file with text that can't be parsed. The index must then be empty and not
  // throw.
  std::ofstream(file()) << "[not json";
  EXPECT_FALSE(DropboxPathIndex().lookup(kAccount, "/ok"));
}

}  // namespace
}  // namespace qm
