// Changes made on the service reach the kernel's caches as soon as the volume learns of them, not when
// the kernel's cached names and attributes time out.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tests/QuillmereFS/Mount/VolumeMountFixture.h"

namespace qm::fs {
namespace {

using namespace mounttest;

class InvalidationMountTest : public VolumeMountTest {
 protected:
  // The kernel keeps names and attributes for a minute, so within a test only an invalidation makes
  // it forget them.
  void configureAdapter(fsk::FuseAdapterOptions& options) override {
    options.entryTimeout = 60;
    options.attributeTimeout = 60;
  }

  // What the volume shows for a Drive file right now, straight from its tree.
  std::optional<std::pair<std::string, std::int64_t>> shown(const std::string& fileID) {
    const auto& tree = volume_->tree();
    TreeLock::Guard guard(tree->lock());
    const NodePtr node = tree->node(google_.id.uuidString() + "|" + fileID, guard);
    if (!node || !node->kind.item()) return std::nullopt;
    return std::pair{node->name, node->kind.item()->size.value_or(-1)};
  }

  static int statError(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
  }
};

TEST_F(InvalidationMountTest, ARemoteRenameAndNewContentAreSeenAtOnce) {
  mount();
  if (!adapter_) return;
  const stdfs::path folder = driveFolder();
  const std::string id = driveFile("README.txt")->id;
  ASSERT_EQ(readFile(folder / "README.txt"), "read me\n");
  // The watcher's first pass only takes the change cursor; from here on it reads changes.
  volume_->changes()->pollAccounts();

  drive_.modify(id, [](FakeGoogleDrive::File& file) { file.name = "LISEZMOI.txt"; });
  volume_->changes()->pollAccounts();
  ASSERT_TRUE(eventually([&] { return shown(id) && shown(id)->first == "LISEZMOI.txt"; }))
      << "the volume never learnt of the rename";
  EXPECT_TRUE(eventually([&] { return statError(folder / "README.txt") == ENOENT; }, std::chrono::seconds(5)))
      << "the kernel still finds the old name";
  EXPECT_EQ(statError(folder / "LISEZMOI.txt"), 0);

  const std::string longer = "read me, and then some more than before\n";
  drive_.modify(id, [&](FakeGoogleDrive::File& file) {
    file.content = longer;
    file.modifiedTime = "2030-01-02T03:04:05.000Z";
  });
  volume_->changes()->pollAccounts();
  ASSERT_TRUE(eventually([&] { return shown(id) && shown(id)->second == static_cast<std::int64_t>(longer.size()); }))
      << "the volume never learnt of the new content";
  EXPECT_TRUE(eventually([&] { return readFile(folder / "LISEZMOI.txt") == longer; }, std::chrono::seconds(5)))
      << "the kernel still serves the old content or size";
  struct stat st {};
  ASSERT_EQ(::stat((folder / "LISEZMOI.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(longer.size()));
}

// A new file whose name the volume shows cleaned once uploaded: the name the kernel was given at
// create time goes, and the cleaned one is found.
TEST_F(InvalidationMountTest, ANewFileShownUnderItsCleanedNameAfterItsUpload) {
  mount();
  if (!adapter_) return;
  const stdfs::path folder = driveFolder();
  {
    std::ofstream out(folder / "12:30.log", std::ios::binary);
    out << "log line\n";
  }
  ASSERT_TRUE(eventually([&] {
    const auto file = driveFile("12:30.log");
    return file && file->content == "log line\n";
  })) << "the upload never arrived";
  EXPECT_TRUE(eventually([&] { return statError(folder / "12:30.log") == ENOENT; }, std::chrono::seconds(5)))
      << "the kernel still finds the name it was given";
  EXPECT_EQ(readFile(folder / "12-30.log"), "log line\n");
}

}  // namespace
}  // namespace qm::fs
