#include "Platform/Notifications/DirectoryNotifier.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

extern char** environ;

namespace qm {
namespace {

constexpr const char* kPostFolder = "QM_TEST_NOTIFY_POST_FOLDER";
constexpr const char* kPostName = "QM_TEST_NOTIFY_POST_NAME";

// A copy of this program started with these variables posts one notification and exits before any
// test runs: the other process of the cross-process test.
const bool kIsPoster = [] {
  const char* folder = std::getenv(kPostFolder);
  const char* name = std::getenv(kPostName);
  if (folder == nullptr || name == nullptr) return false;
  const bool posted = DirectoryNotifier::open(folder)->post(name);
  std::_Exit(posted ? 0 : 1);
}();

// Counts deliveries per name and lets a test wait for them, for a bounded time.
class Deliveries {
 public:
  std::function<void()> handler(const std::string& key) {
    return [this, key] {
      std::lock_guard lock(mutex_);
      ++counts_[key];
      changed_.notify_all();
    };
  }
  bool waitFor(const std::string& key, int atLeast = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return counts_[key] >= atLeast; });
  }
  int count(const std::string& key) {
    std::lock_guard lock(mutex_);
    return counts_[key];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
};

TEST(DirectoryNotifierTest, EveryObserverOfANameIsCalledIncludingThePostersOwn) {
  testing::TempDir dir;
  const auto notifier = DirectoryNotifier::open(dir / "notify");
  Deliveries deliveries;
  const auto first = notifier->observe("org.quillmere.uploads-retry", deliveries.handler("first"));
  const auto second = notifier->observe("org.quillmere.uploads-retry", deliveries.handler("second"));
  notifier->observe("org.quillmere.other", deliveries.handler("other"));
  EXPECT_GT(first, 0);
  EXPECT_NE(first, second);

  EXPECT_TRUE(notifier->post("org.quillmere.uploads-retry"));
  // Deliveries come in posting order, so once the later sentinel arrives the earlier post has too.
  notifier->observe("sentinel", deliveries.handler("sentinel"));
  notifier->post("sentinel");
  ASSERT_TRUE(deliveries.waitFor("sentinel"));
  EXPECT_EQ(deliveries.count("first"), 1);
  EXPECT_EQ(deliveries.count("second"), 1);
  EXPECT_EQ(deliveries.count("other"), 0);
}

TEST(DirectoryNotifierTest, APostFromAnotherProcessArrives) {
  testing::TempDir dir;
  const auto folder = dir / "notify";
  const auto notifier = DirectoryNotifier::open(folder);
  Deliveries deliveries;
  notifier->observe("org.quillmere.uploads-changed", deliveries.handler("changed"));

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kPostFolder) + "=" + folder.string());
  env.push_back(std::string(kPostName) + "=org.quillmere.uploads-changed");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(deliveries.waitFor("changed"));
}

TEST(DirectoryNotifierTest, HandlersRunOneAtATimeWithoutTheLock) {
  testing::TempDir dir;
  const auto notifier = DirectoryNotifier::open(dir / "notify");
  Deliveries deliveries;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 3; ++i) {
    notifier->observe("busy", [&] {
      if (++running > 1) overlapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --running;
    });
  }
  // A handler may register and post from inside a delivery.
  notifier->observe("chain", [&, raw = notifier.get()] {
    raw->observe("late", deliveries.handler("late"));
    raw->post("late");
  });
  notifier->post("busy");
  notifier->post("chain");
  EXPECT_TRUE(deliveries.waitFor("late"));
  EXPECT_FALSE(overlapped.load());
}

TEST(DirectoryNotifierTest, NoHandlerRunsOnceTheNotifierIsGoneEvenWhenAHandlerDestroysIt) {
  testing::TempDir dir;
  auto notifier = DirectoryNotifier::open(dir / "notify");
  std::atomic<int> lateCalls{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool threadEnded = false;
  // Destroyed with the second handler, which the watcher thread keeps until it ends.
  std::shared_ptr<void> endSignal(nullptr, [&](void*) {
    std::lock_guard lock(mutex);
    threadEnded = true;
    cv.notify_all();
  });
  // The first handler drops the last reference, as an owner released from inside a delivery would.
  notifier->observe("gone", [&notifier] { notifier.reset(); });
  notifier->observe("gone", [&lateCalls, endSignal = std::move(endSignal)] { ++lateCalls; });
  // Posted through a notifier of its own: this thread must not read `notifier` once the handler may
  // reset it, and nothing but the kernel orders the handler after the post.
  ASSERT_TRUE(DirectoryNotifier::open(dir / "notify")->post("gone"));

  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return threadEnded; }));
  EXPECT_EQ(lateCalls.load(), 0);
}

// The end of a program: the watcher thread is gone once stop() returns, no handler runs after it and
// no registration starts another, while posting goes on.
TEST(DirectoryNotifierTest, AStoppedNotifierCallsNoHandlerAndRefusesRegistrationsButStillPosts) {
  testing::TempDir dir;
  const auto notifier = DirectoryNotifier::open(dir / "notify");
  const auto other = DirectoryNotifier::open(dir / "notify");
  Deliveries deliveries;
  notifier->observe("ping", deliveries.handler("stopped"));
  other->observe("ping", deliveries.handler("other"));
  ASSERT_TRUE(notifier->post("ping"));
  ASSERT_TRUE(deliveries.waitFor("stopped"));
  ASSERT_TRUE(deliveries.waitFor("other"));

  notifier->stop();
  notifier->stop();
  EXPECT_EQ(notifier->observe("ping", deliveries.handler("late")), 0);
  EXPECT_TRUE(notifier->post("ping"));
  EXPECT_TRUE(deliveries.waitFor("other", 2));
  EXPECT_EQ(deliveries.count("stopped"), 1);
  EXPECT_EQ(deliveries.count("late"), 0);
}

TEST(DirectoryNotifierTest, RefusesFoldersAndNamesThatAreNotItsOwn) {
  testing::TempDir dir;
  // A folder that is too open is closed to others; a file or a symlink in its place is refused.
  std::filesystem::create_directory(dir / "open");
  std::filesystem::permissions(dir / "open", std::filesystem::perms::all);
  DirectoryNotifier::open(dir / "open");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::create_directory_symlink(dir / "open", dir / "link");
  EXPECT_THROW(DirectoryNotifier::open(dir / "link"), std::system_error);
  { std::ofstream(dir / "file") << "x"; }
  EXPECT_THROW(DirectoryNotifier::open(dir / "file"), std::system_error);
  if (::geteuid() == 0) {
    std::filesystem::create_directory(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 4242, 4242), 0);
    EXPECT_THROW(DirectoryNotifier::open(dir / "theirs"), std::system_error);
  }

  const auto notifier = DirectoryNotifier::open(dir / "open");
  for (const char* bad : {"", ".", "..", "a/b", "../escape"}) {
    EXPECT_FALSE(notifier->post(bad)) << bad;
    EXPECT_EQ(notifier->observe(bad, [] {}), 0) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
}

}  // namespace
}  // namespace qm
