// Through a real mount: a new file's first upload reaches the service and its reply is lost; a listing of
// its folder is asked and answered, but its answer arrives only after the user deleted the file and the
// deletion reached the service. The deleted file does not show again, and a file made at its name
// afterwards is a new file, which reaches the service at that name.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/QuillmereFS/Mount/VolumeMountFixture.h"

namespace qm::fs::mounttest {
namespace {

using namespace std::chrono_literals;

bool writeNew(const stdfs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written;
}

std::vector<std::string> namesIn(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : stdfs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  return names;
}

TEST_F(VolumeMountTest, ALateListingNeverBringsBackAFileDeletedMeanwhile) {
  mount();
  const stdfs::path folder = driveFolder();
  drive_.deferNext("PUT", "/upload/drive/v3/files");
  ASSERT_TRUE(writeNew(folder / "v.txt", patterned(3000))) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return drive_.holdsDeferred(); })) << "the first upload never went out";
  ASSERT_TRUE(drive_.landDeferred());
  ASSERT_TRUE(driveFile("v.txt"));

  // The folder's next listing is answered at once and its answer trickles in over seconds.
  const auto listingPending = [&] {
    TreeLock::Guard guard(volume_->tree()->lock());
    const NodePtr account = volume_->tree()->accountNode(google_.id, guard);
    return account && volume_->tree()->hasPendingListing(account, guard);
  };
  ASSERT_TRUE(eventually([&] { return !listingPending(); }));
  qm::testing::Fault slow;
  slow.kind = qm::testing::Fault::Kind::slowBody;
  slow.pacing = qm::testing::Pacing{.pieceBytes = 32, .pause = 40ms};
  // Every query is slow meanwhile (the change watcher's among them); a folder's listing is told apart
  // by its order.
  slow.count = qm::testing::Fault::kEveryRequest;
  drive_.addFault(FakeGoogleDrive::Route::filesList, slow);
  const auto listings = [&] {
    std::size_t count = 0;
    for (const auto& request : drive_.requests()) {
      count += request.method == "GET" && request.path == "/drive/v3/files" &&
               request.target.find("orderBy=") != std::string::npos;
    }
    return count;
  };
  const std::size_t before = listings();
  ListingTask listing;
  {
    TreeLock::Guard guard(volume_->tree()->lock());
    const NodePtr account = volume_->tree()->accountNode(google_.id, guard);
    ASSERT_TRUE(account);
    listing = volume_->tree()->joinListingLocked(account, false, guard);
  }
  ASSERT_TRUE(eventually([&] { return listings() > before; })) << "the listing never reached the service";

  ASSERT_EQ(::unlink((folder / "v.txt").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return !driveFile("v.txt"); })) << "the deletion never reached the service";
  EXPECT_FALSE(listing.isDone()) << "the listing's answer came before the deletion";
  EXPECT_NO_THROW(listing.wait());
  drive_.clearFaults();
  const auto names = namesIn(folder);
  EXPECT_EQ(std::count(names.begin(), names.end(), "v.txt"), 0) << ::testing::PrintToString(names);

  std::string second = patterned(2000);
  second[0] = '#';
  ASSERT_TRUE(writeNew(folder / "v.txt", second)) << std::strerror(errno);
  EXPECT_TRUE(eventually(
      [&] {
        const auto file = driveFile("v.txt");
        return file && file->content == second;
      },
      30s))
      << "the new file never reached the service";
  std::size_t atService = 0;
  for (const auto& file : drive_.files()) atService += file.name == "v.txt" && !file.explicitlyTrashed;
  EXPECT_EQ(atService, 1u);
}

}  // namespace
}  // namespace qm::fs::mounttest
