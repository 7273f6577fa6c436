// Crashes in process: the volume is dropped the way a killed process would leave it (no further
// record write, staging files released unfinished), and a new volume starts on the same uploads folder
// and service. Plus one real kill: a child process writing and uploading is killed at a random moment,
// many times over, and a new volume must bring every closed file to the service, byte-exact, once.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "Platform/BundleInfo.h"
#include "Platform/PlatformDirs.h"
#include "QuillmereFS/WriteBack/UploadClaims.h"
#include "tests/QuillmereFS/WriteBack/WriteBackFixture.h"

namespace qm::fs::wbtest {
namespace {

using State = PendingUpload::State;

// Each test sets up an upload in some phase, often by stopping the volume from inside a DiskRemote
// hook, then calls restart() and compares the service with the uploads folder. The remote object
// and the folder on disk carry over between the two volumes; the tree, clock, scheduler and nodes
// are new, so a node taken before restart() belongs to the old tree. restart() moves no clock, so
// an upload seen right after it comes from the resume and not from a quiet-period timer. The kill
// tests further down use KillVolume instead, since there the state has to cross a process
// boundary.
class WriteBackCrashTest : public WriteBackFixture {};

TEST_F(WriteBackCrashTest, ClosedButNotYetUploadedIsResumedOnce) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  write(node, "hello");
  close(node);
  // Stops 1/8 s before the check would fire, so the first volume makes no attempt and the one
  // upload has to come from the staged record and data.
  advance(WriteBack::kQuietPeriod - kMargin);
  restart();
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(remoteContents("a.txt"), "hello");
  EXPECT_TRUE(uploadsFolder().empty());
}

// The same steps as the test above without the close: that alone decides whether the staged bytes
// are uploaded or thrown away, and either way the folder ends up empty.
TEST_F(WriteBackCrashTest, AFileStillOpenIsDiscarded) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  write(node, "half");
  restart();
  EXPECT_TRUE(remoteNames().empty());
  EXPECT_TRUE(uploadsFolder().empty());
}

// A version closed and acknowledged survives a crash during a later write through a handle opened
// without truncation: the next process uploads the staged bytes as they are, as a local disk would hold
// them after a crash.
TEST_F(WriteBackCrashTest, AClosedVersionSurvivesACrashDuringALaterWrite) {
  struct Case {
    const char* label;
    bool newFile;
    bool failedFirst;  // else killed before its quiet period ended
  };
  for (const Case c : {Case{"a service file whose upload failed", false, true},
                       Case{"a new file whose upload failed", true, true},
                       Case{"a new file not tried yet", true, false}}) {
    SCOPED_TRACE(c.label);
    // The cases share one service, so each needs a name of its own: old-failed.txt, new-failed.txt
    // and new-quiet.txt. Otherwise remoteContents() could find the file of an earlier case.
    const std::string name = std::string(c.newFile ? "new-" : "old-") + (c.failedFirst ? "failed.txt" : "quiet.txt");
    const auto node = c.newFile ? create(name, nullptr, /*open=*/true) : remoteFile(name, "service!");
    // A service file starts with contents, so it is opened and cut to zero first. In all three
    // cases the closed version is then exactly the eight A's.
    if (!c.newFile) {
      open(node);
      writeBack->truncate(node, 0);
    }
    write(node, "AAAAAAAA");
    close(node);
    if (c.failedFirst) {
      // A new file goes up through "upload" and an existing one through "replaceContents", so the
      // failure must be set on the matching call. It is used up by one attempt, which leaves the
      // resumed one free to succeed.
      remote->failNext(c.newFile ? "upload" : "replaceContents", 1);
      advance(WriteBack::kQuietPeriod);
      ASSERT_EQ(recordOf(node)->state.kind(), State::Kind::failed);
    }
    open(node);
    // Two bytes at offset 0 over AAAAAAAA give XYAAAAAA. The six old bytes show that the staged
    // version was kept, and the XY that the later write is in it too.
    write(node, "XY", 0);  // and killed with the handle open
    restart();
    EXPECT_EQ(remoteContents(name), "XYAAAAAA");
    EXPECT_TRUE(uploadsFolder().empty());
  }
}

TEST_F(WriteBackCrashTest, ACrashDuringTheUploadIsResumedExactlyOnce) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  write(node, "payload");
  close(node);
  // These promises hold the attempt in the middle of its call: reached tells the test that the
  // worker is inside the hook, released lets it go on to fail.
  std::promise<void> reached, released;
  remote->setHook("upload", [&] {
    reached.set_value();
    released.get_future().wait();
    throw CloudError::http(500, "the connection died with the process");
  });
  // The scheduler is moved directly because the fixture's advance() also waits for idle, which
  // would never come while the hook blocks the attempt.
  scheduler->advance(WriteBack::kQuietPeriod);
  reached.get_future().wait();
  // Shut down while the attempt is still blocked, so its failure arrives at a volume that starts
  // no further attempt.
  writeBack->shutdown();
  // Cleared before the restart, or the resumed upload would run the hook again and set a promise
  // that is already set. The release must also come first, because restart() waits for the old
  // attempt to end.
  remote->setHook("upload", {});
  released.set_value();
  restart();
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(remoteContents("a.txt"), "payload");
  EXPECT_EQ(remote->count("upload"), 2);  // the one that died and the resumed one
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(WriteBackCrashTest, ACrashAfterTheServiceCreatedTheFileMakesNoSecondFile) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  write(node, "v1");
  close(node);
  // Renamed during the upload, so reconciliation has a call to make after the service's success.
  remote->setHook("upload", [&] { tree->move(node, accountFolder(), accountFolder(), "b.txt", std::nullopt); });
  // Here the service has created a.txt and answered, and the volume stops in the follow-up rename
  // to b.txt.
  remote->setHook("rename", [&] {
    writeBack->shutdown();
    throw CloudError::http(500, "the process died");
  });
  advance(WriteBack::kQuietPeriod);
  remote->setHook("upload", {});
  // Both hooks go before the restart: they use the fixture's tree and writeBack members, so they
  // would act on the new volume and shut it down as well.
  remote->setHook("rename", {});
  restart();
  EXPECT_EQ(remote->files().size(), 1u);
  EXPECT_EQ(remote->count("upload"), 1);
  // The resume writes to the file that already exists instead of creating one, hence one upload
  // and one replaceContents. The file is looked up as a.txt because the rename never took effect
  // on the service.
  EXPECT_EQ(remote->count("replaceContents"), 1);
  EXPECT_EQ(remoteContents("a.txt"), "v1");
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(WriteBackCrashTest, ACrashBetweenTheServicesSuccessAndItsReplyMakesNoSecondFile) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  write(node, "v1");
  close(node);
  // Unlike "upload", this hook runs once the file exists on the service. The volume never receives
  // the reply, so the resume has to recognise its own file there.
  remote->setHook("upload:done", [&] {
    writeBack->shutdown();
    throw CloudError::http(500, "the process died before the reply");
  });
  advance(WriteBack::kQuietPeriod);
  remote->setHook("upload:done", {});
  restart();
  EXPECT_EQ(remote->files().size(), 1u);
  EXPECT_EQ(remoteContents("a.txt"), "v1");
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(WriteBackCrashTest, AResumedNewFileIsUploadedWhenOnlyADifferentFileHasItsName) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  write(node, "mine");
  close(node);
  remote->setHook("upload", [&] {
    writeBack->shutdown();
    throw CloudError::http(500, "the process died");
  });
  advance(WriteBack::kQuietPeriod);
  remote->setHook("upload", {});
  // The counterpart of the lost reply: a match on name and size alone would take this file for the
  // volume's own and lose "mine", or overwrite "ours". Both must remain.
  remote->addFile("a.txt", remote->rootFolder(), "ours");  // same name and size, other bytes
  restart();
  ASSERT_EQ(remote->files().size(), 2u);
  std::vector<std::string> contents;
  for (const auto& file : remote->files()) contents.push_back(remote->contents(file));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"mine", "ours"}));
}

TEST_F(WriteBackCrashTest, ASecondVolumeInTheProcessNeitherDeletesLiveDataNorUploadsTwice) {
  // Left by an earlier process and being resumed by the first volume (stuck in its attempt).
  PendingUpload left;
  left.id = Uuid::random();
  left.accountID = account.id;
  left.name = "left.txt";
  left.state = State::waiting();
  left.updatedAt = Date(1);
  ASSERT_TRUE(UploadQueue::save(left));
  writeFileAtomically(UploadQueue::dataURL(left.id), "left");
  std::promise<void> reached, released;
  remote->setHook("upload", [&] {
    reached.set_value();
    released.get_future().wait();
  });
  // The fixture starts its first volume without resuming, so the record and data file written
  // above are picked up only by this call.
  writeBack->resumeUploads();
  reached.get_future().wait();
  // The first volume's attempt is already inside the hook. With it cleared, a wrong second upload
  // would run through and show in the count below.
  remote->setHook("upload", {});
  // And a live staging of the first volume, still open.
  const auto live = create("live.txt", nullptr, /*open=*/true);
  write(live, "live data");
  const auto liveID = recordOf(live)->id;

  WriteBack::Options options;
  options.scheduler = scheduler;
  options.copyRange = [this](CloudProvider&, const CloudItem& item, std::int64_t offset, std::int64_t length,
                             int fd) { return remote->copyRange(item, offset, length, fd); };
  options.observeRetryNotification = false;
  // The second write-back shares the tree, scheduler, service and uploads folder with the first,
  // whose claims on its files it has to respect.
  auto second = WriteBack::create(tree, options);
  // Waits for the second write-back only, as the first is still blocked. The drain then puts
  // queued record changes on disk, so a wrongly deleted file would be missing in the checks that
  // follow.
  second->waitIdle();
  UploadRecordWriter::shared().drain();
  EXPECT_TRUE(pathExists(UploadQueue::recordURL(liveID)));
  EXPECT_TRUE(pathExists(UploadQueue::dataURL(liveID)));
  EXPECT_EQ(remote->count("upload"), 1);

  released.set_value();
  writeBack->waitIdle();
  second->shutdown();
  second.reset();
  UploadRecordWriter::shared().drain();
  // live.txt is still open and so must not be there yet. It goes up after its close, through the
  // first volume, which shows that its staging came through unharmed.
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"left.txt"});
  close(live);
  advance(WriteBack::kQuietPeriod);
  EXPECT_EQ(remoteContents("live.txt"), "live data");
  EXPECT_TRUE(uploadsFolder().empty());
}

TEST_F(WriteBackCrashTest, AFileWrittenAfterItsUnlinkIsNotUploadedAfterACrash) {
  const auto node = create("tmp.txt", nullptr, /*open=*/true);
  unlink(node);
  // The unlink has already discarded the staging, so this write and the close after it must not
  // leave a new one that a restart would pick up.
  write(node, "scratch");
  close(node);
  restart();
  EXPECT_TRUE(remoteNames().empty());
  EXPECT_TRUE(uploadsFolder().empty());
}

// --- A real kill.

constexpr const char* kChildEnv = "QM_WRITEBACK_KILL_CHILD";

// The bytes depend on the file number alone, so the parent can rebuild what the child wrote
// without being told. The first draw sets the size, 1000 to 60999 bytes, and the later ones fill
// it; file 3 uses the seed 3 * 7919 + 1 = 23758.
std::string contentFor(int file) {
  std::mt19937 random(static_cast<unsigned>(file) * 7919u + 1);
  std::string bytes(1000 + (random() % 60000), '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string nameFor(int file) { return "file-" + std::to_string(file) + ".bin"; }

// The child's account, fixed so parent and child agree.
CloudAccount killAccount() {
  return CloudAccount{.id = *Uuid::parse("0F0F0F0F-0000-4000-8000-000000000001"),
                      .provider = ProviderKind::googleDrive, .providerUserID = "k", .email = "k@example.com",
                      .displayName = "K", .addedAt = Date(1)};
}

// A volume whose lasting state lies under one root folder, the service's files included, so the
// parent can open what the child left. The clock is declared before the scheduler because members
// are initialised in that order and the scheduler takes the clock. It has no shutdown of its own:
// the parent ends it by hand.
struct KillVolume {
  std::shared_ptr<DiskRemote> remote;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>(clock);
  std::shared_ptr<VolumeTree> tree;
  std::shared_ptr<WriteBack> writeBack;

  KillVolume(const std::filesystem::path& root, bool resume) {
    const auto account = killAccount();
    remote = std::make_shared<DiskRemote>(account, root / "remote");
    std::ofstream(root / "accounts.json") << "accounts\n";
    VolumeTree::Options options;
    options.clock = clock;
    options.accountsFile = root / "accounts.json";
    options.loadAccounts = [account] { return std::vector<CloudAccount>{account}; };
    options.loadTokens = [](const Uuid&) -> std::optional<OAuthTokens> { return OAuthTokens{.accessToken = "t"}; };
    options.makeProvider = [r = remote](const CloudAccount&, std::shared_ptr<TokenManager>) -> std::shared_ptr<CloudProvider> {
      return r;
    };
    tree = VolumeTree::create(std::move(options));
    WriteBack::Options wb;
    wb.scheduler = scheduler;
    wb.copyRange = [r = remote](CloudProvider&, const CloudItem& item, std::int64_t offset, std::int64_t length,
                                int fd) { return r->copyRange(item, offset, length, fd); };
    wb.observeRetryNotification = false;
    wb.resumeAtStart = resume;
    writeBack = WriteBack::create(tree, wb);
  }
  NodePtr accountFolder() {
    tree->children(tree->root());
    TreeLock::Guard guard(tree->lock());
    return tree->accountNode(killAccount().id, guard);
  }
};

// The child: writes files one after the other while a clock thread moves time on quickly, so
// uploads run alongside; notes each file in a journal once it is closed. Runs until killed.
TEST(WriteBackKillChild, Run) {
  const char* root = std::getenv(kChildEnv);
  // Without this skip an ordinary run of the test binary would enter the endless loop below.
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of WriteBackKillTest";
  PlatformDirs::setRootForTesting(root);
  BundleInfo::setMain(Json::object());
  KillVolume volume(root, /*resume=*/false);
  const auto folder = volume.accountFolder();
  const int journal = ::open((std::filesystem::path(root) / "journal").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Each step adds 0.25 s after a sleep of about 2 ms, so manual time runs up to 125 times as fast
  // as real time. The thread is never joined, as only the kill ends it.
  std::thread ticker([&] {
    while (true) {
      volume.scheduler->advance(0.25);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int file = 0;; ++file) {
    NodePtr node;
    {
      // Added and marked open under one lock, so no other thread can find the new node in the tree
      // while it still counts as closed.
      TreeLock::Guard guard(volume.tree->lock());
      node = volume.tree->addNewFile(nameFor(file), killAccount().id, folder, guard);
      volume.writeBack->markOpen(node, guard);
    }
    volume.writeBack->ensureStaging(node, true);
    const std::string bytes = contentFor(file);
    // substr() shortens the last piece: 5000 bytes go out as 4096 and 904.
    for (std::size_t offset = 0; offset < bytes.size(); offset += 4096) {
      const auto piece = std::string_view(bytes).substr(offset, 4096);
      volume.writeBack->write(piece, node, static_cast<std::int64_t>(offset));
    }
    volume.writeBack->setOpen(node, false);
    const std::string line = nameFor(file) + "\n";
    // Written after the close, so a name in the journal stands for a closed file; the other order
    // could list a file that the kill rightly discards. One plain write() hands the line to the
    // kernel, where it outlives the process, while a stream's buffer would be lost.
    if (::write(journal, line.data(), line.size()) < 0) std::abort();
  }
}

TEST(WriteBackKillTest, EveryClosedFileReachesTheServiceOnceAfterAKill) {
  // The fixed seed repeats the same delays in each run, though how far the child has come by then
  // still varies.
  std::mt19937 random(20261216);
  int filesChecked = 0;
  for (int trial = 0; trial < 20; ++trial) {
    qm::testing::TempDir dir;
    const pid_t child = ::fork();
    // Must stop the test here: with a pid of -1, the kill() below would signal every process it is
    // permitted to.
    ASSERT_GE(child, 0);
    // The forked copy at once becomes a fresh run of this same binary, limited to the child test.
    // If that fails it exits with 127, which the WIFSIGNALED check reports.
    if (child == 0) {
      ::setenv(kChildEnv, dir.path().c_str(), 1);
      ::execl("/proc/self/exe", "wbkill", "--gtest_filter=WriteBackKillChild.Run", nullptr);
      ::_exit(127);
    }
    // Killed at a random moment once the child is under way (its first file closed).
    const auto journalPath = dir.path() / "journal";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < giveUp) {
      std::error_code ec;
      // For a missing file file_size() returns the largest value and sets ec, so the size test
      // alone would pass before the journal exists.
      if (std::filesystem::file_size(journalPath, ec) > 0 && !ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

    // Restart on what the kill left.
    PlatformDirs::setRootForTesting(dir.path());
    BundleInfo::setMain(Json::object());
    {
      KillVolume volume(dir.path(), /*resume=*/true);
      volume.writeBack->waitIdle();
      UploadRecordWriter::shared().drain();
      std::map<std::string, int> copies;
      for (const auto& file : volume.remote->files()) {
        ++copies[file.name];
        // "file-" is five characters and stoi() stops at the dot, so file-12.bin gives 12. Files
        // closed but killed before their journal line are checked here as well.
        const int number = std::stoi(file.name.substr(5));
        EXPECT_EQ(volume.remote->contents(file), contentFor(number)) << file.name << " in trial " << trial;
      }
      std::ifstream journal(dir.path() / "journal");
      for (std::string name; std::getline(journal, name);) {
        // Looking up a missing name adds it with a count of 0, so a lost file fails here and again
        // in the exactly-one check below.
        EXPECT_GE(copies[name], 1) << name << " in trial " << trial;
        ++filesChecked;
      }
      for (const auto& [name, count] : copies) {
        EXPECT_EQ(count, 1) << name << " in trial " << trial;
      }
      std::vector<std::string> left;
      for (const auto& entry : std::filesystem::directory_iterator(UploadQueue::directory())) {
        const auto extension = entry.path().extension();
        // Only records and data files count as left over; the folder may also hold others, such as
        // its lock.
        if (extension == ".json" || extension == ".data") left.push_back(entry.path().filename().string());
      }
      EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left) << " left in trial " << trial;
      // The same order as stopWriteBack(): no new attempts, then no timers, then the write-back
      // goes before the executors of its tree stop. The scope ends before the root folder is
      // reset.
      volume.writeBack->shutdown();
      volume.scheduler->shutdown();
      volume.writeBack.reset();
      volume.tree->executors().shutdown();
    }
    PlatformDirs::setRootForTesting({});
    BundleInfo::reset();
  }
  // Each trial that gets under way adds at least one name, so 20 trials give 20; more than that
  // needs a child that went on past its first file.
  EXPECT_GT(filesChecked, 20);
  std::cout << filesChecked << " closed files checked\n";
}

}  // namespace
}  // namespace qm::fs::wbtest

namespace qm::fs::wbtest {
namespace {

TEST_F(WriteBackCrashTest, AFileUnlinkedWhileStillOpenLeavesNothingThatResumes) {
  const auto fresh = create("tmp.txt", nullptr, /*open=*/true);
  write(fresh, "scratch");
  const auto edited = remoteFile("kept.txt", "remote");
  open(edited);
  // As long as "remote", so only a comparison of the bytes shows whether the edit reached the
  // service.
  write(edited, "LOCAL!");
  unlink(fresh);
  unlink(edited);
  // Killed with both handles still open.
  restart();
  // Ten minutes of manual time, so that an upload put off to a later timer would show as well, not
  // just one made at the start.
  advance(600);
  // The fixture's unlink() drops the node and its staging, and kept.txt is expected to stay on the
  // service with its old contents.
  EXPECT_EQ(remoteNames(), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(remoteContents("kept.txt"), "remote");
  EXPECT_EQ(remote->count("upload") + remote->count("replaceContents"), 0);
  EXPECT_TRUE(uploadsFolder().empty());
}

}  // namespace
}  // namespace qm::fs::wbtest
