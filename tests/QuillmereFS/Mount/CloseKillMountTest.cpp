// A file closed through the mount survives a kill of the volume's process the moment close() returns:
// a child process mounts the volume, this process writes a file through it, closes it and kills the
// child with SIGKILL at once. The next volume on the same uploads folder brings every such file, with
// the content it was closed with, to the service.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "Platform/BundleInfo.h"
#include "Platform/PlatformDirs.h"
#include "tests/QuillmereFS/Mount/VolumeMountFixture.h"

namespace qm::fs {
namespace {

using namespace mounttest;

constexpr const char* kChildEnv = "QM_CLOSE_KILL_CHILD";
constexpr int kTrials = 20;

CloudAccount driveAccount() {
  return CloudAccount{.id = *Uuid::parse("0F0F0F0F-0000-4000-8000-0000000000D1"), .provider = ProviderKind::googleDrive,
                      .providerUserID = "g1", .email = "ada@example.com", .displayName = "Ada"};
}

std::string contentFor(int trial) {
  std::mt19937 random(static_cast<unsigned>(trial) * 104729u + 7);
  std::string bytes(100 + random() % 20000, '\0');
  for (auto& c : bytes) c = static_cast<char>('a' + random() % 26);
  return bytes;
}

std::string nameFor(int trial) { return "closed-" + std::to_string(trial) + ".txt"; }

QuillmereVolume::Options volumeOptions(const stdfs::path& dataRoot) {
  QuillmereVolume::Options options;
  const CloudAccount account = driveAccount();
  options.tree.loadAccounts = [account] { return std::vector<CloudAccount>{account}; };
  options.tree.accountsFile = dataRoot / "accounts.json";
  options.tree.loadTokens = [](const Uuid&) { return std::optional<OAuthTokens>(OAuthTokens{.accessToken = "g"}); };
  return options;
}

// The child: "<data folder>\n<mount point>\n<bundle info JSON>" in its environment; mounts and serves
// until it is killed.
TEST(CloseKillMountChild, Serve) {
  const char* spec = std::getenv(kChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "runs only as the child of CloseKillMountTest";
  std::istringstream lines(spec);
  std::string dataRoot, mountPoint, info;
  std::getline(lines, dataRoot);
  std::getline(lines, mountPoint);
  std::getline(lines, info);
  PlatformDirs::setRootForTesting(dataRoot);
  BundleInfo::setMain(nlohmann::json::parse(info));
  fsk::FuseAdapter adapter(QuillmereVolume::create(volumeOptions(dataRoot)), {});
  adapter.mount(mountPoint);
  adapter.run();
  std::abort();  // never unmounted by anyone but the kill
}

class CloseKillMountTest : public VolumeMountTest {
 protected:
  // Starts a child that mounts the volume on the mount point; answers once the Drive folder is listed.
  pid_t startChild() {
    const std::string spec = env_->root().string() + "\n" + root().string() + "\n" + bundleInfo_.dump();
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv(kChildEnv, spec.c_str(), 1);
      ::execl("/proc/self/exe", "closekill", "--gtest_filter=CloseKillMountChild.Serve", nullptr);
      ::_exit(127);
    }
    return child;
  }

  // The child is a sanitizer build that execs, mounts and lists the service, which on a loaded machine
  // takes far longer than other waits here; it is waited for until it shows or dies.
  stdfs::path accountFolderOfChild(pid_t child) {
    stdfs::path found;
    bool exited = false;
    const bool listed = eventually(
        [&] {
          std::error_code error;
          for (const auto& entry : stdfs::directory_iterator(root(), error)) {
            if (stdfs::exists(entry.path() / "README.txt", error)) {
              found = entry.path();
              return true;
            }
          }
          int status = 0;
          exited = ::waitpid(child, &status, WNOHANG) == child;
          return exited;
        },
        std::chrono::minutes(3));
    EXPECT_TRUE(listed && !exited) << "the child's mount never showed the Drive folder"
                                   << (exited ? " (the child ended)" : "");
    return found;
  }

  nlohmann::json bundleInfo_;
};

TEST_F(CloseKillMountTest, AFileClosedJustBeforeTheKillReachesTheService) {
  bundleInfo_ = nlohmann::json{{"QMServiceEndpoints", {{"googleAPI", drive_.baseURL()}}}};
  for (int trial = 0; trial < kTrials; ++trial) {
    const pid_t child = startChild();
    ASSERT_GT(child, 0);
    const stdfs::path folder = accountFolderOfChild(child);
    if (folder.empty()) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ::umount2(root().c_str(), MNT_DETACH);
      FAIL() << "trial " << trial;
    }
    const std::string content = contentFor(trial);
    const int fd = ::open((folder / nameFor(trial)).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (std::size_t offset = 0; offset < content.size(); offset += 4096) {
      const std::string_view piece = std::string_view(content).substr(offset, 4096);
      ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(offset)),
                static_cast<ssize_t>(piece.size()));
    }
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    ASSERT_EQ(::umount2(root().c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }

  // A new volume on what the kills left resumes the records at its start.
  {
    const auto volume = QuillmereVolume::create(volumeOptions(env_->root()));
    std::vector<std::string> lost;
    eventually(
        [&] {
          lost.clear();
          for (int trial = 0; trial < kTrials; ++trial) {
            const auto file = driveFile(nameFor(trial));
            if (!file || file->content != contentFor(trial)) lost.push_back(nameFor(trial));
          }
          return lost.empty();
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(lost.empty()) << "never reached the service with their closed content: "
                              << ::testing::PrintToString(lost);
    volume->writeBack()->shutdown();
    volume->writeBack()->waitIdle();
  }
}

}  // namespace
}  // namespace qm::fs
