// A large file copied out of the volume through the kernel, and a file that shrank on the service
// since it was listed: the bytes are the service's or the copy fails, never a shorter copy.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/QuillmereFS/Mount/VolumeMountFixture.h"

namespace qm::fs {
namespace {

using namespace mounttest;

constexpr std::size_t kLargeSize = 100 * 1024 * 1024 + 1234;  // not a whole number of chunks

// Bytes that never repeat at a chunk's distance, so a chunk served at the wrong place shows. Made a
// word at a time: a byte loop over 100 MiB is slow in the sanitizer build.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i < size; i += sizeof state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(bytes.data() + i, &state, std::min(sizeof state, size - i));
  }
  return bytes;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

class LargeFileMountTest : public VolumeMountTest {
 protected:
  void seed() override {
    VolumeMountTest::seed();
    largeID_ = drive_.addFile("large.bin", "root", noise(kLargeSize));
    shrinkingID_ = drive_.addFile("shrinking.bin", "root", patterned(9 * 1024 * 1024 + 123));
  }

  std::vector<CloudAccount> accounts() const override { return {google_, box_, oneDrive_}; }
  // The account folder that is neither Drive's nor Dropbox's.
  stdfs::path oneDriveFolder() const {
    for (const auto& entry : stdfs::directory_iterator(root())) {
      if (entry.path() != driveFolder() && entry.path() != dropboxFolder()) return entry.path();
    }
    ADD_FAILURE() << "no OneDrive folder";
    return root() / "missing";
  }

  std::string largeID_;
  std::string shrinkingID_;
};

TEST_F(LargeFileMountTest, CopiesAHundredMebibyteFileWithTheServicesChecksum) {
  mount();
  const std::string expected = sha256Hex(drive_.file(largeID_)->content);
  const stdfs::path copy = scratch_.path() / "large.copy";
  drive_.clearRequests();

  const auto start = std::chrono::steady_clock::now();
  const auto [status, output] = run("cp " + quoted(driveFolder() / "large.bin") + " " + quoted(copy));
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(status, 0) << output;
  std::cout << "cp of " << kLargeSize << " bytes out of the volume took " << seconds << " s\n";
  RecordProperty("copySeconds", std::to_string(seconds));

  const auto [sumStatus, sum] = run("sha256sum < " + quoted(copy));
  ASSERT_EQ(sumStatus, 0) << sum;
  EXPECT_EQ(sum.substr(0, sum.find(' ')), expected);
  EXPECT_EQ(stdfs::file_size(copy), kLargeSize);

  // Read-ahead and the kernel's reads share fetches: every byte comes from the service once.
  std::map<std::string, int> fetches;
  for (const auto& request : drive_.requests()) {
    if (request.path.find(largeID_) != std::string::npos && request.hasHeader("Range")) ++fetches[request.header("Range")];
  }
  std::int64_t fetched = 0;
  for (const auto& [range, count] : fetches) {
    EXPECT_EQ(count, 1) << range;
    const auto dash = range.find('-');
    fetched += std::stoll(range.substr(dash + 1)) - std::stoll(range.substr(6, dash - 6)) + 1;
  }
  EXPECT_EQ(fetched, static_cast<std::int64_t>(kLargeSize));
}

// A range the service answers short mid-file (a partial 206 for the range asked, or a file that shrank
// since it was listed, so the volume still believes the old size): the kernel takes a short read as the
// end of the file, so the volume must fetch the rest or fail the read, never let cp finish early.
TEST_F(LargeFileMountTest, AShortRangeMidFileNeverGivesAShorterCopy) {
  mount();
  const std::string original = patterned(9 * 1024 * 1024 + 123);
  const std::string shrunk = original.substr(0, 5 * 1024 * 1024 + 77);
  struct Case {
    const char* label;
    const char* name;
    std::string id;
    std::function<void(const std::string& id)> serviceChange;
    std::vector<const std::string*> acceptable;  // whole versions a successful copy may hold
  };
  const Case cases[] = {
      {"a 206 with the first mebibyte of a chunk", "big.bin", bigID_,
       [&](const std::string& id) {
         drive_.addFault(FakeGoogleDrive::Route::filesMedia,
                         {.match = {.item = id, .rangeStart = 4 * 1024 * 1024},
                          .kind = FakeGoogleDrive::Fault::Kind::shortReply,
                          .bytes = 1024 * 1024});
       },
       {&original}},
      {"the file shrank on the service", "shrinking.bin", shrinkingID_,
       [&](const std::string& id) { drive_.modify(id, [&](FakeGoogleDrive::File& file) { file.content = shrunk; }); },
       {&original, &shrunk}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const stdfs::path path = driveFolder() / c.name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(static_cast<std::size_t>(st.st_size), original.size());
    c.serviceChange(c.id);
    const stdfs::path copy = scratch_.path() / c.name;
    const auto [status, output] = run("cp " + quoted(path) + " " + quoted(copy));
    if (status == 0) {
      const std::string copied = readFile(copy);
      bool whole = false;
      for (const std::string* version : c.acceptable) whole = whole || copied == *version;
      EXPECT_TRUE(whole) << "cp succeeded with " << copied.size() << " bytes that are no version of the file";
    } else {
      EXPECT_NE(output.find("Input/output error"), std::string::npos) << output;
    }
  }
}

// Neither reading a file through nor staging it for a write asks the service for a range that starts
// at or past its end: every request costs a round trip, and the services answer such a range 416.
TEST_F(LargeFileMountTest, NoRangeIsAskedAtOrPastTheEndOfAFile) {
  constexpr std::int64_t kSize = 10 * 1024 * 1024;
  dropbox_.addFile("/ten.bin", patterned(kSize));
  drive_.addFile("ten.bin", "root", patterned(kSize));
  graph_.addFile(graph_.rootID(), "ten.bin", patterned(kSize));
  mount();
  struct Case {
    const char* service;
    stdfs::path file;
    std::function<std::vector<std::string>()> ranges;  // every Range header the service was sent
  };
  const auto rangesOf = [](const std::vector<qm::testing::RecordedRequest>& requests) {
    std::vector<std::string> ranges;
    for (const auto& request : requests) {
      if (request.hasHeader("Range")) ranges.push_back(request.header("Range"));
    }
    return ranges;
  };
  const Case cases[] = {
      {"Drive", driveFolder() / "ten.bin", [&] { return rangesOf(drive_.requests()); }},
      {"Dropbox", dropboxFolder() / "ten.bin", [&] { return rangesOf(dropbox_.linkRequests()); }},
      {"OneDrive", oneDriveFolder() / "ten.bin", [&] { return rangesOf(graph_.requests(FakeGraph::Origin::content)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    EXPECT_EQ(readFile(c.file), patterned(kSize));
    // A write in place stages the file's current content first.
    const int fd = ::open(c.file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::pwrite(fd, "X", 1, 0), 1);
    EXPECT_EQ(::close(fd), 0);
    const std::vector<std::string> ranges = c.ranges();
    EXPECT_FALSE(ranges.empty());
    for (const std::string& range : ranges) {
      EXPECT_LT(std::stoll(range.substr(6, range.find('-') - 6)), kSize) << range;
    }
  }
}

}  // namespace
}  // namespace qm::fs
