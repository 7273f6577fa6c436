// Sustained mixed load through a real mount: worker processes (qm_mixed_load_worker), several in each
// of the three accounts, each in a folder of its own, create, rewrite, replace, append, truncate,
// patch, rename, move, delete, make and remove folders, read back and list, and keep a journal of
// what their folder holds. Once the uploads have settled, every service must hold exactly what the
// journals say: no deleted file back, no copy, every rename and move once, the last content.
//
// The short run is part of the test command. Its size can be changed for a long run by hand
// (bench/run-mixed-load.sh): QM_MIXED_LOAD_SECONDS (45), QM_MIXED_LOAD_WORKERS per account (3),
// QM_MIXED_LOAD_LARGEST file size (1 MiB) and QM_MIXED_LOAD_SEED (33). It prints the volume's memory,
// threads and open descriptors at the start, at their peak and at the end. With QM_MIXED_LOAD_VOLUME
// naming a quillmere-fs program (a release build, say), the volume runs as that program in a process
// of its own, signed in through the accounts file and keychain that the host would write, so that the
// figures are the volume's alone; they are taken once more after a minute of rest.

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <set>

#include "Platform/BundleInfo.h"
#include "QuillmereDemoCloud/Fakes/FakeGraph.h"
#include "QuillmereFS/WriteBack/WriteBack.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/State/AccountStore.h"
#include "QuillmereKit/State/UploadQueue.h"
#include "tests/QuillmereFS/Mount/VolumeMountFixture.h"

// The fixture starts three fake services in this process and mounts a volume over them, either
// served by a FuseAdapter here or by a spawned program; a positive volumePid_ marks the second way
// and steers teardown, usage sampling and the check that uploads have settled. The test then
// spawns workers on the mount and waits for them and for the uploads. Only after that does it read
// both sides into the same form, a FolderState keyed by path below the worker's folder: the
// journal through Journal::read() and the service through driveState(), dropboxState() or
// graphState(). File contents are compared as "size hash" strings, so the workers must write that
// text in exactly the form fileFact() gives it.
extern char** environ;

namespace qm::fs::mounttest {
namespace {

using testing::FakeGraph;

std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  // Taken as unsigned, because a signed char from 0x80 up would be sign-extended and flip the
  // upper bits of the hash as well.
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Always 16 digits, padded with zeros, so equal hashes are equal strings: 255 gives
// "00000000000000ff". The buffer has one byte more for the terminating null.
std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

// Unset and empty variables give the fallback, but text that is no number gives 0, as strtod does.
// Callers cast the result, so 2.7 workers become 2, and a seed above 2^53 may be rounded on its
// way through the double.
double setting(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtod(text, nullptr) : fallback;
}

// What a folder holds, by path below it: files with their size and hash, and folders.
struct FolderState {
  std::map<std::string, std::string> files;  // path -> "size hash"
  std::set<std::string> folders;
};

// Size in decimal, one space, then the hash. Journal::read() keeps everything after the path of an
// "F" line as it stands, so a change of this format must be made in the worker too.
std::string fileFact(const std::string& content) { return std::to_string(content.size()) + " " + hex(fnv1a(content)); }

// A process's resident memory (KiB), threads and open descriptors.
struct Usage {
  long rssKiB = 0;
  long threads = 0;
  long descriptors = 0;

  // `process` is a folder such as /proc/self or /proc/1234. When the process is gone nothing can
  // be opened and the figures stay 0, which raise() then ignores.
  static Usage of(const stdfs::path& process) {
    Usage usage;
    std::ifstream status(process / "status");
    std::string line;
    while (std::getline(status, line)) {
      // The offset skips the label; strtol skips the blanks after it and stops at the unit, so
      // "VmRSS:   2048 kB" gives 2048.
      if (line.rfind("VmRSS:", 0) == 0) usage.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
      if (line.rfind("Threads:", 0) == 0) usage.threads = std::strtol(line.c_str() + 8, nullptr, 10);
    }
    std::error_code error;
    // The error code keeps a process that ends during the walk from throwing here. For /proc/self
    // the count includes two descriptors of this function: the status stream, still open, and the
    // one the iterator reads the folder through.
    for (auto it = stdfs::directory_iterator(process / "fd", error); !error && it != stdfs::directory_iterator();
         it.increment(error)) {
      ++usage.descriptors;
    }
    return usage;
  }
  // Each figure is raised on its own, so a peak can combine values from different moments.
  void raise(const Usage& other) {
    rssKiB = std::max(rssKiB, other.rssKiB);
    threads = std::max(threads, other.threads);
    descriptors = std::max(descriptors, other.descriptors);
  }
  std::string text() const {
    return std::to_string(rssKiB / 1024) + " MiB, " + std::to_string(threads) + " threads, " +
           std::to_string(descriptors) + " descriptors";
  }
};

class MixedLoadMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available: mount tests skipped";
    // Each service gets a differently named marker in its root; accountFolder() finds an account's
    // folder in the mount by it, without knowing how the volume names the folders.
    drive_.addFile("drive.marker", "root", "d", "text/plain");
    dropbox_.addFile("/dropbox.marker", "d");
    graph_.addFile(graph_.rootID(), "onedrive.marker", "d");
    drive_.start();
    dropbox_.start();
    graph_.start();
    // Made only after the services have started, since it carries their URLs.
    env_.emplace(nlohmann::json{{"QMServiceEndpoints",
                                 {{"googleAPI", drive_.baseURL()},
                                  {"dropboxAPI", dropbox_.apiBaseURL()},
                                  {"dropboxContent", dropbox_.contentBaseURL()},
                                  {"microsoftGraph", graph_.apiOrigin()}}}});
    const std::vector<CloudAccount> accounts{
        {.id = Uuid::random(), .provider = ProviderKind::googleDrive, .providerUserID = "g1",
         .email = "ada@example.com", .displayName = "Ada"},
        {.id = Uuid::random(), .provider = ProviderKind::dropbox, .providerUserID = "d1", .email = "bob@example.com",
         .displayName = "Bob"},
        {.id = Uuid::random(), .provider = ProviderKind::oneDrive, .providerUserID = "o1",
         .email = "cy@example.com", .displayName = "Cy"}};
    QuillmereVolume::Options options;
    // This and loadTokens capture copies, because the volume keeps the callbacks after SetUp() has
    // returned and its locals are gone.
    options.tree.loadAccounts = [accounts] { return accounts; };
    options.tree.accountsFile = env_->root() / "accounts.json";
    const std::map<ProviderKind, std::string> tokens{{ProviderKind::googleDrive, "g"},
                                                     {ProviderKind::dropbox, dropbox_.accessToken()},
                                                     {ProviderKind::oneDrive, "graph-access-token"}};
    options.tree.loadTokens = [accounts, tokens](const Uuid& id) -> std::optional<OAuthTokens> {
      for (const auto& account : accounts) {
        if (account.id == id) return OAuthTokens{.accessToken = tokens.at(account.provider)};
      }
      return std::nullopt;
    };
    // In this mode volume_ and adapter_ stay null, so code that uses them must check volumePid_ or
    // the pointer first.
    if (const char* program = std::getenv("QM_MIXED_LOAD_VOLUME"); program && *program) {
      startVolumeProcess(program, accounts, tokens);
      return;
    }
    volume_ = QuillmereVolume::create(std::move(options));
    adapter_ = std::make_unique<fsk::FuseAdapter>(volume_, fsk::FuseAdapterOptions{});
    try {
      adapter_->mount(mountPoint_.path().string());
    } catch (const fsk::FuseError& e) {
      // TearDown() also runs after a skip. With adapter_ null it returns early; otherwise it would
      // wait on loop_, which holds no result yet.
      adapter_.reset();
      GTEST_SKIP() << "cannot mount with FUSE here (" << e.what() << "): mount tests skipped";
    }
    // The loop must be running before the stat below, which the kernel passes to the volume and
    // which would otherwise wait for an answer that nobody gives.
    loop_ = std::async(std::launch::async, [this] { return adapter_->run(); });
    struct stat st {};
    ASSERT_EQ(::stat(mountPoint_.path().c_str(), &st), 0);
    // Noted while the mount still answers: its minor number names the FUSE connection that
    // TearDown() may have to abort.
    device_ = st.st_dev;
  }

  // The program sees the fakes through its bundle info file and the test's folders through the XDG
  // variables; the accounts and tokens are stored where the host application stores them.
  void startVolumeProcess(const stdfs::path& program, const std::vector<CloudAccount>& accounts,
                          const std::map<ProviderKind, std::string>& tokens) {
    AccountStore::save(accounts);
    for (const auto& account : accounts) {
      TokenManager(account.id, account.provider, OAuthTokens{.accessToken = tokens.at(account.provider)}, true).save();
    }
    const stdfs::path root = env_->root();
    const stdfs::path bin = root / "bin";
    stdfs::create_directories(bin);
    for (const char* folder : {"runtime", "tmp", "home", "state"}) stdfs::create_directories(root / folder);
    // XDG asks for a runtime directory that only its owner can enter.
    stdfs::permissions(root / "runtime", stdfs::perms::owner_all);
    // The copy gets a folder of its own so that the info file can lie beside it without touching
    // the folder of the given program.
    stdfs::copy_file(program, bin / "quillmere-fs");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts.
    std::ofstream(bin / "quillmere-fs.info.json") << BundleInfo::main().dump();
    volumeLog_ = journals_.path() / "volume.log";

    std::vector<std::string> environment{"XDG_DATA_HOME=" + (root / "data").string(),
                                         "XDG_CACHE_HOME=" + (root / "cache").string(),
                                         "XDG_STATE_HOME=" + (root / "state").string(),
                                         "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
                                         "HOME=" + (root / "home").string(), "TMPDIR=" + (root / "tmp").string()};
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      // Names are compared with their "=", so "HOME=" does not match "HOMEDIR=". An entry with no
      // "=" yields an empty name, since npos + 1 wraps to 0; it matches none of ours and is passed
      // on.
      const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const std::string& ours) {
        return text.substr(0, text.find('=') + 1) == ours.substr(0, ours.find('=') + 1);
      });
      if (!replaced) environment.emplace_back(text);
    }
    // With -f the program stays in the foreground, so the spawned pid remains the volume's own and
    // serves for waitpid and for /proc.
    const std::vector<std::string> args{(bin / "quillmere-fs").string(), "-f", mountPoint_.path().string()};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, volumeLog_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order they were added: standard error copies standard output, which
    // must already point to the log.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The temporary pointer arrays live until this call has returned, and the strings they point
    // into outlive them.
    const int spawned = ::posix_spawn(&volumePid_, args[0].c_str(), &actions, nullptr, cStrings(args).data(),
                                      cStrings(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "cannot start " << args[0];

    // Until something is mounted there, the mount point has the device number of its parent; a
    // different number shows that the mount is up.
    struct stat parent {};
    ASSERT_EQ(::stat(mountPoint_.path().parent_path().c_str(), &parent), 0);
    const bool mounted = eventually(
        [&] {
          struct stat st {};
          return ::stat(mountPoint_.path().c_str(), &st) == 0 && st.st_dev != parent.st_dev;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(mounted) << "quillmere-fs did not mount; its output:\n" << readFile(volumeLog_);
    struct stat st {};
    ASSERT_EQ(::stat(mountPoint_.path().c_str(), &st), 0);
    device_ = st.st_dev;
  }

  // The pointers borrow from `strings`, which must outlive the result and stay unchanged. The
  // closing null ends the array, as posix_spawn requires of its argument and environment lists.
  static std::vector<char*> cStrings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& text : strings) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
  }

  // Unmounting lets the program flush its volume and exit.
  void stopVolumeProcess() {
    // A plain unmount fails while something still uses the mount; the lazy one then detaches it at
    // once and lets the kernel finish when the last user is gone.
    if (::umount2(mountPoint_.path().c_str(), 0) != 0) ::umount2(mountPoint_.path().c_str(), MNT_DETACH);
    int status = 0;
    // WNOHANG returns 0 while the program still runs, so this polls; the call that returns the pid
    // has also reaped the process.
    const bool ended = eventually([&] { return ::waitpid(volumePid_, &status, WNOHANG) == volumePid_; },
                                  std::chrono::seconds(60));
    if (!ended) {
      ADD_FAILURE() << "quillmere-fs did not end after unmounting; killing it";
      ::kill(volumePid_, SIGKILL);
      ::waitpid(volumePid_, &status, 0);
    }
    // A reaped pid may be given to another process, so it must not be signalled or waited for
    // again.
    volumePid_ = -1;
  }

  // For a volume in this process the figures cover the whole test process, the fake services
  // included.
  stdfs::path volumeProcess() const {
    return volumePid_ > 0 ? stdfs::path("/proc") / std::to_string(volumePid_) : stdfs::path("/proc/self");
  }

  // The order matters: the unmount makes run() return, get() waits for that, and only then is the
  // adapter finished and destroyed. After stopVolumeProcess() there is no adapter and nothing more
  // to do.
  void TearDown() override {
    if (volumePid_ > 0) stopVolumeProcess();
    if (!adapter_) return;
    if (::umount2(mountPoint_.path().c_str(), 0) != 0) ::umount2(mountPoint_.path().c_str(), MNT_DETACH);
    if (loop_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not end after unmounting; aborting the connection";
      // Aborting the connection makes the kernel give it up, so that get() below does not wait
      // forever.
      std::ofstream("/sys/fs/fuse/connections/" + std::to_string(minor(device_)) + "/abort") << "1";
    }
    loop_.get();
    adapter_->finish();
    adapter_.reset();
  }

  // When no folder holds the marker, the failure is recorded and a path that does not exist is
  // returned, so the caller goes on and its workers fail there.
  stdfs::path accountFolder(const std::string& marker) const {
    for (const auto& entry : stdfs::directory_iterator(mountPoint_.path())) {
      std::error_code error;
      if (stdfs::exists(entry.path() / marker, error)) return entry.path();
    }
    ADD_FAILURE() << "no account folder holds " << marker;
    return mountPoint_.path() / "missing";
  }

  // Until no staged file is left to upload (a failed one is retried after 30 s).
  // A volume in a process of its own has settled when no upload record is left.
  bool uploadsSettled(std::chrono::seconds limit) {
    return eventually(
        [&] {
          if (volumePid_ > 0) {
            std::error_code error;
            // The upload records are files of the other process, so they are the only view of its
            // queue from here. A folder that does not exist holds no records and counts as
            // settled.
            for (auto it = stdfs::directory_iterator(UploadQueue::directory(), error);
                 !error && it != stdfs::directory_iterator(); it.increment(error)) {
              if (it->path().extension() == ".json") return false;
            }
            return true;
          }
          // The lock is taken anew at each poll and released in between, so the volume can go on
          // uploading while this waits.
          TreeLock::Guard guard(volume_->tree()->lock());
          return volume_->writeBack()->stagedNodes(guard).empty();
        },
        limit);
  }

  // Drive knows a file by its id and parents, not by a path, so paths are rebuilt by climbing from
  // each file to the worker's folder.
  FolderState driveState(const std::string& folderName) const {
    const auto files = drive_.files();
    std::map<std::string, FakeGoogleDrive::File> byID;
    for (const auto& file : files) byID[file.id] = file;
    std::string top;
    for (const auto& file : files) {
      if (file.isFolder() && file.name == folderName && !file.explicitlyTrashed && file.parents.size() == 1 &&
          file.parents[0] == FakeGoogleDrive::kRootID) {
        // Drive allows two folders of the same name in one place; a second one here means that a
        // folder was created twice.
        EXPECT_TRUE(top.empty()) << "two folders " << folderName;
        top = file.id;
      }
    }
    FolderState state;
    for (const auto& file : files) {
      // Its path below the worker's folder, unless it or a folder above it is in the trash.
      std::string path = file.name;
      bool live = !file.explicitlyTrashed;
      std::string parent = file.parents.empty() ? "" : file.parents[0];
      // For b.txt in folder a of w0, the path starts as "b.txt" with a as parent; one step makes
      // it "a/b.txt" with w0 as parent, which is `top`, and the climb ends. It also ends at a
      // parent that is not in the list, or at a trashed folder, which takes everything below it
      // along.
      while (live && parent != top && byID.contains(parent)) {
        const auto& above = byID.at(parent);
        live = !above.explicitlyTrashed;
        path = above.name + "/" + path;
        parent = above.parents.empty() ? "" : above.parents[0];
      }
      // The check for an empty `top` is needed because a file without parents has an empty parent
      // too, and would otherwise pass as lying in a worker's folder that was not found.
      if (!live || top.empty() || parent != top || file.id == top) continue;
      if (file.isFolder()) {
        state.folders.insert(path);
      } else {
        state.files[path] = fileFact(file.content);
      }
    }
    return state;
  }

  FolderState dropboxState(const std::string& folderName) const {
    FolderState state;
    // The closing slash keeps "/w10/x" out of the state of w1 and leaves out the folder w1 itself;
    // "/w1/a/b.txt" becomes "a/b.txt".
    const std::string prefix = "/" + folderName + "/";
    for (const auto& entry : dropbox_.entries()) {
      if (entry.pathDisplay.rfind(prefix, 0) != 0) continue;
      const std::string path = entry.pathDisplay.substr(prefix.size());
      if (entry.isFolder) {
        state.folders.insert(path);
      } else {
        state.files[path] = fileFact(entry.content);
      }
    }
    return state;
  }

  FolderState graphState(const std::string& folderName) const {
    FolderState state;
    const auto top = graph_.child(graph_.rootID(), folderName);
    // A missing folder gives an empty state, so everything the journal expects is then reported as
    // missing.
    if (!top) return state;
    std::vector<std::pair<std::string, std::string>> pending{{top->id, ""}};
    while (!pending.empty()) {
      // Copied, not referenced: pop_back() destroys the element, and folders found below are
      // pushed onto the same vector.
      const auto [id, prefix] = pending.back();
      pending.pop_back();
      for (const auto& entry : graph_.children(id)) {
        const std::string path = prefix + entry.name;
        if (entry.isFolder) {
          state.folders.insert(path);
          pending.emplace_back(entry.id, path + "/");
        } else {
          state.files[path] = fileFact(entry.content);
        }
      }
    }
    return state;
  }

  // Members are destroyed in reverse order, so the services, the environment and the temporary
  // folders outlive the volume and the adapter that use them.
  FakeGoogleDrive drive_;
  FakeDropbox dropbox_;
  FakeGraph graph_;
  std::optional<qm::testing::ScopedEnvironment> env_;
  qm::testing::TempDir mountPoint_;
  qm::testing::TempDir journals_;
  std::shared_ptr<QuillmereVolume> volume_;
  std::unique_ptr<fsk::FuseAdapter> adapter_;
  // Declared after adapter_ so that it goes first: the future's destructor waits for run(), which
  // still needs the adapter.
  std::future<int> loop_;
  dev_t device_ = 0;
  pid_t volumePid_ = -1;
  stdfs::path volumeLog_;
};

// The journal of one worker, and how its folder on the service differs from it.
struct Journal {
  FolderState expected;
  // Paths that may or may not be at the service. They excuse an extra file only, never a missing
  // one, wrong content or a folder.
  std::set<std::string> unknown;
  // Lines of every kind but F, D, T and C, with the kind kept in front because the test decides by
  // it.
  std::vector<std::string> failures;
  std::vector<std::string> counts;

  // Each line is a one-word kind, a space and the rest. A journal that cannot be opened reads as
  // an empty one.
  static Journal read(const stdfs::path& path) {
    Journal journal;
    std::ifstream in(path);
    std::string kind;
    while (in >> kind) {
      std::string rest;
      std::getline(in, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (kind == "F") {
        // Cut at the first space: "a/b.txt 12 00ab" gives the path "a/b.txt" and the fact "12
        // 00ab". File paths in a journal must therefore hold no space, while folder paths may.
        const auto space = rest.find(' ');
        journal.expected.files[rest.substr(0, space)] = rest.substr(space + 1);
      } else if (kind == "D") {
        journal.expected.folders.insert(rest);
      } else if (kind == "T") {
        journal.unknown.insert(rest);
      } else if (kind == "C") {
        journal.counts.push_back(rest);
      } else {
        journal.failures.push_back(kind + " " + rest);
      }
    }
    return journal;
  }

  // Compares in both directions, so that lost entries and ones that came back are both found; an
  // empty result means a match.
  std::vector<std::string> differences(const FolderState& actual) const {
    std::vector<std::string> out;
    for (const auto& [path, fact] : expected.files) {
      const auto found = actual.files.find(path);
      if (found == actual.files.end()) {
        out.push_back("missing " + path);
      } else if (found->second != fact) {
        out.push_back("wrong content " + path + " (" + found->second + ", expected " + fact + ")");
      }
    }
    for (const auto& [path, fact] : actual.files) {
      if (!expected.files.contains(path) && !unknown.contains(path)) out.push_back("extra file " + path);
    }
    for (const auto& folder : expected.folders) {
      if (!actual.folders.contains(folder)) out.push_back("missing folder " + folder);
    }
    for (const auto& folder : actual.folders) {
      if (!expected.folders.contains(folder)) out.push_back("extra folder " + folder);
    }
    return out;
  }
};

TEST_F(MixedLoadMountTest, EveryServiceEndsWithWhatTheWorkersJournalled) {
  const double seconds = setting("QM_MIXED_LOAD_SECONDS", 45);
  const int workersPerAccount = static_cast<int>(setting("QM_MIXED_LOAD_WORKERS", 3));
  const auto largest = static_cast<std::uint64_t>(setting("QM_MIXED_LOAD_LARGEST", 1 << 20));
  const auto seed = static_cast<std::uint64_t>(setting("QM_MIXED_LOAD_SEED", 33));
  struct Account {
    const char* service;
    const char* marker;
  };
  // The service name picks the reader of the final state further down, where any name but the
  // first two is read through Graph.
  const Account accounts[] = {{"googleDrive", "drive.marker"}, {"dropbox", "dropbox.marker"}, {"oneDrive", "onedrive.marker"}};

  if (volumePid_ > 0) {
    // The start is the mounted volume at rest: its read cache makes its buffers on a thread of its own
    // once mounted, which takes a few seconds.
    long previous = -1;
    // The result is ignored on purpose: a volume that does not come to rest within the limit is
    // measured as it is.
    eventually(
        [&] {
          // exchange() stores the new reading and returns the last one. From -1, a first reading
          // of 50000 KiB differs by 50001 and the wait goes on; a second of 50400 differs by 400,
          // less than 1 MiB, and counts as rest.
          const long before = std::exchange(previous, Usage::of(volumeProcess()).rssKiB);
          std::this_thread::sleep_for(std::chrono::seconds(1));
          return std::abs(before - previous) < 1024;
        },
        std::chrono::seconds(30));
  }
  const Usage start = Usage::of(volumeProcess());
  struct Worker {
    std::string service;
    std::string folder;
    stdfs::path journal;
    pid_t pid = -1;
  };
  std::vector<Worker> workers;
  for (const auto& account : accounts) {
    const stdfs::path base = accountFolder(account.marker);
    for (int i = 0; i < workersPerAccount; ++i) {
      // Numbered across all accounts: with three workers each, w0 to w2 are in Drive, w3 to w5 in
      // Dropbox and w6 to w8 in OneDrive. The name also keeps their journals apart in the shared
      // folder.
      const std::string folder = "w" + std::to_string(workers.size());
      Worker worker{account.service, folder, journals_.path() / (folder + ".journal"), -1};
      const std::vector<std::string> args{QM_MIXED_LOAD_WORKER, (base / worker.folder).string(),
                                          std::to_string(seed * 100 + workers.size()), std::to_string(seconds),
                                          worker.journal.string(), std::to_string(largest)};
      std::vector<char*> argv;
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ASSERT_EQ(::posix_spawn(&worker.pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
      workers.push_back(std::move(worker));
    }
  }
  // Written by the sampler alone once it runs and read here only after join(), so it needs no
  // lock.
  Usage peak = start;
  std::atomic<bool> running{true};
  // Nothing may leave the test before join(): destroying a joinable thread ends the process. That
  // is why the checks up to there are EXPECT ones and `settled` is only asserted later.
  std::thread sampler([&] {
    while (running) {
      peak.raise(Usage::of(volumeProcess()));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  for (auto& worker : workers) {
    int status = 0;
    ::waitpid(worker.pid, &status, 0);
    // The exit code means something only when the worker exited by itself, so that is tested
    // first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << worker.folder << " ended with status " << status;
  }
  // Sampling goes on during this wait, so the peak covers the remaining uploads too. The limit
  // leaves room for several retries of a failed upload.
  const bool settled = uploadsSettled(std::chrono::seconds(120));
  running = false;
  sampler.join();
  const Usage end = Usage::of(volumeProcess());
  std::printf("mixed load: start %s; peak %s; end %s\n", start.text().c_str(), peak.text().c_str(),
              end.text().c_str());
  if (volumePid_ > 0) {
    // Idle pool threads retire after 30 s.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::printf("mixed load: after a minute of rest %s\n", Usage::of(volumeProcess()).text().c_str());
    std::istringstream log(readFile(volumeLog_));
    int shown = 0;
    for (std::string line; std::getline(log, line);) {
      // The counter is reached only for error lines, so the first 40 of them are printed, however
      // many other lines lie between.
      if (line.find("] error: ") != std::string::npos && shown++ < 40) std::printf("  volume: %s\n", line.c_str());
    }
  }
  // Comparing earlier would report files as missing that are merely still on their way.
  ASSERT_TRUE(settled) << "uploads still staged two minutes after the load";

  for (const auto& worker : workers) {
    SCOPED_TRACE(worker.service + " " + worker.folder);
    const Journal journal = Journal::read(worker.journal);
    std::string counts;
    for (const auto& c : journal.counts) counts += c + ", ";
    std::printf("%s %s: %s%zu files, %zu failed calls\n", worker.service.c_str(), worker.folder.c_str(),
                counts.c_str(), journal.expected.files.size(), journal.failures.size());
    for (const auto& failure : journal.failures) std::printf("  %s\n", failure.c_str());
    const FolderState actual = worker.service == "googleDrive" ? driveState(worker.folder)
                               : worker.service == "dropbox"   ? dropboxState(worker.folder)
                                                               : graphState(worker.folder);
    const std::vector<std::string> differences = journal.differences(actual);
    // Compared with an empty list instead of testing empty(), so that a failure prints every
    // difference.
    EXPECT_EQ(differences, std::vector<std::string>{});
    // A folder that is not empty after its files went, a file that is not there after it was made:
    // the local view lost or brought back something. Only reads through the service may fail (EIO).
    for (const auto& failure : journal.failures) {
      // A failure passes when its kind is M, whatever error it names, or when EIO stands in it as
      // a word of its own.
      EXPECT_TRUE(failure.rfind("M ", 0) == 0 || failure.find(" EIO ") != std::string::npos) << failure;
    }
  }
}

}  // namespace
}  // namespace qm::fs::mounttest
