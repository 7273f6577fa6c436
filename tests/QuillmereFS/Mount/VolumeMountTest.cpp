// The volume through a real FUSE mount, over the real providers and libcurl, against the fake Google
// Drive and Dropbox services on 127.0.0.1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/FileSystem/FuseAdapter.h"
#include "QuillmereFS/Tree/ChangeWatcher.h"
#include "QuillmereFS/Volume/QuillmereVolume.h"
#include "tests/fakes/FakeDropbox.h"
#include "tests/fakes/FakeGoogleDrive.h"
#include "tests/support/TempDir.h"

namespace qm::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeDropbox;
using testing::FakeGoogleDrive;

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  return bytes;
}

std::string readFile(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a shell command; returns its exit status and what it printed (stdout and stderr).
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string quoted(const stdfs::path& path) { return "'" + path.string() + "'"; }

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}

class VolumeMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available: mount tests skipped";
    drive_.start();
    dropbox_.start();
    env_.emplace(nlohmann::json{{"QMServiceEndpoints",
                                 {{"googleAPI", drive_.baseURL()},
                                  {"dropboxAPI", dropbox_.apiBaseURL()},
                                  {"dropboxContent", dropbox_.contentBaseURL()}}}});
    google_ = CloudAccount{.id = Uuid::random(), .provider = ProviderKind::googleDrive, .providerUserID = "g1",
                           .email = "ada@example.com", .displayName = "Ada"};
    box_ = CloudAccount{.id = Uuid::random(), .provider = ProviderKind::dropbox, .providerUserID = "d1",
                        .email = "bob@example.com", .displayName = "Bob"};
    seed();
  }

  // Seeds the services before the volume first lists them.
  virtual void seed() {
    drive_.addFile("README.txt", "root", "read me\n", "text/plain");
    const std::string docs = drive_.addFolder("Docs");
    drive_.addFile("notes.txt", docs, "first notes\n", "text/plain");
    bigID_ = drive_.addFile("big.bin", "root", patterned(9 * 1024 * 1024 + 123));
    dropbox_.addFile("/hello.txt", "hello from dropbox\n");
  }

  void mount() {
    QuillmereVolume::Options options;
    const auto accounts = std::vector<CloudAccount>{google_, box_};
    options.tree.loadAccounts = [accounts] { return accounts; };
    options.tree.accountsFile = env_->root() / "accounts.json";
    const std::string dropboxToken = dropbox_.accessToken();
    const Uuid boxID = box_.id;
    options.tree.loadTokens = [dropboxToken, boxID](const Uuid& id) {
      return std::optional<OAuthTokens>(OAuthTokens{.accessToken = id == boxID ? dropboxToken : "g"});
    };
    volume_ = QuillmereVolume::create(std::move(options));
    fsk::FuseAdapterOptions adapterOptions;
    adapter_ = std::make_unique<fsk::FuseAdapter>(volume_, adapterOptions);
    try {
      adapter_->mount(mountPoint_.path().string());
    } catch (const fsk::FuseError& e) {
      adapter_.reset();
      GTEST_SKIP() << "cannot mount with FUSE here (" << e.what() << "): mount tests skipped";
    }
    loop_ = std::async(std::launch::async, [this] { return adapter_->run(); });
    struct stat st {};
    ASSERT_EQ(::stat(mountPoint_.path().c_str(), &st), 0);
    device_ = st.st_dev;
  }

  void TearDown() override { unmount(); }

  // Detaches the kernel, then flushes and ends the volume; safe to call twice.
  void unmount() {
    if (!adapter_) return;
    if (loop_.valid()) {
      if (::umount2(mountPoint_.path().c_str(), 0) != 0) ::umount2(mountPoint_.path().c_str(), MNT_DETACH);
      if (loop_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the loop did not end after unmounting; aborting the connection";
        std::ofstream("/sys/fs/fuse/connections/" + std::to_string(minor(device_)) + "/abort") << "1";
      }
      loop_.get();
    }
    adapter_->finish();
    adapter_.reset();
  }

  stdfs::path root() const { return mountPoint_.path(); }
  // The account folders are named after the accounts; found by what they hold.
  stdfs::path driveFolder() const { return folderHolding("README.txt"); }
  stdfs::path dropboxFolder() const { return folderHolding("hello.txt"); }
  stdfs::path folderHolding(const std::string& name) const {
    for (const auto& entry : stdfs::directory_iterator(root())) {
      std::error_code error;
      if (stdfs::exists(entry.path() / name, error)) return entry.path();
    }
    ADD_FAILURE() << "no account folder holds " << name;
    return root() / "missing";
  }

  std::optional<FakeGoogleDrive::File> driveFile(const std::string& name) const {
    for (const auto& file : drive_.files()) {
      if (file.name == name && !file.explicitlyTrashed) return file;
    }
    return std::nullopt;
  }

  FakeGoogleDrive drive_;
  FakeDropbox dropbox_;
  std::optional<qm::testing::ScopedEnvironment> env_;
  CloudAccount google_;
  CloudAccount box_;
  std::string bigID_;
  qm::testing::TempDir mountPoint_;
  qm::testing::TempDir scratch_;
  std::shared_ptr<QuillmereVolume> volume_;
  std::unique_ptr<fsk::FuseAdapter> adapter_;
  std::future<int> loop_;
  dev_t device_ = 0;
};

TEST_F(VolumeMountTest, ListsTheRootAndAnAccountFolder) {
  mount();
  const auto [rootStatus, rootListing] = run("ls -la " + quoted(root()));
  EXPECT_EQ(rootStatus, 0) << rootListing;
  const auto [status, listing] = run("ls -la " + quoted(driveFolder()));
  EXPECT_EQ(status, 0) << listing;
  for (const char* name : {"README.txt", "Docs", "big.bin"}) EXPECT_NE(listing.find(name), std::string::npos) << name;
  EXPECT_NE(listing.find("drwxr-xr-x"), std::string::npos) << listing;
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
}

TEST_F(VolumeMountTest, StatFindsAMixedCaseName) {
  mount();
  struct stat st {};
  ASSERT_EQ(::stat((driveFolder() / "readme.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  errno = 0;
  EXPECT_NE(::stat((driveFolder() / "absent.txt").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(VolumeMountTest, CatAndCopyGiveTheServicesBytes) {
  mount();
  const std::string expected = patterned(9 * 1024 * 1024 + 123);
  const stdfs::path copy = scratch_.path() / "big.copy";
  const auto [status, output] = run("cp " + quoted(driveFolder() / "big.bin") + " " + quoted(copy));
  ASSERT_EQ(status, 0) << output;
  EXPECT_TRUE(readFile(copy) == expected) << "cp gave other bytes";
  const auto [catStatus, catOutput] = run("cat " + quoted(driveFolder() / "Docs" / "notes.txt"));
  EXPECT_EQ(catStatus, 0);
  EXPECT_EQ(catOutput, "first notes\n");
  const auto [sumStatus, sums] =
      run("sha256sum < " + quoted(driveFolder() / "big.bin") + " && sha256sum < " + quoted(copy));
  ASSERT_EQ(sumStatus, 0);
  const auto lines = sums.find('\n');
  EXPECT_EQ(sums.substr(0, lines), sums.substr(lines + 1, lines));
}

TEST_F(VolumeMountTest, ABodyCutShortNeverGivesATruncatedCopy) {
  mount();
  FakeGoogleDrive::Fault cut;
  cut.kind = FakeGoogleDrive::Fault::Kind::truncatedBody;
  cut.fileId = bigID_;
  cut.times = 1;
  drive_.addFault(FakeGoogleDrive::Route::filesMedia, cut);
  const stdfs::path copy = scratch_.path() / "big.copy";
  const auto [status, output] = run("cp " + quoted(driveFolder() / "big.bin") + " " + quoted(copy));
  if (status == 0) {
    EXPECT_TRUE(readFile(copy) == patterned(9 * 1024 * 1024 + 123)) << "cp succeeded with other bytes";
  } else {
    EXPECT_NE(output.find("Input/output error"), std::string::npos) << output;
  }
}

TEST_F(VolumeMountTest, ParallelReadersShareEachChunkFetch) {
  mount();
  const std::string expected = patterned(9 * 1024 * 1024 + 123);
  const stdfs::path big = driveFolder() / "big.bin";
  drive_.clearRequests();
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::async(std::launch::async, [&] { return readFile(big) == expected; }));
  }
  for (auto& reader : readers) EXPECT_TRUE(reader.get());
  std::map<std::string, int> fetches;
  for (const auto& request : drive_.requests()) {
    if (request.path.find(bigID_) != std::string::npos && request.hasHeader("Range")) ++fetches[request.header("Range")];
  }
  EXPECT_FALSE(fetches.empty());
  for (const auto& [range, count] : fetches) EXPECT_EQ(count, 1) << range;
}

TEST_F(VolumeMountTest, AClosedFileReachesTheServiceAfterTheQuietPeriod) {
  mount();
  const auto start = std::chrono::steady_clock::now();
  {
    std::ofstream out(driveFolder() / "written.txt", std::ios::binary);
    out << "written through the mount\n";
  }
  ASSERT_TRUE(eventually([&] {
    const auto file = driveFile("written.txt");
    return file && file->content == "written through the mount\n";
  })) << "the upload never arrived";
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
  // Read back through the mount: the staged or uploaded bytes, whichever serves.
  EXPECT_EQ(readFile(driveFolder() / "written.txt"), "written through the mount\n");
}

TEST_F(VolumeMountTest, UnmountDeliversAPendingUpload) {
  mount();
  {
    std::ofstream out(dropboxFolder() / "pending.txt", std::ios::binary);
    out << "delivered at unmount\n";
  }
  unmount();
  const auto entry = dropbox_.entry("/pending.txt");
  ASSERT_TRUE(entry) << "the pending upload was not delivered before the volume ended";
  EXPECT_EQ(entry->content, "delivered at unmount\n");
}

TEST_F(VolumeMountTest, NamespaceChangesReachTheService) {
  mount();
  const stdfs::path drive = driveFolder();
  auto [status, output] = run("mkdir " + quoted(drive / "Projects") + " && touch " + quoted(drive / "Projects" / "a.txt") +
                              " && mv " + quoted(drive / "Projects" / "a.txt") + " " + quoted(drive / "Projects" / "b.txt") +
                              " && truncate -s 5 " + quoted(drive / "Projects" / "b.txt"));
  ASSERT_EQ(status, 0) << output;
  ASSERT_TRUE(driveFile("Projects"));
  ASSERT_TRUE(eventually([&] {
    const auto file = driveFile("b.txt");
    return file && file->content == std::string(5, '\0');
  })) << "the renamed, resized new file never arrived";
  EXPECT_FALSE(driveFile("a.txt"));

  std::tie(status, output) = run("rmdir " + quoted(drive / "Projects"));
  EXPECT_NE(status, 0);
  EXPECT_NE(output.find("not empty"), std::string::npos) << output;
  std::tie(status, output) = run("rm " + quoted(drive / "Projects" / "b.txt") + " && rmdir " + quoted(drive / "Projects"));
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(eventually([&] { return !driveFile("b.txt") && !driveFile("Projects"); }));

  std::tie(status, output) = run("ln -s README.txt " + quoted(drive / "link"));
  EXPECT_NE(status, 0);
  EXPECT_NE(output.find("Read-only file system"), std::string::npos) << output;
}

TEST_F(VolumeMountTest, MoveAcrossAccountsFallsBackToCopy) {
  mount();
  const auto [status, output] = run("mv " + quoted(driveFolder() / "Docs" / "notes.txt") + " " + quoted(dropboxFolder()));
  ASSERT_EQ(status, 0) << output;
  EXPECT_TRUE(eventually([&] {
    const auto entry = dropbox_.entry("/notes.txt");
    return entry && entry->content == "first notes\n";
  }));
  EXPECT_TRUE(eventually([&] { return !driveFile("notes.txt"); }));
}

TEST_F(VolumeMountTest, AnEditorStyleSaveKeepsTheRemoteFile) {
  mount();
  const auto original = driveFile("README.txt");
  ASSERT_TRUE(original);
  {
    std::ofstream out(driveFolder() / ".README.txt.swp", std::ios::binary);
    out << "saved by an editor\n";
  }
  ASSERT_EQ(::rename((driveFolder() / ".README.txt.swp").c_str(), (driveFolder() / "README.txt").c_str()), 0)
      << std::strerror(errno);
  ASSERT_TRUE(eventually([&] {
    const auto file = drive_.file(original->id);
    return file && !file->explicitlyTrashed && file->content == "saved by an editor\n";
  })) << "the remote file did not receive the new contents";
  EXPECT_FALSE(driveFile(".README.txt.swp"));
  EXPECT_EQ(readFile(driveFolder() / "README.txt"), "saved by an editor\n");
}

// What Linux programs rely on, case by case: each returns 0 or the errno of the call that failed.
TEST_F(VolumeMountTest, PosixSemantics) {
  mount();
  const stdfs::path d = driveFolder();
  const auto call = [](bool ok) { return ok ? 0 : errno; };
  const auto openClose = [&](const stdfs::path& path, int flags) {
    errno = 0;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  };
  ASSERT_EQ(::mkdir((d / "sem").c_str(), 0755), 0) << std::strerror(errno);
  const stdfs::path sem = d / "sem";
  struct Case {
    const char* label;
    std::function<int()> step;
    int expected;
  };
  const Case cases[] = {
      {"create exclusively", [&] { return openClose(sem / "x.txt", O_CREAT | O_EXCL | O_WRONLY); }, 0},
      {"create exclusively again", [&] { return openClose(sem / "x.txt", O_CREAT | O_EXCL | O_WRONLY); }, EEXIST},
      {"the same name in another case is taken",
       [&] { return openClose(sem / "X.TXT", O_CREAT | O_EXCL | O_WRONLY); }, EEXIST},
      {"write, then open with O_TRUNC empties it",
       [&] {
         { std::ofstream(sem / "t.txt") << "some bytes"; }
         if (const int e = openClose(sem / "t.txt", O_WRONLY | O_TRUNC)) return e;
         struct stat st {};
         if (::stat((sem / "t.txt").c_str(), &st) != 0) return errno;
         return st.st_size == 0 ? 0 : -1;
       },
       0},
      {"ftruncate cuts an open file",
       [&] {
         const int fd = ::open((sem / "f.txt").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
         if (fd < 0) return errno;
         int result = ::write(fd, "hello world", 11) == 11 && ::ftruncate(fd, 5) == 0 ? 0 : errno;
         struct stat st {};
         if (result == 0) result = ::fstat(fd, &st) == 0 && st.st_size == 5 ? 0 : -1;
         ::close(fd);
         return result;
       },
       0},
      {"rename over a file replaces it",
       [&] {
         { std::ofstream(sem / "new.txt") << "new"; }
         { std::ofstream(sem / "old.txt") << "old"; }
         if (::rename((sem / "new.txt").c_str(), (sem / "old.txt").c_str()) != 0) return errno;
         struct stat st {};
         if (::stat((sem / "new.txt").c_str(), &st) == 0) return -1;
         return readFile(sem / "old.txt") == "new" ? 0 : -2;
       },
       0},
      {"rename a missing file", [&] { return call(::rename((sem / "none").c_str(), (sem / "b").c_str()) == 0); }, ENOENT},
      {"rename a file over a folder",
       [&] {
         ::mkdir((sem / "dir").c_str(), 0755);
         return call(::rename((sem / "old.txt").c_str(), (sem / "dir").c_str()) == 0);
       },
       EISDIR},
      {"rmdir of a folder with a file", [&] { return call(::rmdir(sem.c_str()) == 0); }, ENOTEMPTY},
      {"rmdir of a file", [&] { return call(::rmdir((sem / "x.txt").c_str()) == 0); }, ENOTDIR},
      {"rmdir of nothing", [&] { return call(::rmdir((sem / "none").c_str()) == 0); }, ENOENT},
      {"mkdir of a taken name", [&] { return call(::mkdir((sem / "DIR").c_str(), 0755) == 0); }, EEXIST},
      {"hard link", [&] { return call(::link((sem / "x.txt").c_str(), (sem / "y.txt").c_str()) == 0); }, EROFS},
      {"symbolic link", [&] { return call(::symlink("x.txt", (sem / "l").c_str()) == 0); }, EROFS},
      {"a file in the root", [&] { return openClose(root() / "x.txt", O_CREAT | O_WRONLY); }, EPERM},
      {"a folder in the root", [&] { return call(::mkdir((root() / "x").c_str(), 0755) == 0); }, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.step(), c.expected) << std::strerror(c.expected);
  }
}

}  // namespace
}  // namespace qm::fs
