// A folder of 5,000 entries read through the kernel while a refresh replaces its list, and while the
// service's own listing changes between the pages of that refresh.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock.h"
#include "tests/QuillmereFS/Mount/VolumeMountFixture.h"

namespace qm::fs {
namespace {

using namespace mounttest;

constexpr int kEntries = 5000;
// The first names are removed on the service while the folder is read: every later name moves up in
// the list, which is where a reader without its own snapshot of the list would skip names.
constexpr int kRemoved = 20;

std::string numbered(char prefix, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "%c%04d.txt", prefix, i);
  return name;
}

std::set<std::string> numberedRange(char prefix, int from, int to) {
  std::set<std::string> names;
  for (int i = from; i < to; ++i) names.insert(numbered(prefix, i));
  return names;
}

// An open directory read with getdents64 in small steps, so the test decides when the kernel asks
// for the next part of the listing.
class DirectoryStream {
 public:
  explicit DirectoryStream(const stdfs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~DirectoryStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;

  bool isOpen() const { return fd_ >= 0; }

  // One getdents64 call; false at the end of the directory or on an error (see error()).
  bool readStep() {
    alignas(8) char buffer[4096];
    const long n = ::syscall(SYS_getdents64, fd_, buffer, sizeof buffer);
    if (n <= 0) {
      error_ = n < 0 ? errno : 0;
      return false;
    }
    for (long at = 0; at < n;) {
      std::uint16_t length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      names_.emplace_back(buffer + at + 19);  // d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name
      at += length;
    }
    return true;
  }
  void readToEnd() {
    while (readStep()) {
    }
  }

  const std::vector<std::string>& names() const { return names_; }
  int error() const { return error_; }

 private:
  int fd_;
  std::vector<std::string> names_;
  int error_ = 0;
};

std::vector<std::string> listAll(const stdfs::path& path) {
  DirectoryStream stream(path);
  EXPECT_TRUE(stream.isOpen()) << std::strerror(errno);
  stream.readToEnd();
  EXPECT_EQ(stream.error(), 0) << std::strerror(stream.error());
  return stream.names();
}

// What a program reading a directory relies on while it changes: every name at most once, every name
// present throughout the read, nothing that was never in the folder.
void expectConsistent(const std::vector<std::string>& names, const std::set<std::string>& throughout,
                      const std::set<std::string>& ever, const std::string& label) {
  SCOPED_TRACE(label);
  std::map<std::string, int> seen;
  for (const auto& name : names) ++seen[name];
  int repeated = 0;
  int foreign = 0;
  for (const auto& [name, count] : seen) {
    if (count > 1 && repeated++ < 5) ADD_FAILURE() << name << " listed " << count << " times";
    if (name != "." && name != ".." && !ever.contains(name) && foreign++ < 5) ADD_FAILURE() << name << " was never in the folder";
  }
  int missing = 0;
  for (const auto& name : throughout) {
    if (!seen.contains(name) && missing++ < 5) ADD_FAILURE() << name << " was skipped";
  }
  EXPECT_EQ(seen["."], 1);
  EXPECT_EQ(seen[".."], 1);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(foreign, 0);
  EXPECT_EQ(missing, 0);
}

class LargeFolderMountTest : public VolumeMountTest {
 protected:
  void seed() override {
    VolumeMountTest::seed();
    manyID_ = drive_.addFolder("Many");
    for (int i = 0; i < kEntries; ++i) drive_.addFile(numbered('f', i), manyID_, "x", "text/plain");
  }

  // A clock that never moves: no folder goes stale on its own, so the only refresh is the test's.
  void configure(QuillmereVolume::Options& options) override { options.tree.clock = clock_; }

  // The folder's node in the tree, found by name below an account folder.
  NodePtr folderNode(const std::string& name) {
    const auto& tree = volume_->tree();
    for (const auto& account : tree->children(tree->root())) {
      for (const auto& child : tree->children(account)) {
        TreeLock::Guard guard(tree->lock());
        if (child->name == name) return child;
      }
    }
    return nullptr;
  }

  // The folder's listing as the volume refreshes it (the watcher's and a stale read's way).
  ListingTask refresh(const NodePtr& folder) {
    TreeLock::Guard guard(volume_->tree()->lock());
    return volume_->tree()->joinListingLocked(folder, false, guard);
  }

  // The next list request of the folder, first page.
  bool firstPageRequested() const {
    for (const auto& request : drive_.requests()) {
      if (request.method == "GET" && request.path == "/drive/v3/files" && request.target.find(manyID_) != std::string::npos &&
          request.target.find("pageToken") == std::string::npos) {
        return true;
      }
    }
    return false;
  }
  int pagesRequested() const {
    int pages = 0;
    for (const auto& request : drive_.requests()) {
      if (request.path == "/drive/v3/files" && request.target.find(manyID_) != std::string::npos) ++pages;
    }
    return pages;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::string manyID_;
};

TEST_F(LargeFolderMountTest, EveryNameOnceWhileARefreshReplacesTheList) {
  mount();
  const stdfs::path many = driveFolder() / "Many";
  const std::set<std::string> original = numberedRange('f', 0, kEntries);
  const auto first = listAll(many);
  expectConsistent(first, original, original, "the first listing");
  ASSERT_EQ(first.size(), original.size() + 2);

  // A reader part-way through the folder when the list changes.
  DirectoryStream reader(many);
  ASSERT_TRUE(reader.isOpen());
  ASSERT_TRUE(reader.readStep());
  ASSERT_LT(reader.names().size(), original.size() / 4) << "the first step should read only part of the folder";

  // On the service, another client removes the first 20 files; while the volume pages through the
  // folder again, 500 names that sort first arrive between its pages, so the service's later pages
  // repeat entries of the first.
  for (const auto& file : drive_.children(manyID_)) {
    if (file.name < numbered('f', kRemoved)) drive_.remove(file.id);
  }
  const std::set<std::string> arriving = numberedRange('a', 0, 500);
  FakeGoogleDrive::Fault slowFirstPage;
  slowFirstPage.kind = FakeGoogleDrive::Fault::Kind::slowBody;
  slowFirstPage.pacing.pause = std::chrono::milliseconds(10);
  drive_.addFault(FakeGoogleDrive::Route::filesList, slowFirstPage);
  drive_.clearRequests();
  std::atomic<int> pagesWhenArrived{0};
  std::thread otherClient([&] {
    ASSERT_TRUE(eventually([&] { return firstPageRequested(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // into the slow first page
    for (const auto& name : arriving) drive_.addFile(name, manyID_, "x", "text/plain");
    pagesWhenArrived = pagesRequested();
  });

  const NodePtr folder = folderNode("Many");
  ASSERT_TRUE(folder);
  ListingTask listing = refresh(folder);

  // Readers that open the folder while the refresh runs.
  const std::set<std::string> throughout = numberedRange('f', kRemoved, kEntries);
  std::set<std::string> ever = original;
  ever.insert(arriving.begin(), arriving.end());
  int concurrentReads = 0;
  while (!listing.isDone()) {
    expectConsistent(listAll(many), throughout, ever, "a listing during the refresh");
    ++concurrentReads;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // leaves the machine to the refresh
  }
  otherClient.join();
  ASSERT_NO_THROW(listing.wait());
  std::cout << concurrentReads << " listings during the refresh; the new names arrived after " << pagesWhenArrived.load()
            << " of " << pagesRequested() << " pages\n";

  // After the refresh: the service's names as its pages gave them, each once, none removed before.
  const auto after = listAll(many);
  expectConsistent(after, throughout, ever, "the listing after the refresh");
  const std::set<std::string> removed = numberedRange('f', 0, kRemoved);
  for (const auto& name : after) EXPECT_FALSE(removed.contains(name)) << "removed before the refresh: " << name;

  // The reader that started before all this finishes its read.
  reader.readToEnd();
  EXPECT_EQ(reader.error(), 0) << std::strerror(reader.error());
  expectConsistent(reader.names(), throughout, ever, "the reader open throughout");
}

}  // namespace
}  // namespace qm::fs
