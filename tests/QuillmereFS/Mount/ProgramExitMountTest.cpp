// The quillmere-fs program ends promptly and cleanly after every unmount: whatever a new file's first
// upload left behind (a reply lost, or one still trickling in), whatever the user did next (an
// overwrite, a delete, a rename, before or after the change feed listed the stored file), and whatever
// still waits on a service that stopped answering (a pass of the change feed, a listing), the program
// delivers what it owes the service and exits with status 0 within seconds of the unmount, logging
// nothing after it, with no crash and nothing reported by the sanitizers.
//
// The same holds round after round of mounts and unmounts, with a new file in each account whose
// uploads have just finished, are still going out or still wait for their quiet period at the unmount.
//
// The program runs in a process of its own against the fakes of this process, signed in through the
// accounts file and keychain that the host application writes.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "Platform/BundleInfo.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/State/AccountStore.h"
#include "QuillmereKit/State/LocalStore.h"
#include "QuillmereKit/State/UploadQueue.h"
#include "tests/QuillmereFS/Mount/VolumeMountFixture.h"

extern char** environ;

namespace qm::fs::mounttest {
namespace {

// From the unmount to the exit: the flush of one small file and the end of the process, with room for
// a loaded machine and a sanitizer build.
constexpr auto kExitLimit = std::chrono::seconds(10);

enum class FirstReply { lost, slow };
enum class Next { overwrite, remove, rename };
// What waits on a service that stopped answering when the kernel lets go.
enum class InFlight { nothing, changeFeed, listing };

struct Scenario {
  const char* name;
  FirstReply reply;
  bool listedFirst;  // the change feed listed the stored file before the user's step
  Next next;
  InFlight atUnmount;
};

std::string describe(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// Stored at once; the reply trickles for longer than the change feed's pause.
qm::testing::Fault slowReply() {
  qm::testing::Fault fault;
  fault.kind = qm::testing::Fault::Kind::slowBody;
  fault.pacing = qm::testing::Pacing{.pieceBytes = 1, .pause = std::chrono::milliseconds(80)};
  return fault;
}

// A reply that would take minutes.
qm::testing::Fault stalledReply() {
  qm::testing::Fault fault = slowReply();
  fault.pacing.pause = std::chrono::seconds(1);
  return fault;
}

// The names a directory listing through the mount shows.
std::vector<std::string> namesIn(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : stdfs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  return names;
}

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& text : strings) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

bool writeWhole(const stdfs::path& path, const std::string& bytes, int flags) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written;
}

// Runs quillmere-fs in a process of its own on the mount point.
class ProgramMountTest : public VolumeMountTest {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      ::umount2(root().c_str(), MNT_DETACH);
    }
    LocalStore::resetForTesting();
    VolumeMountTest::TearDown();
  }

  // Starts quillmere-fs in the foreground on the mount point, signed in to `accounts` (the Drive
  // account by default), its output in `logName`; returns once the kernel shows its mount.
  void startProgram(const std::vector<CloudAccount>& accounts = {}, const std::string& logName = "quillmere-fs.log") {
    LocalStore::resetForTesting();  // the data folder is decided once per process
    const std::vector<CloudAccount> signedIn = accounts.empty() ? std::vector<CloudAccount>{google_} : accounts;
    AccountStore::save(signedIn);
    for (const auto& account : signedIn) {
      const std::string token = account.provider == ProviderKind::dropbox ? dropbox_.accessToken() : "g";
      TokenManager(account.id, account.provider, OAuthTokens{.accessToken = token}, true).save();
    }
    const stdfs::path data = env_->root();
    const stdfs::path bin = data / "bin";
    for (const char* folder : {"bin", "runtime", "tmp", "home", "state", "config"}) {
      stdfs::create_directories(data / folder);
    }
    stdfs::permissions(data / "runtime", stdfs::perms::owner_all);
    // The program reads its bundle info beside itself.
    if (!stdfs::exists(bin / "quillmere-fs")) {
      std::error_code linked;
      stdfs::create_hard_link(program(), bin / "quillmere-fs", linked);
      if (linked) stdfs::copy_file(program(), bin / "quillmere-fs");
    }
    std::ofstream(bin / "quillmere-fs.info.json") << BundleInfo::main().dump();
    log_ = data / logName;

    std::vector<std::string> environment{"XDG_DATA_HOME=" + (data / "data").string(),
                                         "XDG_CACHE_HOME=" + (data / "cache").string(),
                                         "XDG_STATE_HOME=" + (data / "state").string(),
                                         "XDG_CONFIG_HOME=" + (data / "config").string(),
                                         "XDG_RUNTIME_DIR=" + (data / "runtime").string(),
                                         "HOME=" + (data / "home").string(),
                                         "TMPDIR=" + (data / "tmp").string(),
                                         // OpenSSL's per-thread state, not the program's memory.
                                         "LSAN_OPTIONS=suppressions=" QM_PROGRAM_LSAN_SUPPRESSIONS};
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      const auto key = text.substr(0, text.find('=') + 1);
      if (std::none_of(environment.begin(), environment.end(), [&](const std::string& ours) {
            return std::string_view(ours).substr(0, ours.find('=') + 1) == key;
          })) {
        environment.emplace_back(text);
      }
    }
    const std::vector<std::string> args{(bin / "quillmere-fs").string(), "-f", root().string()};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned =
        ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, cStrings(args).data(), cStrings(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "cannot start " << args[0];

    struct stat parent {};
    ASSERT_EQ(::stat(root().parent_path().c_str(), &parent), 0);
    bool ended = false;
    const bool mounted = eventually(
        [&] {
          struct stat st {};
          if (::stat(root().c_str(), &st) == 0 && st.st_dev != parent.st_dev) return true;
          ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
          return ended;
        },
        std::chrono::seconds(60));
    if (ended) {
      pid_ = -1;
      const std::string output = readFile(log_);
      if (output.find("fusermount") != std::string::npos || output.find("not permitted") != std::string::npos) {
        GTEST_SKIP() << "FUSE mounts are not allowed here: " << output;
      }
    }
    ASSERT_TRUE(mounted && !ended) << "quillmere-fs did not mount:\n" << readFile(log_);
  }

  // This build's quillmere-fs, or another build's where QM_VOLUME_PROGRAM names one (to compare builds).
  static std::string program() {
    const char* other = std::getenv("QM_VOLUME_PROGRAM");
    return other && *other ? other : QM_VOLUME_PROGRAM;
  }

  bool logged(std::string_view text) const { return readFile(log_).find(text) != std::string::npos; }

  // Unmounts as fusermount3 -u does and waits for the program's exit; its status, or nothing when it
  // was still running at the limit (it is killed then, after its threads' stacks are added to the log).
  std::optional<int> unmountAndAwaitExit() {
    const bool detached = eventually([&] { return ::umount2(root().c_str(), 0) == 0; }, std::chrono::seconds(10));
    if (!detached) ::umount2(root().c_str(), MNT_DETACH);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, kExitLimit);
    if (!ended) {
      run("gdb -p " + std::to_string(pid_) + " -batch -ex 'thread apply all bt' >> " + quoted(log_));
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (!ended) return std::nullopt;
    return status;
  }

  // What is wrong with how the program ended after its unmount, with its log; nothing when it exited
  // in time with status 0, logging nothing after the unmount and nothing from the sanitizers.
  std::optional<std::string> exitProblem(const std::optional<int>& status) const {
    const std::string output = readFile(log_);
    if (!status) return "still running " + std::to_string(kExitLimit.count()) + " s after the unmount:\n" + output;
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      return (WIFSIGNALED(*status) ? "killed by signal " + std::to_string(WTERMSIG(*status))
                                   : "exit status " + std::to_string(WEXITSTATUS(*status))) +
             ":\n" + output;
    }
    // Work of the volume that outlives the unmount runs while the process tears its statics down.
    const auto unmounted = output.find("] info: unmounted ");
    if (unmounted == std::string::npos) return "no unmount logged:\n" + output;
    if (output.find("\n[", unmounted) != std::string::npos) return "logged after the unmount:\n" + output;
    for (const char* report : {"Sanitizer", "runtime error:"}) {
      if (output.find(report) != std::string::npos) return "reported by the sanitizers:\n" + output;
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  stdfs::path log_;
};

class ProgramExitMountTest : public ProgramMountTest, public ::testing::WithParamInterface<Scenario> {
 protected:

  // Whether a GET of `path` came in after the first `since` requests, within a minute (the change
  // feed's next pass).
  bool requested(const std::string& path, std::size_t since) const {
    return eventually(
        [&] {
          const auto requests = drive_.requests();
          return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(since), requests.end(),
                             [&](const auto& request) { return request.method == "GET" && request.path == path; });
        },
        std::chrono::seconds(60));
  }

  // The files of this test in the Drive root, by name, with their bytes.
  std::map<std::string, std::string> atService() const {
    std::map<std::string, std::string> held;
    for (const auto& file : drive_.files()) {
      if (!file.explicitlyTrashed && (file.name == "v.txt" || file.name == "renamed.txt")) {
        held[file.name] = file.content;
      }
    }
    return held;
  }
};

TEST_P(ProgramExitMountTest, TheProgramExitsCleanlyAfterTheUnmount) {
  const Scenario& scenario = GetParam();
  ASSERT_NO_FATAL_FAILURE(startProgram());
  if (IsSkipped()) return;
  const stdfs::path folder = driveFolder();
  const stdfs::path file = folder / "v.txt";
  const std::string first = patterned(3000);
  std::string second = patterned(5000);
  second[0] = '#';

  if (scenario.reply == FirstReply::lost) {
    drive_.deferNext("PUT", "/upload/drive/v3/files");
  } else {
    drive_.addFault(FakeGoogleDrive::Route::uploadPut, slowReply());
  }
  ASSERT_TRUE(writeWhole(file, first, O_CREAT | O_EXCL)) << std::strerror(errno);
  if (scenario.reply == FirstReply::lost) {
    ASSERT_TRUE(eventually([&] { return drive_.holdsDeferred(); })) << "the first upload never went out";
    ASSERT_TRUE(drive_.landDeferred());
  } else {
    ASSERT_TRUE(eventually([&] { return atService().contains("v.txt"); })) << "the first upload never went out";
  }
  if (scenario.listedFirst) {
    ASSERT_TRUE(eventually([&] { return logged("is listed at the service as"); }, std::chrono::seconds(60)))
        << "the change feed never listed the stored file:\n"
        << readFile(log_);
  }

  // The change feed's next pass stalls; a delete during a slow reply waits for that reply meanwhile.
  std::size_t before = drive_.requests().size();
  if (scenario.atUnmount == InFlight::changeFeed) drive_.addFault(FakeGoogleDrive::Route::changesList, stalledReply());
  std::map<std::string, std::string> expected;
  switch (scenario.next) {
    case Next::overwrite:
      ASSERT_TRUE(writeWhole(file, second, O_TRUNC)) << std::strerror(errno);
      expected = {{"v.txt", second}};
      break;
    case Next::remove:
      ASSERT_EQ(::unlink(file.c_str()), 0) << std::strerror(errno);
      break;
    case Next::rename:
      ASSERT_EQ(::rename(file.c_str(), (folder / "renamed.txt").c_str()), 0) << std::strerror(errno);
      expected = {{"renamed.txt", first}};
      break;
  }
  if (scenario.reply == FirstReply::slow) {
    // Once the slow reply is in, the file shows as the user left it: a deleted one never again.
    ASSERT_TRUE(eventually([&] { return logged("uploaded v.txt"); }, std::chrono::seconds(90))) << readFile(log_);
    const auto names = namesIn(folder);
    EXPECT_EQ(std::count(names.begin(), names.end(), "v.txt"), scenario.next == Next::overwrite ? 1 : 0)
        << ::testing::PrintToString(names);
  }
  if (scenario.atUnmount == InFlight::changeFeed) {
    ASSERT_TRUE(requested("/drive/v3/changes", before)) << readFile(log_);
  } else if (scenario.atUnmount == InFlight::listing) {
    // Another device's file, which the change feed's next pass has the folder listed for.
    before = drive_.requests().size();
    drive_.addFault(FakeGoogleDrive::Route::filesList, stalledReply());
    drive_.addFile("elsewhere.txt", "root", "from another device\n", "text/plain");
    ASSERT_TRUE(requested("/drive/v3/files", before)) << readFile(log_);
  }

  const std::optional<int> status = unmountAndAwaitExit();
  const std::string output = readFile(log_);
  if (const auto problem = exitProblem(status)) ADD_FAILURE() << *problem;
  EXPECT_EQ(atService(), expected) << output;
  EXPECT_TRUE(UploadQueue::all().empty()) << output;
}

INSTANTIATE_TEST_SUITE_P(
    FirstUploads, ProgramExitMountTest,
    ::testing::Values(
        Scenario{"LostReplyListedThenOverwritten", FirstReply::lost, true, Next::overwrite, InFlight::listing},
        Scenario{"SlowReplyListedThenDeleted", FirstReply::slow, true, Next::remove, InFlight::changeFeed},
        Scenario{"LostReplyThenDeleted", FirstReply::lost, false, Next::remove, InFlight::nothing},
        Scenario{"LostReplyThenRenamed", FirstReply::lost, false, Next::rename, InFlight::nothing}),
    describe);

// Where a round's new files stand when the kernel lets go of the mount.
enum class Uploads {
  finished,  // just finished
  settled,   // finished two seconds before
  inFlight,  // one still going out
  waiting,   // both still in their quiet period
  kCount
};

std::string describe(Uploads uploads) {
  switch (uploads) {
    case Uploads::finished: return "just finished";
    case Uploads::settled: return "finished 2 s before";
    case Uploads::inFlight: return "in flight";
    case Uploads::waiting: return "waiting";
    case Uploads::kCount: break;
  }
  return "?";
}

// How many rounds: QM_UNMOUNT_ROUNDS, else a few of each kind. A program that hung at its exit did so
// in one round in a few hundred here, so the longer loop is bench/run-unmount-rounds.sh.
int roundsWanted() {
  const char* wanted = std::getenv("QM_UNMOUNT_ROUNDS");
  const int rounds = wanted ? std::atoi(wanted) : 0;
  return rounds > 0 ? rounds : 12;
}

using UnmountRoundsMountTest = ProgramMountTest;

TEST_F(UnmountRoundsMountTest, EveryProgramExitsPromptlyAfterItsUnmount) {
  const int rounds = roundsWanted();
  int failed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    const auto uploads = static_cast<Uploads>(round % static_cast<int>(Uploads::kCount));
    const std::string name = "round-" + std::to_string(round);
    SCOPED_TRACE(name + ", uploads " + describe(uploads));
    ASSERT_NO_FATAL_FAILURE(startProgram({google_, box_}, name + ".log"));
    if (IsSkipped()) return;
    const std::string file = name + ".txt";
    const std::string bytes = patterned(2000 + static_cast<std::size_t>(round));
    const std::size_t before = drive_.requests().size();
    if (uploads == Uploads::inFlight) {
      // The reply to the upload's last request takes about half a second.
      qm::testing::Fault slow;
      slow.kind = qm::testing::Fault::Kind::slowBody;
      slow.pacing = qm::testing::Pacing{.pieceBytes = 16, .pause = std::chrono::milliseconds(20)};
      drive_.addFault(FakeGoogleDrive::Route::uploadPut, slow);
    }
    ASSERT_TRUE(writeWhole(driveFolder() / file, bytes, O_CREAT | O_EXCL)) << std::strerror(errno);
    ASSERT_TRUE(writeWhole(dropboxFolder() / file, bytes, O_CREAT | O_EXCL)) << std::strerror(errno);
    const auto atServices = [&] {
      const auto boxed = dropbox_.entry("/" + file);
      const auto stored = driveFile(file);
      return boxed && boxed->content == bytes && stored && stored->content == bytes;
    };
    if (uploads == Uploads::finished || uploads == Uploads::settled) {
      ASSERT_TRUE(eventually(atServices, std::chrono::seconds(30))) << readFile(log_);
      if (uploads == Uploads::settled) std::this_thread::sleep_for(std::chrono::seconds(2));
    } else if (uploads == Uploads::inFlight) {
      ASSERT_TRUE(eventually(
          [&] {
            const auto requests = drive_.requests();
            return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                               [](const auto& request) { return request.method == "PUT"; });
          },
          std::chrono::seconds(30)))
          << readFile(log_);
    }
    const auto problem = exitProblem(unmountAndAwaitExit());
    if (problem) {
      ++failed;
      ADD_FAILURE() << *problem;
    }
    // The unmount delivers what was still to go.
    EXPECT_TRUE(atServices()) << readFile(log_);
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << rounds << " rounds, " << failed << " failed, in " << static_cast<int>(seconds) << " s\n";
}

}  // namespace
}  // namespace qm::fs::mounttest
