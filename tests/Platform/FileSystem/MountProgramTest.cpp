/*
 * Covers the mount command from parsing its arguments, through the checks of the mount point and
 * the one-instance lock, to complete runs. For those runs the MountProgramTest fixture builds a
 * program around a ToyFileSystem that serves a shared ToyVolume, and captures both output streams.
 * After a run, the volume's counters and the unloaded flag show whether shutdown got that far.
 * Only the last test has to mount something, and it skips itself where FUSE is not usable.
 */
#include "Platform/FileSystem/MountProgram.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "Platform/FileSystem/InstanceLock.h"
#include "Platform/FileSystem/MountArguments.h"
#include "Platform/FileSystem/MountPreflight.h"
#include "tests/Platform/FileSystem/ToyVolume.h"
#include "tests/support/TempDir.h"

namespace fsk {
namespace {

using testing::ToyVolume;
namespace fs = std::filesystem;

TEST(MountArgumentsTest, FollowsLibfuseConventions) {
  // The list after -o may be a separate argument or attached to it, and several lists add up. The
  // case setting is taken out on the way, so mountOptions keeps only ro and noatime, in the order
  // given.
  auto a = MountArguments::parse({"-f", "-o", "ro,case=sensitive", "-onoatime", "/mnt/q"});
  EXPECT_EQ(a.action, MountArguments::Action::mount);
  EXPECT_TRUE(a.foreground);
  EXPECT_FALSE(a.debug);
  EXPECT_TRUE(a.caseSensitive);
  EXPECT_EQ(a.mountOptions, (std::vector<std::string>{"ro", "noatime"}));
  EXPECT_EQ(a.mountPoint, "/mnt/q");

  a = MountArguments::parse({"-d", "m"});
  // Debug output implies the foreground: -f is not among these arguments.
  EXPECT_TRUE(a.debug);
  EXPECT_TRUE(a.foreground);
  EXPECT_FALSE(a.caseSensitive);
  EXPECT_EQ(MountArguments::parse({"--probe"}).action, MountArguments::Action::probe);
  // Help is chosen even after a mount point, while probe and version need no mount point at all.
  EXPECT_EQ(MountArguments::parse({"m", "--help"}).action, MountArguments::Action::help);
  EXPECT_EQ(MountArguments::parse({"--version"}).action, MountArguments::Action::version);
}

TEST(MountArgumentsTest, RefusesWhatItCannotHonour) {
  const std::vector<std::vector<std::string>> bad = {
      {},                            // no mount point
      {"a", "b"},                    // two
      {"-x", "m"},                   // unknown option
      {"-o"},                        // no option list
      {"-o", "allow_other", "m"},    // other users
      {"-o", "ro,allow_root", "m"},  // the root user
      {"-o", "case=upper", "m"},
  };
  // Each list must throw instead of falling back to some default; the printed arguments tell which
  // one did not.
  for (const auto& arguments : bad) {
    EXPECT_THROW(MountArguments::parse(arguments), UsageError) << ::testing::PrintToString(arguments);
  }
}

TEST(MountPreflightTest, NamesWhatIsWrongWithAMountPoint) {
  qm::testing::TempDir dir;
  EXPECT_EQ(MountPreflight::mountPointProblem(dir.path()), std::nullopt);
  EXPECT_NE(MountPreflight::mountPointProblem(dir / "missing")->find("does not exist"), std::string::npos);
  // The file serves twice: as a mount point that is not a folder, and then as the content that
  // makes its parent not empty.
  std::ofstream(dir / "file") << "x";
  EXPECT_NE(MountPreflight::mountPointProblem(dir / "file")->find("not a folder"), std::string::npos);
  EXPECT_NE(MountPreflight::mountPointProblem(dir.path())->find("not empty"), std::string::npos);
  // Something is already mounted on /proc, so that is the problem to name, although the folder is
  // not empty either.
  EXPECT_NE(MountPreflight::mountPointProblem("/proc")->find("busy"), std::string::npos);
  EXPECT_NE(MountPreflight::fuseDeviceProblem(dir / "fuse")->find("no FUSE device"), std::string::npos);
}

TEST(InstanceLockTest, OneHolderAtATime) {
  qm::testing::TempDir dir;
  // The folder "state" does not exist yet, so acquiring the lock has to create it.
  const fs::path file = dir / "state" / "mount.lock";
  std::string problem;
  auto first = InstanceLock::acquire(file, "toy-fs", problem);
  ASSERT_TRUE(first.has_value()) << problem;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Both attempts come from this process, so the lock must also conflict within one process, and
  // the process named as holder is this one.
  auto second = InstanceLock::acquire(file, "toy-fs", problem);
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(problem, "another toy-fs is already running for this user (process " + std::to_string(getpid()) + ")");

  // Destroying the holder frees the lock, and the same path can be locked again.
  first.reset();
  EXPECT_TRUE(InstanceLock::acquire(file, "toy-fs", problem).has_value());
}

// Answers each request at once, on the thread that asks. The flag is a reference into the fixture,
// so the fixture must outlive the file system.
class ToyFileSystem final : public UnaryFileSystem {
 public:
  ToyFileSystem(std::shared_ptr<ToyVolume> volume, std::atomic<bool>& unloaded)
      : volume_(std::move(volume)), unloaded_(unloaded) {}
  void probeResource(const Resource&, Reply<ProbeResult> reply) override {
    reply(ProbeResult::usable("Toy", ContainerIdentifier(*qm::Uuid::parse("6C0D1D4E-5A3B-4F7B-9E52-1C2D3E4F5A6B"))));
  }
  void loadResource(const Resource&, const std::vector<std::string>&, Reply<std::shared_ptr<Volume>> reply) override {
    // The status changes before the answer, so whoever receives the volume already finds the
    // container ready.
    setContainerStatus(ContainerStatus::ready);
    reply(volume_);
  }
  void unloadResource(const Resource&, const std::vector<std::string>&, Reply<> reply) override {
    // Set before the answer, so that the flag is up by the time the caller goes on.
    unloaded_ = true;
    reply();
  }

 private:
  std::shared_ptr<ToyVolume> volume_;
  std::atomic<bool>& unloaded_;
};

// Every run gets a new program and a new file system, but the volume and the state folder belong
// to the fixture. That lets a test prepare files before a run, hold the lock during it and read
// the counters after it.
class MountProgramTest : public ::testing::Test {
 protected:
  MountProgram program() {
    MountProgram p;
    p.name = "toy-fs";
    p.version = "1.2";
    p.makeFileSystem = [this] { return std::make_shared<ToyFileSystem>(volume_, unloaded_); };
    // Read when the check is made, not when the program is built, so a test can set or clear the
    // problem between runs.
    p.preflight = [this]() { return preflightProblem_; };
    p.lockFile = state_ / "toy.lock";
    p.logFile = state_ / "toy.log";
    return p;
  }
  int run(const std::vector<std::string>& arguments) {
    // Emptied first, so that a test compares only what the latest run printed.
    out_.str("");
    err_.str("");
    return program().run(arguments, out_, err_);
  }

  qm::testing::TempDir state_;
  qm::testing::TempDir mountPoint_;
  std::shared_ptr<ToyVolume> volume_ = std::make_shared<ToyVolume>();
  std::atomic<bool> unloaded_{false};
  std::optional<std::string> preflightProblem_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(MountProgramTest, AnswersHelpVersionAndProbe) {
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_NE(out_.str().find("usage: toy-fs [-f] [-d] [-o OPTIONS] MOUNTPOINT"), std::string::npos);
  EXPECT_EQ(run({"--version"}), 0);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // allows more lines after it.
  EXPECT_EQ(out_.str().rfind("toy-fs 1.2\n", 0), 0u);
  EXPECT_EQ(run({"--probe"}), 0);
  EXPECT_EQ(out_.str(), "name: Toy\ncontainer: 6C0D1D4E-5A3B-4F7B-9E52-1C2D3E4F5A6B\nresult: usable\n");
}

TEST_F(MountProgramTest, RefusesWithOneLine) {
  // Status 2 stands for arguments the parser refuses; the cases below have valid arguments and end
  // with 1.
  EXPECT_EQ(run({"-f", "-o", "allow_other", mountPoint_.path().string()}), 2);
  EXPECT_EQ(err_.str().rfind("toy-fs: the option allow_other is not supported", 0), 0u);

  EXPECT_EQ(run({"-f", (mountPoint_ / "missing").string()}), 1);
  EXPECT_EQ(err_.str(), "toy-fs: the mount point " + (mountPoint_ / "missing").string() + " does not exist\n");

  preflightProblem_ = "no accounts yet; add one with: quillmere account add google|dropbox|onedrive";
  EXPECT_EQ(run({"-f", mountPoint_.path().string()}), 1);
  EXPECT_EQ(err_.str(), "toy-fs: " + *preflightProblem_ + "\n");
  preflightProblem_.reset();

  std::string problem;
  // This is the path program() uses as its lock file, so the run below meets a lock that is
  // already held.
  auto held = InstanceLock::acquire(state_ / "toy.lock", "toy-fs", problem);
  ASSERT_TRUE(held);
  EXPECT_EQ(run({"-f", mountPoint_.path().string()}), 1);
  EXPECT_NE(err_.str().find("another toy-fs is already running"), std::string::npos);
}

TEST_F(MountProgramTest, ServesUntilUnmountedThenFlushes) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available: FUSE tests skipped";
  // Added before the program starts, so that seeing this file through the mount point proves the
  // mount is up.
  volume_->add(volume_->root(), "hello.txt", ItemType::file, "hi");
  auto done = std::async(std::launch::async, [this] { return run({"-f", mountPoint_.path().string()}); });
  const fs::path file = mountPoint_ / "hello.txt";
  bool mounted = false;
  // Polls for about 5 seconds, and stops early if the program has ended, since then no mount will
  // come.
  for (int i = 0; i < 500 && !mounted; ++i) {
    if (done.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    mounted = fs::exists(file);
  }
  // Ending before the file appeared is taken as a sign that mounting is not possible here. The
  // error text may be read only because the run is over; until then its thread may still write to
  // it.
  if (!mounted && done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    GTEST_SKIP() << "cannot mount with FUSE here: " << err_.str();
  }
  // Not an assertion yet: leaving here would destroy the future, which waits for the program to
  // end while the volume is still mounted. The assertion follows after the unmount.
  EXPECT_TRUE(mounted);
  struct stat st {};
  // Must be read while the mount is up: the minor number of this device names the connection to
  // cut if the program hangs.
  const bool reachable = stat(mountPoint_.path().c_str(), &st) == 0;
  EXPECT_EQ(umount2(mountPoint_.path().c_str(), 0), 0);
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Never leave the test waiting on a session that will not end: cut the kernel connection.
    ADD_FAILURE() << "the program did not end after the unmount";
    umount2(mountPoint_.path().c_str(), MNT_DETACH);
    if (reachable) std::ofstream("/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) + "/abort") << "1";
  }
  ASSERT_TRUE(mounted);
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(volume_->unmounts(), 1);
  EXPECT_EQ(volume_->deactivations(), 1);
  EXPECT_TRUE(unloaded_);
  // With the mount gone, the empty folder below it shows again.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace fsk
