/*
 * Checks the on-disk upload queue: where its folder lies, what a record file looks like, which
 * files are listed, and when a change is announced. A ScopedEnvironment gives each test its own
 * root, and the static UploadQueue calls work below it. Tests that care about announcements create
 * a ChangeCounter before the first save and call settle() after each step. Each settle() also
 * resets the count, so its result covers just the steps since the previous one.
 */
#include "QuillmereKit/State/UploadQueue.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "Platform/FileIO.h"
#include "QuillmereKit/State/SharedEnvironment.h"
#include "tests/support/LogLines.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

// Counts the "uploads changed" notifications that arrive before a sentinel posted afterwards:
// deliveries come in posting order, so the count is exact once the sentinel is in.
class ChangeCounter {
 public:
  ChangeCounter() {
    SharedEnvironment::observe(std::string(UploadQueue::changedNotification), [this] { bump("changed"); });
    SharedEnvironment::observe(sentinel_, [this] { bump("sentinel"); });
  }
  // Returns the changes counted since the last call. The target is one more than the sentinels
  // seen so far: after one earlier settle() the count is 1, so this call waits for 2 and cannot be
  // satisfied by the old sentinel.
  int settle() {
    std::unique_lock lock(mutex_);
    const int target = counts_["sentinel"] + 1;
    // Released before posting because bump() needs the same mutex to count the delivery.
    lock.unlock();
    SharedEnvironment::post(sentinel_);
    lock.lock();
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return counts_["sentinel"] >= target; }));
    return std::exchange(counts_["changed"], 0);
  }

 private:
  void bump(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++counts_[key];
    changed_.notify_all();
  }
  const std::string sentinel_ = "org.quillmere.test-sentinel";
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
};

// Only the id and the time vary between records, so tests can tell them apart by identity and by
// order. The time is in seconds since the reference date.
PendingUpload record(const Uuid& id, double updatedAt) {
  return {id, *Uuid::parse("5B1C6A2E-0F5D-4C63-9A2B-6E0D1A1F2B3C"), "file.txt", PendingUpload::Target::newFile(),
          3, PendingUpload::State::waiting(), Date(updatedAt)};
}

// The mask drops the file type bits: a regular file with mode 0100600 gives 0600.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(UploadQueueTest, TheFolderFollowsTheSharedDataFolder) {
  {
    testing::ScopedEnvironment env;
    EXPECT_EQ(UploadQueue::directory(), env.root() / "data" / "Quillmere" / "Uploads");
    // The id is parsed with a lower-case "a" but the file names carry "A". Names are built from
    // the upper-case form, and the listing test below relies on that when it plants a lower-case
    // name.
    const Uuid id = *Uuid::parse("00000000-0000-4000-8000-00000000000a");
    EXPECT_EQ(UploadQueue::recordURL(id).filename(), "00000000-0000-4000-8000-00000000000A.json");
    EXPECT_EQ(UploadQueue::dataURL(id).filename(), "00000000-0000-4000-8000-00000000000A.data");
    EXPECT_TRUE(UploadQueue::all().empty());  // the folder does not exist yet
  }
  testing::ScopedEnvironment env(Json{{"QMAppGroupID", "TEAM123.org.quillmere.shared"}});
  EXPECT_EQ(UploadQueue::directory(), *SharedEnvironment::groupContainer() / "Library" / "Application Support" /
                                          "Quillmere" / "Uploads");
}

TEST(UploadQueueTest, SaveWritesACompactRecordAndAnnouncesItOnce) {
  testing::ScopedEnvironment env;
  ChangeCounter changes;
  // The fraction shows that the time is stored at full double precision; a record rounded to
  // seconds or milliseconds would fail the exact comparison below.
  const auto saved = record(Uuid::random(), 735000000.123456789);
  ASSERT_TRUE(UploadQueue::save(saved));
  EXPECT_EQ(changes.settle(), 1);
  EXPECT_EQ(modeOf(UploadQueue::directory()), 0700u);
  EXPECT_EQ(modeOf(UploadQueue::recordURL(saved.id)), 0600u);
  const auto text = *readFileIfExists(UploadQueue::recordURL(saved.id));
  // Searching the whole text works because none of the record's own values contains a space or a
  // line break.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  EXPECT_EQ(parseJson(text).at("updatedAt"), 735000000.123456789);
  const auto listed = UploadQueue::all();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], saved);
}

TEST(UploadQueueTest, AFailedSaveIsReportedAsAnErrorAndNotAnnounced) {
  testing::ScopedEnvironment env;
  ChangeCounter changes;
  testing::LogLines log;
  const auto blocked = record(Uuid::random(), 1);
  std::filesystem::create_directories(UploadQueue::recordURL(blocked.id));  // a folder where the record goes
  EXPECT_FALSE(UploadQueue::save(blocked));
  // Read before settle(), so that only lines logged up to the end of the failed save are counted.
  const auto lines = log.messages({.level = LogLevel::error, .category = "uploads"});
  EXPECT_EQ(changes.settle(), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Quillmere: failed to save " + blocked.id.uuidString() + ".json: ")) << lines[0];
}

TEST(UploadQueueTest, AllListsNewestFirstAndSkipsWhatItCannotUse) {
  testing::ScopedEnvironment env;
  // The times are 10, 11 and 12 hours in seconds. They are saved as ten, twelve, eleven, so
  // neither the saving order nor its reverse gives the expected newest-first list.
  const auto ten = record(Uuid::random(), 36000);
  const auto twelve = record(Uuid::random(), 43200);
  const auto eleven = record(Uuid::random(), 39600);
  for (const auto& r : {ten, twelve, eleven}) ASSERT_TRUE(UploadQueue::save(r));

  const auto folder = UploadQueue::directory();
  const Uuid lone = Uuid::random();
  // Data without a record: it must not appear in the list, and must not be deleted either. The
  // temporary stream closes at the end of the statement, so the bytes are on disk before all()
  // runs.
  std::ofstream(UploadQueue::dataURL(lone)) << "bytes";
  std::ofstream(UploadQueue::recordURL(Uuid::random())) << "{not json";
  // Records that remove() could never reach: a name that is not an id, a lower-case id, another id.
  const auto misnamed = record(Uuid::random(), 50000);
  const std::string body = dumpJson(encodeJson(misnamed, DateCoding::secondsSinceReferenceDate));
  std::string lower = misnamed.id.uuidString();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& name : {std::string("not-an-id.json"), lower + ".json", Uuid::random().uuidString() + ".json"}) {
    std::ofstream(folder / name) << body;
  }

  const auto listed = UploadQueue::all();
  EXPECT_EQ(listed, (std::vector<PendingUpload>{twelve, eleven, ten}));
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++files;
  // Three saved records, one lone data file, one broken record and three misnamed copies make 8.
  EXPECT_EQ(files, 8);  // nothing was deleted
}

TEST(UploadQueueTest, RemoveDeletesBothFilesAndAlwaysAnnounces) {
  testing::ScopedEnvironment env;
  ChangeCounter changes;
  const auto saved = record(Uuid::random(), 1);
  ASSERT_TRUE(UploadQueue::save(saved));
  std::ofstream(UploadQueue::dataURL(saved.id)) << "bytes";
  // Takes the save's announcement out of the count, so the next settle() sees only what remove()
  // posted.
  EXPECT_EQ(changes.settle(), 1);

  UploadQueue::remove(saved.id);
  EXPECT_FALSE(pathExists(UploadQueue::recordURL(saved.id)));
  EXPECT_FALSE(pathExists(UploadQueue::dataURL(saved.id)));
  EXPECT_EQ(changes.settle(), 1);
  // No files exist for this id, yet the removal is still announced.
  UploadQueue::remove(Uuid::random());
  EXPECT_EQ(changes.settle(), 1);
}

}  // namespace
}  // namespace qm
