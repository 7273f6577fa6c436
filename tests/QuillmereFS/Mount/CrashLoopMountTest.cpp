// New files copied into the three account folders of a real mount, and the volume's process killed
// at a random moment 0-3 s after the last close, while the uploads start; the next process resumes
// the records while the next files are copied. In the end every closed file is at its service once,
// with its bytes: no file lost, and no second copy under another name.
//
// The services are busy: a new file's content request waits QM_CRASH_LOOP_LANDING_MS (default 1500)
// before it is handled, so the request of a killed process lands after the next process has looked
// for the file. QM_CRASH_LOOP_TRIALS sets the number of kills (default 2; the loop measured from
// outside runs hundreds).
//
// And files deleted through the mount, the process killed the moment unlink() returns: the next
// process brings none of them back. The child then holds the record writer's background work once
// asked (SIGUSR1), as a process killed before that work ran would have left it.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "Platform/BundleInfo.h"
#include "Platform/PlatformDirs.h"
#include "QuillmereFS/WriteBack/UploadRecordWriter.h"
#include "QuillmereKit/State/UploadQueue.h"
#include "tests/QuillmereFS/Mount/VolumeMountFixture.h"

namespace qm::fs {
namespace {

using namespace mounttest;

constexpr const char* kChildEnv = "QM_CRASH_LOOP_CHILD";
constexpr int kFilesPerTrial = 10;

CloudAccount fixedAccount(ProviderKind kind, const char* id, const char* user) {
  return CloudAccount{.id = *Uuid::parse(id), .provider = kind, .providerUserID = user,
                      .email = std::string(user) + "@example.com", .displayName = user};
}
CloudAccount driveAccount() {
  return fixedAccount(ProviderKind::googleDrive, "0F0F0F0F-0000-4000-8000-0000000000C1", "ada");
}
CloudAccount boxAccount() { return fixedAccount(ProviderKind::dropbox, "0F0F0F0F-0000-4000-8000-0000000000C2", "bob"); }
CloudAccount oneDriveAccount() {
  return fixedAccount(ProviderKind::oneDrive, "0F0F0F0F-0000-4000-8000-0000000000C3", "cleo");
}

std::chrono::milliseconds landingDelay() {
  const char* text = std::getenv("QM_CRASH_LOOP_LANDING_MS");
  return std::chrono::milliseconds(text != nullptr ? std::max(0, std::atoi(text)) : 1500);
}

int trials() {
  const char* text = std::getenv("QM_CRASH_LOOP_TRIALS");
  return text != nullptr ? std::max(1, std::atoi(text)) : 2;
}

struct Written {
  std::string name;
  int service = 0;  // 0 Drive, 1 Dropbox, 2 OneDrive
  std::string bytes;
};

// 1 KB to 5 MiB, most of them small.
std::string contentFor(std::mt19937& random) {
  const std::size_t size = random() % 4 == 0 ? 1000 + random() % (5u << 20) : 1000 + random() % 60000;
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

QuillmereVolume::Options volumeOptions(const stdfs::path& dataRoot, const std::string& dropboxToken) {
  QuillmereVolume::Options options;
  const std::vector<CloudAccount> accounts{driveAccount(), boxAccount(), oneDriveAccount()};
  options.tree.loadAccounts = [accounts] { return accounts; };
  options.tree.accountsFile = dataRoot / "accounts.json";
  options.tree.loadTokens = [dropboxToken](const Uuid& id) {
    std::string token = "g";
    if (id == boxAccount().id) token = dropboxToken;
    if (id == oneDriveAccount().id) token = FakeGraph::Options().accessToken;
    return std::optional<OAuthTokens>(OAuthTokens{.accessToken = token});
  };
  return options;
}

// The file the child writes once its record writer holds its background work.
stdfs::path heldMarker(const stdfs::path& dataRoot) { return dataRoot / "background-held"; }

// The child: "<data folder>\n<mount point>\n<bundle info JSON>\n<Dropbox token>" in its environment;
// mounts and serves until it is killed.
TEST(CrashLoopMountChild, Serve) {
  const char* spec = std::getenv(kChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "runs only as the child of CrashLoopMountTest";
  std::istringstream lines(spec);
  std::string dataRoot, mountPoint, info, dropboxToken;
  std::getline(lines, dataRoot);
  std::getline(lines, mountPoint);
  std::getline(lines, info);
  std::getline(lines, dropboxToken);
  PlatformDirs::setRootForTesting(dataRoot);
  BundleInfo::setMain(nlohmann::json::parse(info));
  // Blocked before any other thread starts, so that only the waiter below takes the signal.
  sigset_t asked;
  sigemptyset(&asked);
  sigaddset(&asked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &asked, nullptr);
  std::thread([asked, marker = heldMarker(dataRoot)] {
    int signal = 0;
    if (::sigwait(&asked, &signal) != 0) return;
    UploadRecordWriter::shared().holdBackgroundWork(true);
    std::ofstream(marker) << "held\n";
  }).detach();
  fsk::FuseAdapter adapter(QuillmereVolume::create(volumeOptions(dataRoot, dropboxToken)), {});
  adapter.mount(mountPoint);
  adapter.run();
  std::abort();  // never unmounted by anyone but the kill
}

class CrashLoopMountTest : public VolumeMountTest {
 protected:
  void seed() override {
    VolumeMountTest::seed();
    graph_.addFile(graph_.rootID(), "onedrive.txt", "hello from onedrive\n");
  }

  pid_t startChild() {
    const std::string spec =
        env_->root().string() + "\n" + root().string() + "\n" + bundleInfo_.dump() + "\n" + dropbox_.accessToken();
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv(kChildEnv, spec.c_str(), 1);
      ::execl("/proc/self/exe", "crashloop", "--gtest_filter=CrashLoopMountChild.Serve", nullptr);
      ::_exit(127);
    }
    return child;
  }

  // The three account folders of the child's mount, by what they hold; empty when it never shows them.
  std::vector<stdfs::path> foldersOfChild(pid_t child) {
    std::vector<stdfs::path> found;
    bool exited = false;
    eventually(
        [&] {
          found.clear();
          for (const char* marker : {"README.txt", "hello.txt", "onedrive.txt"}) {
            std::error_code error;
            for (const auto& entry : stdfs::directory_iterator(root(), error)) {
              if (stdfs::exists(entry.path() / marker, error)) found.push_back(entry.path());
            }
          }
          int status = 0;
          exited = ::waitpid(child, &status, WNOHANG) == child;
          return found.size() == 3 || exited;
        },
        std::chrono::minutes(3));
    if (found.size() != 3 || exited) found.clear();
    return found;
  }

  // How many files at each service (top level only) hold each content, by its hash and size; read once
  // per look, as the services hold hundreds of files.
  using Key = std::pair<std::size_t, std::size_t>;
  static Key keyOf(const std::string& bytes) { return {std::hash<std::string>()(bytes), bytes.size()}; }
  std::vector<std::map<Key, int>> copiesAtServices() const {
    std::vector<std::map<Key, int>> copies(3);
    for (const auto& f : drive_.files()) {
      if (!f.explicitlyTrashed && !f.isFolder()) ++copies[0][keyOf(f.content)];
    }
    for (const auto& e : dropbox_.entries()) {
      if (!e.isFolder) ++copies[1][keyOf(e.content)];
    }
    for (const auto& e : graph_.children(graph_.rootID())) {
      if (!e.isFolder && !e.deleted) ++copies[2][keyOf(e.content)];
    }
    return copies;
  }
  static int copiesOf(const Written& file, const std::vector<std::map<Key, int>>& copies) {
    const auto& here = copies[static_cast<std::size_t>(file.service)];
    const auto it = here.find(keyOf(file.bytes));
    return it == here.end() ? 0 : it->second;
  }

  nlohmann::json bundleInfo_;
};

TEST_F(CrashLoopMountTest, EveryClosedNewFileIsAtItsServiceOnce) {
  bundleInfo_ = nlohmann::json{{"QMServiceEndpoints",
                                {{"googleAPI", drive_.baseURL()},
                                 {"dropboxAPI", dropbox_.apiBaseURL()},
                                 {"dropboxContent", dropbox_.contentBaseURL()},
                                 {"microsoftGraph", graph_.apiOrigin()}}}};
  drive_.delayHandling("PUT", "/upload/drive/v3/files", landingDelay());
  dropbox_.contentServer().delayHandling("POST", "/2/files/upload", landingDelay());
  graph_.server(FakeGraph::Origin::api).delayHandling("PUT", "/content", landingDelay());
  std::mt19937 random(static_cast<unsigned>(std::random_device()()));
  std::vector<Written> written;
  const int kills = trials();
  for (int trial = 0; trial <= kills; ++trial) {
    const pid_t child = startChild();
    ASSERT_GT(child, 0);
    const auto folders = foldersOfChild(child);
    if (folders.empty()) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ::umount2(root().c_str(), MNT_DETACH);
      FAIL() << "the child's mount never showed the three account folders, trial " << trial;
    }
    if (trial == kills) {
      // The last process only resumes what the kills left.
      std::vector<std::string> missing;
      eventually(
          [&] {
            missing.clear();
            const auto copies = copiesAtServices();
            for (const auto& file : written) {
              if (copiesOf(file, copies) == 0) missing.push_back(file.name);
            }
            return missing.empty();
          },
          std::chrono::minutes(2));
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ::umount2(root().c_str(), MNT_DETACH);
      EXPECT_TRUE(missing.empty()) << "lost: " << ::testing::PrintToString(missing);
      break;
    }
    for (int i = 0; i < kFilesPerTrial; ++i) {
      Written file{.name = "t" + std::to_string(trial) + "-f" + std::to_string(i) + ".bin",
                   .service = i % 3,
                   .bytes = contentFor(random)};
      const auto path = folders[static_cast<std::size_t>(file.service)] / file.name;
      const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
      for (std::size_t offset = 0; offset < file.bytes.size(); offset += 128 * 1024) {
        const std::string_view piece = std::string_view(file.bytes).substr(offset, 128 * 1024);
        ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(piece.size()));
      }
      ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
      written.push_back(std::move(file));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    ASSERT_EQ(::umount2(root().c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }

  int copies = 0;
  int lost = 0;
  const auto atServices = copiesAtServices();
  for (const auto& file : written) {
    const int here = copiesOf(file, atServices);
    if (here == 0) ++lost;
    if (here > 1) ++copies;
    EXPECT_EQ(here, 1) << file.name;
  }
  std::cout << written.size() << " files in " << kills << " kills: " << copies << " with a second copy, " << lost
            << " lost\n";
}

// Overwritten and deleted just after its first upload, on each service, with the process killed as
// soon as unlink() returns: the deletion stands, and nothing of the files is left to resume.
TEST_F(CrashLoopMountTest, AFileDeletedJustBeforeAKillStaysDeleted) {
  bundleInfo_ = nlohmann::json{{"QMServiceEndpoints",
                                {{"googleAPI", drive_.baseURL()},
                                 {"dropboxAPI", dropbox_.apiBaseURL()},
                                 {"dropboxContent", dropbox_.contentBaseURL()},
                                 {"microsoftGraph", graph_.apiOrigin()}}}};
  const std::string first = patterned(1800);
  std::string overwritten = patterned(4200);
  overwritten[0] = '#';
  const pid_t child = startChild();
  ASSERT_GT(child, 0);
  const auto folders = foldersOfChild(child);
  const auto end = [&](int signal) {
    ::kill(child, signal);
    ::waitpid(child, nullptr, 0);
    ::umount2(root().c_str(), MNT_DETACH);
  };
  if (folders.empty()) {
    end(SIGKILL);
    FAIL() << "the child's mount never showed the three account folders";
  }
  const auto writeFile = [](const stdfs::path& path, const std::string& bytes, int flags) {
    const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && written;
  };
  for (const auto& folder : folders) ASSERT_TRUE(writeFile(folder / "v.txt", first, O_CREAT | O_EXCL));
  const auto everywhere = [&](const std::string& bytes) {
    const auto copies = copiesAtServices();
    for (int service = 0; service < 3; ++service) {
      if (copiesOf(Written{.service = service, .bytes = bytes}, copies) != 1) return false;
    }
    return true;
  };
  // Uploaded, and the records of those uploads gone, before the child holds its background work.
  ASSERT_TRUE(eventually([&] { return everywhere(first) && UploadQueue::all().empty(); }, std::chrono::seconds(30)));
  ::kill(child, SIGUSR1);
  ASSERT_TRUE(eventually([&] { return stdfs::exists(heldMarker(env_->root())); }));
  for (const auto& folder : folders) {
    ASSERT_TRUE(writeFile(folder / "v.txt", overwritten, O_TRUNC));
    ASSERT_EQ(::unlink((folder / "v.txt").c_str()), 0) << std::strerror(errno);
  }
  end(SIGKILL);

  // The next process: nothing to resume, and no service holds either version again.
  const pid_t next = startChild();
  ASSERT_GT(next, 0);
  const bool shown = !foldersOfChild(next).empty();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto left = UploadQueue::all();
  const auto copies = copiesAtServices();
  ::kill(next, SIGKILL);
  ::waitpid(next, nullptr, 0);
  ::umount2(root().c_str(), MNT_DETACH);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(left.empty()) << left.size() << " uploads of deleted files resumed";
  for (int service = 0; service < 3; ++service) {
    SCOPED_TRACE(service);
    EXPECT_EQ(copiesOf(Written{.service = service, .bytes = overwritten}, copies), 0);
    EXPECT_EQ(copiesOf(Written{.service = service, .bytes = first}, copies), 0);
  }
}

}  // namespace
}  // namespace qm::fs
