#include "Platform/FileSystem/FuseAdapter.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/Platform/FileSystem/ToyVolume.h"
#include "tests/support/TempDir.h"

namespace fsk {
namespace {

using testing::ToyNode;
using testing::ToyVolume;
namespace fs = std::filesystem;

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  return bytes;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <class Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 200; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

// Mounts a toy volume through the adapter in a fresh folder and serves it from a thread.
class FuseAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { mountWith({}); }

  void mountWith(FuseAdapterOptions options, bool caseSensitive = false) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available: FUSE tests skipped";
    volume_ = std::make_shared<ToyVolume>();
    volume_->setCaseSensitive(caseSensitive);
    docs_ = volume_->add(volume_->root(), "docs", ItemType::directory);
    readme_ = volume_->add(volume_->root(), "README.txt", ItemType::file, "hello, world\n");
    options.entryTimeout = 60;  // only invalidations may make the kernel forget a name
    options.attributeTimeout = 60;
    adapter_ = std::make_unique<FuseAdapter>(volume_, options);
    try {
      adapter_->mount(dir_.path().string());
    } catch (const FuseError& e) {
      adapter_.reset();
      GTEST_SKIP() << "cannot mount with FUSE here (" << e.what() << "): FUSE tests skipped";
    }
    loop_ = std::async(std::launch::async, [this] { return adapter_->run(); });
    // The first request waits for the kernel's handshake.
    struct stat st {};
    ASSERT_EQ(stat(dir_.path().c_str(), &st), 0);
    device_ = st.st_dev;
  }

  void TearDown() override {
    if (!adapter_) return;
    unmountKernel();
    adapter_->finish();
    EXPECT_EQ(volume_->unmounts(), 1);
    EXPECT_EQ(volume_->deactivations(), 1);
  }

  void unmountKernel() {
    if (!loop_.valid()) return;
    if (umount2(dir_.path().c_str(), 0) != 0) umount2(dir_.path().c_str(), MNT_DETACH);
    if (loop_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not end after unmounting; aborting the connection";
      std::ofstream("/sys/fs/fuse/connections/" + std::to_string(minor(device_)) + "/abort") << "1";
    }
    loop_.get();
  }

  fs::path at(const std::string& name) const { return dir_.path() / name; }

  qm::testing::TempDir dir_;
  std::shared_ptr<ToyVolume> volume_;
  std::shared_ptr<ToyNode> docs_;
  std::shared_ptr<ToyNode> readme_;
  std::unique_ptr<FuseAdapter> adapter_;
  std::future<int> loop_;
  dev_t device_ = 0;
};

// Closes a descriptor however the test ends, so that the volume can always be unmounted.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::multiset<std::string> listNames(const fs::path& path) {
  std::multiset<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) names.insert(e->d_name);
  closedir(dir);
  return names;
}

TEST_F(FuseAdapterTest, ListsStatsAndReads) {
  EXPECT_EQ(listNames(dir_.path()), (std::multiset<std::string>{".", "..", "README.txt", "docs"}));
  struct stat st {};
  ASSERT_EQ(stat(at("README.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 13);
  EXPECT_EQ(st.st_ino, readme_->id);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  ASSERT_EQ(stat(at("docs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(readFile(at("README.txt")), "hello, world\n");
  EXPECT_EQ(stat(at("missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);

  struct statvfs vfs {};
  ASSERT_EQ(statvfs(dir_.path().c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_blocks, 1000u);
  EXPECT_EQ(vfs.f_bavail, 400u);
  EXPECT_EQ(vfs.f_namemax, 255u);

  char value[16];
  EXPECT_EQ(getxattr(at("README.txt").c_str(), "user.x", value, sizeof value), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);  // the kernel's answer once we said ENOSYS
  EXPECT_EQ(symlink("README.txt", at("link").c_str()), -1);
  EXPECT_EQ(errno, EROFS);
}

TEST_F(FuseAdapterTest, ExactNameWinsAndCaseOnlyMatchesAreNotCached) {
  volume_->add(volume_->root(), "ABC", ItemType::file, "upper");
  volume_->add(volume_->root(), "abc", ItemType::file, "lower");
  EXPECT_EQ(readFile(at("abc")), "lower");  // the volume's first match would be "ABC"
  EXPECT_EQ(readFile(at("ABC")), "upper");
  EXPECT_EQ(readFile(at("Abc")), "upper");
  EXPECT_EQ(readFile(at("readme.TXT")), "hello, world\n");

  // With no cached entry, a later change of the listed names is seen at once.
  volume_->drop(readme_);
  struct stat st {};
  EXPECT_EQ(stat(at("readme.TXT").c_str(), &st), -1);
}

TEST_F(FuseAdapterTest, ShortPartsFromTheVolumeNeverEndAReadEarly) {
  const std::string content = patterned(300000);
  volume_->add(volume_->root(), "big.bin", ItemType::file, content);
  volume_->setReadLimit(1000);
  EXPECT_EQ(readFile(at("big.bin")), content);
}

TEST_F(FuseAdapterTest, CreatesWritesRenamesAndRemoves) {
  const std::string content = patterned(200000);
  {
    std::ofstream out(at("new.bin"), std::ios::binary);
    out << content;
  }
  auto node = volume_->child(volume_->root(), "new.bin");
  ASSERT_TRUE(node);
  EXPECT_EQ(volume_->contentOf(node), content);
  // The kernel sends the release after close(2) returns.
  ASSERT_TRUE(eventually([&] { return !volume_->closes().empty(); }));
  EXPECT_FALSE(volume_->closes().back().any());  // the last close keeps nothing

  // Truncation reaches the volume as a resize.
  {
    std::ofstream out(at("new.bin"), std::ios::binary | std::ios::trunc);
    out << "short";
  }
  EXPECT_EQ(volume_->contentOf(node), "short");

  ASSERT_EQ(mkdir(at("folder").c_str(), 0755), 0);
  ASSERT_EQ(rename(at("new.bin").c_str(), at("folder/moved.bin").c_str()), 0);
  EXPECT_EQ(readFile(at("folder/moved.bin")), "short");
  EXPECT_EQ(volume_->child(volume_->root(), "new.bin"), nullptr);

  // RENAME_NOREPLACE refuses an existing target; exchange is not supported.
  EXPECT_EQ(syscall(SYS_renameat2, AT_FDCWD, at("folder/moved.bin").c_str(), AT_FDCWD, at("README.txt").c_str(),
                    RENAME_NOREPLACE),
            -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(syscall(SYS_renameat2, AT_FDCWD, at("folder/moved.bin").c_str(), AT_FDCWD, at("README.txt").c_str(),
                    RENAME_EXCHANGE),
            -1);
  EXPECT_EQ(errno, EINVAL);
  // A plain rename replaces the target.
  ASSERT_EQ(rename(at("folder/moved.bin").c_str(), at("README.txt").c_str()), 0);
  EXPECT_EQ(readFile(at("README.txt")), "short");

  EXPECT_EQ(rmdir(at("docs").c_str()), 0);
  EXPECT_EQ(unlink(at("README.txt").c_str()), 0);
  EXPECT_EQ(listNames(dir_.path()), (std::multiset<std::string>{".", "..", "folder"}));
  EXPECT_EQ(mknod(at("fifo").c_str(), S_IFIFO | 0644, 0), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(FuseAdapterTest, ANameTheVolumeChangedIsDroppedFromTheKernelCache) {
  Fd fd(open(at("12:30.log").c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_GE(fd.get(), 0);
  fd.close();
  ASSERT_TRUE(volume_->child(volume_->root(), "12-30.log"));
  struct stat st {};
  EXPECT_TRUE(eventually([&] { return stat(at("12:30.log").c_str(), &st) == -1; }));
  EXPECT_EQ(stat(at("12-30.log").c_str(), &st), 0);
}

TEST_F(FuseAdapterTest, RemoteChangesReachTheKernelThroughTheInvalidator) {
  struct stat st {};
  ASSERT_EQ(stat(at("README.txt").c_str(), &st), 0);
  EXPECT_EQ(readFile(at("README.txt")), "hello, world\n");

  // The kernel holds size and name for 60 s; only the notices make it ask again.
  volume_->replaceContentRemotely(readme_, "hello, wide world\n");
  EXPECT_TRUE(eventually([&] { return readFile(at("README.txt")) == "hello, wide world\n"; }));

  volume_->renameRemotely(readme_, "NOTES.txt");
  EXPECT_TRUE(eventually([&] { return stat(at("README.txt").c_str(), &st) == -1; }));
  EXPECT_EQ(readFile(at("NOTES.txt")), "hello, wide world\n");
}

TEST_F(FuseAdapterTest, OpenFilesCountPerItemAndRemovedOpenFilesStayReadable) {
  Fd first(open(at("README.txt").c_str(), O_RDONLY));
  Fd second(open(at("README.txt").c_str(), O_RDWR));
  ASSERT_GE(first.get(), 0);
  ASSERT_GE(second.get(), 0);
  const std::uint64_t ino = readme_->id;
  EXPECT_GE(adapter_->inodes().lookupCount(ino), 1u);
  EXPECT_EQ(adapter_->inodes().openCount(ino), 2u);

  ASSERT_EQ(unlink(at("README.txt").c_str()), 0);
  char buffer[64] = {};
  EXPECT_EQ(pread(first.get(), buffer, sizeof buffer, 0), 13);
  struct stat st {};
  EXPECT_EQ(fstat(second.get(), &st), 0);

  second.close();
  ASSERT_TRUE(eventually([&] { return volume_->closes().size() == 1; }));
  EXPECT_TRUE(volume_->closes()[0].read);  // the first open still reads
  EXPECT_FALSE(volume_->closes()[0].write);
  first.close();
  ASSERT_TRUE(eventually([&] { return volume_->closes().size() == 2; }));
  EXPECT_FALSE(volume_->closes()[1].any());

  // Once closed and unlinked the kernel forgets the inode, and so does the table.
  EXPECT_TRUE(eventually([&] { return adapter_->inodes().item(ino) == nullptr; }));
}

TEST_F(FuseAdapterTest, LookupCountsFollowTheKernel) {
  struct stat st {};
  ASSERT_EQ(stat(at("docs").c_str(), &st), 0);
  EXPECT_EQ(adapter_->inodes().lookupCount(docs_->id), 1u);
  // A listing with attributes (readdirplus) also hands out references, one per entry given.
  volume_->add(docs_, "inner.txt", ItemType::file, "x");
  listNames(at("docs"));
  ASSERT_EQ(stat(at("docs/inner.txt").c_str(), &st), 0);
  const auto inner = volume_->child(docs_, "inner.txt");
  EXPECT_GE(adapter_->inodes().lookupCount(inner->id), 1u);
  EXPECT_LE(adapter_->inodes().lookupCount(inner->id), 2u);
}

TEST_F(FuseAdapterTest, OffsetsStayStableWhileTheListChanges) {
  std::set<std::string> expected{".", ".."};
  std::vector<std::shared_ptr<ToyNode>> nodes;
  for (int i = 0; i < 3000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "entry-%04d-with-a-name-long-enough-to-need-pages", i);
    nodes.push_back(volume_->add(docs_, name, ItemType::file));
    expected.insert(name);
  }
  DIR* dir = opendir(at("docs").c_str());
  ASSERT_NE(dir, nullptr);
  std::multiset<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    dirent* e = readdir(dir);
    ASSERT_NE(e, nullptr);
    seen.insert(e->d_name);
  }
  // A refresh replaces the list: the first thousand go, a thousand new ones come.
  for (int i = 0; i < 1000; ++i) volume_->drop(nodes[static_cast<std::size_t>(i)]);
  for (int i = 0; i < 1000; ++i) volume_->add(docs_, "late-" + std::to_string(i), ItemType::file);
  while (dirent* e = readdir(dir)) seen.insert(e->d_name);
  closedir(dir);
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
}

// A caller interrupted while its request is with the volume gets its answer at once, and the work
// done for it is stopped through the request's stop token: a killed caller is gone, a caller that
// catches the signal sees EINTR.
TEST_F(FuseAdapterTest, AnInterruptedCallerIsAnsweredAtOnceAndItsWorkStops) {
  volume_->holdLookupsOf("slow");
  const std::string path = at("slow").string();
  struct Case {
    const char* name;
    int signal;
    int exitStatus;  // of the caller, when it exits by itself
  };
  for (const Case& c : {Case{"killed", SIGKILL, 0}, Case{"caught", SIGUSR1, EINTR}}) {
    SCOPED_TRACE(c.name);
    const int cancelledBefore = volume_->cancelled();
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      // Only async-signal-safe calls here. A caught signal interrupts the call instead of restarting it.
      struct sigaction action {};
      action.sa_handler = [](int) {};
      sigaction(SIGUSR1, &action, nullptr);
      struct stat st {};
      _exit(stat(path.c_str(), &st) == 0 ? 0 : errno);
    }
    int status = 0;
    const bool held = eventually([&] { return volume_->held() == 1; });
    if (held) kill(caller, c.signal);
    const bool answered = held && eventually([&] { return waitpid(caller, &status, WNOHANG) == caller; });
    if (!answered) {
      // Let the caller go, so that the volume can be unmounted.
      volume_->releaseHeld();
      kill(caller, SIGKILL);
      waitpid(caller, &status, 0);
    }
    ASSERT_TRUE(held);
    ASSERT_TRUE(answered) << "the interrupted caller was still waiting";
    if (c.signal == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
    }
    EXPECT_TRUE(eventually([&] { return volume_->cancelled() == cancelledBefore + 1; }));
  }
}

// The volume answers a close only while it flushes at the end, after the kernel let go of the
// mount: by then the session's descriptor may be closed and its number reused by any file the flush
// opens, so the answer is dropped, never written (libfuse reports a write to a closed descriptor).
TEST_F(FuseAdapterTest, AnAnswerLateForTheUnmountIsNeverWritten) {
  volume_->holdClosesOf("README.txt");
  {
    Fd file(open(at("README.txt").c_str(), O_RDONLY));
    ASSERT_GE(file.get(), 0);
  }
  ASSERT_TRUE(eventually([&] { return volume_->held() == 1; }));
  unmountKernel();  // the kernel does not wait for a close
  volume_->onUnmount([this] { volume_->releaseHeld(); });
  ::testing::internal::CaptureStderr();
  adapter_->finish();  // returns once every request is answered
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("writing device"), std::string::npos) << printed;
  EXPECT_EQ(volume_->closes().size(), 1u);
}

// The volume is the mounting user's alone: options that would show it to other users never mount.
TEST_F(FuseAdapterTest, OptionsOpeningTheVolumeToOtherUsersAreRefusedBeforeMounting) {
  for (const char* refused : {"allow_other", "allow_root"}) {
    SCOPED_TRACE(refused);
    FuseAdapterOptions options;
    options.mountOptions = {refused};
    FuseAdapter other(std::make_shared<ToyVolume>(), options);
    qm::testing::TempDir elsewhere;
    EXPECT_THROW(other.mount(elsewhere.path().string()), FuseError);
  }
}

class FuseAdapterCaseSensitiveTest : public FuseAdapterTest {
 protected:
  void SetUp() override { mountWith({}, /*caseSensitive=*/true); }
};

TEST_F(FuseAdapterCaseSensitiveTest, OnlyExactNamesMatch) {
  struct stat st {};
  EXPECT_EQ(stat(at("README.txt").c_str(), &st), 0);
  EXPECT_EQ(stat(at("readme.txt").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace fsk
