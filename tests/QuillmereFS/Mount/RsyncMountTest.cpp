// rsync into the volume: a tree copied in reaches the service, a second run finds nothing to send,
// and a changed file is saved over the remote one (rsync writes a temporary file and renames it over
// the old one) without a second copy on the service.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/QuillmereFS/Mount/VolumeMountFixture.h"

namespace qm::fs {
namespace {

using namespace mounttest;

class RsyncMountTest : public VolumeMountTest {
 protected:
  void SetUp() override {
    VolumeMountTest::SetUp();
    if (IsSkipped()) return;
    if (run("command -v rsync").first != 0) GTEST_SKIP() << "rsync is not installed (scripts/setup.sh installs it): rsync tests skipped";
    source_ = scratch_.path() / "source";
    write("top.txt", "top of the tree\n");
    write("empty.txt", "");
    write("docs/readme.md", std::string(1000, 'r'));
    write("docs/deep/data.bin", patterned(200 * 1024));
  }

  void write(const std::string& relative, const std::string& contents) {
    stdfs::create_directories((source_ / relative).parent_path());
    std::ofstream(source_ / relative, std::ios::binary) << contents;
  }

  // rsync of the source tree into "synced" in the Google Drive account folder.
  std::pair<int, std::string> rsync() {
    return run("rsync -a --size-only --stats --itemize-changes " + quoted(source_) + "/ " + quoted(driveFolder() / "synced") + "/");
  }

  static std::string transferredLine(const std::string& output) {
    const auto at = output.find("Number of regular files transferred:");
    return at == std::string::npos ? output : output.substr(at, output.find('\n', at) - at);
  }

  // Every item of that name on the service that is not in the trash.
  std::vector<FakeGoogleDrive::File> driveFiles(const std::string& name) const {
    std::vector<FakeGoogleDrive::File> found;
    for (const auto& file : drive_.files()) {
      if (file.name == name && !file.explicitlyTrashed) found.push_back(file);
    }
    return found;
  }

  bool onService(const std::string& name, const std::string& contents) const {
    const auto file = driveFile(name);
    return file && file->content == contents;
  }

  std::string parentOf(const std::string& name) const {
    const auto file = driveFile(name);
    return file && !file->parents.empty() ? file->parents.front() : "";
  }

  stdfs::path source_;
};

TEST_F(RsyncMountTest, ASecondRunTransfersNothingAndAChangedFileReplacesTheRemoteOne) {
  mount();
  auto [status, output] = rsync();
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(transferredLine(output), "Number of regular files transferred: 4");
  ASSERT_TRUE(eventually([&] {
    return onService("top.txt", "top of the tree\n") && onService("empty.txt", "") &&
           onService("readme.md", std::string(1000, 'r')) && onService("data.bin", patterned(200 * 1024));
  })) << "the copied tree never reached the service";
  const auto synced = driveFile("synced");
  ASSERT_TRUE(synced);
  EXPECT_EQ(parentOf("top.txt"), synced->id);
  EXPECT_EQ(parentOf("deep"), driveFile("docs")->id);
  EXPECT_EQ(parentOf("data.bin"), driveFile("deep")->id);

  std::tie(status, output) = rsync();
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(transferredLine(output), "Number of regular files transferred: 0");
  EXPECT_EQ(output.find(">f"), std::string::npos) << output;
  EXPECT_EQ(output.find("cd+"), std::string::npos) << output;

  const std::string readmeID = driveFile("readme.md")->id;
  write("docs/readme.md", std::string(1500, 's'));
  std::tie(status, output) = rsync();
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(transferredLine(output), "Number of regular files transferred: 1");
  ASSERT_TRUE(eventually([&] {
    const auto file = drive_.file(readmeID);
    return file && !file->explicitlyTrashed && file->content == std::string(1500, 's');
  })) << "the remote file did not receive the new contents";
  EXPECT_EQ(driveFiles("readme.md").size(), 1u);
  for (const auto& file : drive_.files()) {
    EXPECT_FALSE(file.name.starts_with(".readme.md.") && !file.explicitlyTrashed) << "rsync's temporary file reached the service";
  }
}

}  // namespace
}  // namespace qm::fs
