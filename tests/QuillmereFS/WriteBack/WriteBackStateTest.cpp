// The state machine of one staged file, row by row. WriteBackStateTest goes through the write-back's
// operations: from a state, one event, the state reached and what else must have happened, read twice:
// from the record on disk, and from the file's FileUpload, which must agree. FileUploadTableTest
// drives FileUpload::apply itself, one row of its table each, including events that no row takes.

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "QuillmereFS/WriteBack/WriteBack.h"
#include "tests/QuillmereFS/WriteBack/WriteBackFixture.h"

namespace qm::fs::wbtest {
namespace {

using Kind = PendingUpload::State::Kind;

// The states a row can expect, coarse enough that the record on disk and the phase in memory both
// map onto them. `clean` stands for no staging, for a staging without a record and for a discarded
// one.
enum class Staged { clean, writing, waiting, uploading, failed };

// The enumerator's value is the index into `names`, so the two lists must keep the same order and
// length; an enumerator without a name here would read past the array. GoogleTest prints a failed
// comparison with this operator.
std::ostream& operator<<(std::ostream& out, Staged s) {
  static const char* names[] = {"clean", "writing", "waiting", "uploading", "failed"};
  return out << names[static_cast<int>(s)];
}

// Named ahead because the functions in Row take the fixture, while the fixture takes Row as its
// parameter type.
class WriteBackStateTest;

// A row holds functions rather than nodes because the table is built before any fixture exists.
// The running test passes itself in, so the nodes belong to its own tree and service. `alsoCheck`
// may act on the node further, since the state the row expects has been compared by then.
struct Row {
  std::string name;
  std::function<NodePtr(WriteBackStateTest&)> from;
  std::function<void(WriteBackStateTest&, const NodePtr&)> event;
  Staged to;
  std::function<void(WriteBackStateTest&, const NodePtr&)> alsoCheck = {};
};

// Without this operator GoogleTest would print the parameter of a failing row as raw bytes.
std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

class WriteBackStateTest : public WriteBackFixture, public ::testing::WithParamInterface<Row> {
 public:
  // Memory is asked first: a node without a staging is `clean`, and its record is not looked for.
  // Rows that must show that nothing stays on disk therefore check `uploadsFolder()` as well.
  Staged state(const NodePtr& node) {
    if (!locked([&] { return FileUpload::of(*node).staging() != nullptr; })) return Staged::clean;
    // What the disk holds once the saves and removals already decided have landed.
    UploadRecordWriter::shared().drain();
    // A staging can exist without a record, as after the unlink of an open file: its handles still
    // use the bytes, but nothing on disk would upload them later. That counts as `clean`, just as
    // `phase` maps a discarded staging.
    const auto record = recordOf(node);
    if (!record) return Staged::clean;
    switch (record->state.kind()) {
      case Kind::writing:
        return Staged::writing;
      case Kind::waiting:
        return Staged::waiting;
      case Kind::uploading:
        return Staged::uploading;
      case Kind::failed:
        return Staged::failed;
    }
    return Staged::clean;
  }
  // The in-memory state, as the disk shows it: a discarded staging has no record left.
  Staged phase(const NodePtr& node) {
    // The phase is copied out under the lock, since an attempt on another thread may be changing
    // it.
    switch (locked([&] { return FileUpload::of(*node).phase(); })) {
      case FileUpload::Phase::clean:
      case FileUpload::Phase::discarded:
        return Staged::clean;
      case FileUpload::Phase::writing:
        return Staged::writing;
      case FileUpload::Phase::waiting:
        return Staged::waiting;
      case FileUpload::Phase::uploading:
        return Staged::uploading;
      case FileUpload::Phase::failed:
        return Staged::failed;
    }
    return Staged::clean;
  }

  // --- States to start from.
  NodePtr clean() { return remoteFile("f.txt", "0123456789"); }
  // Neither flushed nor closed after its three bytes, so the record stays at `writing` and no
  // upload can start however far the clock moves.
  NodePtr writing() {
    const auto node = create("n.txt", nullptr, /*open=*/true);
    write(node, "abc");
    return node;
  }
  // The close is what turns the record from `writing` to `waiting`; opening the file again does
  // not turn it back. The content at this point is "abc", three bytes, which is why WaitingWrite
  // appends at offset 3.
  NodePtr waiting() {
    const auto node = writing();
    open(node);
    close(node);
    open(node);  // kept open so no check passes before the event
    return node;
  }
  // The new file is closed and empty, so the first check after the quiet period attempts it and
  // meets the one failure set up here. The next attempt is 30 seconds away by the clock, which
  // leaves the row's event time to come first.
  NodePtr failed() {
    const auto node = create("n.txt");
    remote->failNext("upload", 1);
    advance(WriteBack::kQuietPeriod);
    return node;
  }
  // An attempt held inside the service until `release`.
  NodePtr uploading() {
    const auto node = create("n.txt");
    // The hook runs on the attempt's thread. It reports its arrival, blocks until `finishUpload`,
    // and reads `failService` only after that, so a row decides before the release whether the
    // service refuses.
    remote->setHook("upload", [this] {
      reached.set_value();
      released.get_future().wait();
      if (failService) throw CloudError::http(500, "refused");
    });
    // Only the clock is moved here. Waiting for the attempt to end at this point would hang,
    // because the hook holds it until the row calls `finishUpload`.
    scheduler->advance(WriteBack::kQuietPeriod);
    reached.get_future().wait();
    // A later attempt in the same test must not run the hook again: `reached` is already
    // satisfied, and a second `set_value` would throw. With the hook gone, retries go straight to
    // the fake service.
    remote->setHook("upload", {});
    return node;
  }
  // The order matters: the attempt is released, then waited for, then the record saves and
  // removals it queued are written out. It can be called once per test, because `released` can be
  // satisfied once. Rows that start in `uploading` have to call it, or the attempt stays blocked.
  void finishUpload() {
    released.set_value();
    writeBack->waitIdle();
    UploadRecordWriter::shared().drain();
  }

  // One-shot signals between the test and the attempt's thread. GoogleTest makes a new fixture
  // object for each row, so each row gets unused ones.
  std::promise<void> reached, released;
  bool failService = false;
};

// Disk and memory are compared separately, so a transition that changes the FileUpload but forgets
// to save its record fails the first check and passes the second. `alsoCheck` comes last because
// it may close, upload or advance the clock, which would change the state being compared.
TEST_P(WriteBackStateTest, Transition) {
  const Row& row = GetParam();
  const auto node = row.from(*this);
  row.event(*this, node);
  EXPECT_EQ(state(node), row.to);
  EXPECT_EQ(phase(node), row.to) << "in memory";
  if (row.alsoCheck) row.alsoCheck(*this, node);
}

bool dirty(WriteBackStateTest& t, const NodePtr& n) {
  return t.locked([&] { return FileUpload::of(*n).dirty(); });
}
bool attempting(WriteBackStateTest& t, const NodePtr& n) {
  return t.locked([&] { return FileUpload::of(*n).phase() == FileUpload::Phase::uploading; });
}

// A row's name becomes part of its test's name, so names must be unique and made of characters
// GoogleTest accepts there, which rules out spaces and hyphens. Where the starting state is
// already the one to check, as in CleanCreate and CheckPasses, the event does nothing.
const std::vector<Row> kRows = {
    {"CleanFirstWrite", [](auto& t) { return t.clean(); },
     [](auto& t, const NodePtr& n) {
       t.open(n);
       t.write(n, "x", 0);
     },
     Staged::writing,
     [](auto& t, const NodePtr& n) {
       // The first write into an item copies the remote content before it changes it: "x" at
       // offset 0 of "0123456789" reads back as "x123456789". The copy is not counted as a write,
       // so the count is 1.
       EXPECT_TRUE(dirty(t, n));
       EXPECT_EQ(t.locked([&] { return FileUpload::of(*n).writeCount(); }), 1u);
       EXPECT_EQ(t.writeBack->readStaged(n, 0, 20), "x123456789");
     }},
    {"CleanCreate", [](auto& t) { return t.create("c.txt"); }, [](auto&, const NodePtr&) {}, Staged::writing,
     [](auto& t, const NodePtr& n) {
       // A new file is dirty before anything is written to it, and its record exists with size 0.
       // That is how a file that is created and never written still reaches the service.
       EXPECT_TRUE(dirty(t, n));
       EXPECT_EQ(t.recordOf(n)->size, 0);
     }},
    // Written again through a descriptor still open: the record goes on calling the content complete,
    // so a crash before the next close keeps the version closed before (with what was written since).
    {"WaitingWrite", [](auto& t) { return t.waiting(); }, [](auto& t, const NodePtr& n) { t.write(n, "more", 3); },
     Staged::waiting,
     [](auto& t, const NodePtr& n) {
       // Three bytes from the start plus "more" at offset 3 give 7. The flush then has nothing to
       // turn: FileUpload takes no `flushed` event in `waiting` and would throw, so
       // WriteBack::flush has to get by without applying it.
       EXPECT_EQ(t.locked([&] { return n->stagedSize.value_or(0); }), 7u);
       t.writeBack->flush(n);
       EXPECT_EQ(t.state(n), Staged::waiting);
     }},
    {"FailedWrite", [](auto& t) { return t.failed(); },
     [](auto& t, const NodePtr& n) {
       t.open(n);
       t.write(n, "again");
     },
     Staged::failed,
     [](auto& t, const NodePtr& n) {
       // Neither the write nor the close clears the failure; the record keeps it until an attempt
       // replaces it. The write does bring the next attempt forward, to one quiet period after the
       // close instead of the retry delay.
       t.close(n);
       EXPECT_EQ(t.state(n), Staged::failed) << "until its next attempt";
       t.advance(WriteBack::kQuietPeriod);
       EXPECT_EQ(t.remoteContents("n.txt"), "again");
     }},
    // Every close() of a descriptor flushes, also while other descriptors stay open.
    {"WritingFlush", [](auto& t) { return t.writing(); }, [](auto& t, const NodePtr& n) { t.writeBack->flush(n); },
     Staged::waiting,
     [](auto& t, const NodePtr& n) {
       // A flush makes the content complete on record but does not close the file. The two are
       // kept apart: the record says `waiting`, while `isOpen` holds back every check within the
       // 60 seconds.
       EXPECT_TRUE(t.locked([&] { return FileUpload::of(*n).isOpen(); }));
       t.advance(60);
       EXPECT_TRUE(t.remoteNames().empty());  // still open: no upload yet
     }},
    {"FailedFlush", [](auto& t) { return t.failed(); }, [](auto& t, const NodePtr& n) { t.writeBack->flush(n); },
     Staged::failed},
    {"WritingCloseKeepingNoModes", [](auto& t) { return t.writing(); }, [](auto& t, const NodePtr& n) { t.close(n); },
     Staged::waiting,
     [](auto& t, const NodePtr& n) {
       EXPECT_FALSE(t.locked([&] { return FileUpload::of(*n).isOpen(); }));
       t.advance(WriteBack::kQuietPeriod);
       EXPECT_EQ(t.remoteContents("n.txt"), "abc");
     }},
    {"WritingCloseKeepingModes", [](auto& t) { return t.writing(); },
     [](auto& t, const NodePtr& n) { t.writeBack->setOpen(n, true); }, Staged::writing,
     [](auto& t, const NodePtr&) {
       // `setOpen(n, true)` stands for a close that leaves other descriptors in use. The file
       // still counts as open, so the record stays at `writing` and nothing is sent.
       t.advance(60);
       EXPECT_TRUE(t.remoteNames().empty());
     }},
    {"FailedClose", [](auto& t) { return t.failed(); },
     [](auto& t, const NodePtr& n) {
       // Opened and closed with no write between. The close of a failed file must not turn it into
       // a waiting one, or the stored error text would be lost without a new attempt.
       t.open(n);
       t.close(n);
     },
     Staged::failed},
    {"WritingSynchronise",
     [](auto& t) {
       const auto n = t.clean();
       // No close will follow this truncate, so nothing but `sync` or an attempt would move the
       // record on from `writing`.
       t.writeBack->truncate(n, 4);  // staged while closed
       return n;
     },
     [](auto& t, const NodePtr&) { t.writeBack->sync(); }, Staged::waiting},
    {"CheckPasses", [](auto& t) { return t.uploading(); }, [](auto&, const NodePtr&) {}, Staged::uploading,
     [](auto& t, const NodePtr& n) {
       EXPECT_TRUE(attempting(t, n));
       // The attempt is still held in the hook when the state is compared. It has to be released
       // here, or it would never end.
       t.finishUpload();
     }},
    {"RecordMissing",
     [](auto& t) {
       const auto n = t.create("n.txt");
       // Only the record is removed and the data file stays. The attempt reads the missing record
       // as a cancel, drops the staging and deletes the data file too, so the uploads folder ends
       // up empty.
       std::filesystem::remove(UploadQueue::recordURL(t.recordOf(n)->id));
       return n;
     },
     [](auto& t, const NodePtr&) { t.advance(WriteBack::kQuietPeriod); }, Staged::clean,
     [](auto& t, const NodePtr& n) {
       EXPECT_FALSE(dirty(t, n));
       EXPECT_FALSE(attempting(t, n));
       EXPECT_TRUE(t.uploadsFolder().empty());
     }},
    {"UploadFails",
     [](auto& t) {
       // Set before the attempt starts, so that the thread running the hook is sure to see it.
       t.failService = true;
       return t.uploading();
     },
     [](auto& t, const NodePtr&) { t.finishUpload(); }, Staged::failed,
     [](auto& t, const NodePtr& n) {
       EXPECT_EQ(t.recordOf(n)->state.message(), "refused");
       EXPECT_FALSE(attempting(t, n));
       EXPECT_TRUE(dirty(t, n));
       // The retry comes 30 seconds after the failure and succeeds, because the hook that threw
       // was taken away while the first attempt was held.
       t.advance(30);
       EXPECT_EQ(t.remoteNames(), std::vector<std::string>{"n.txt"});
     }},
    {"UploadSucceedsNodeRemoved", [](auto& t) { return t.uploading(); },
     [](auto& t, const NodePtr& n) {
       // The unlink falls while the request is held, and the fake service then completes it. The
       // write-back has to delete the new remote file again, so neither a file nor a record is
       // left.
       t.unlink(n);
       t.finishUpload();
     },
     Staged::clean,
     [](auto& t, const NodePtr& n) {
       EXPECT_TRUE(t.remoteNames().empty());
       EXPECT_FALSE(attempting(t, n));
       EXPECT_TRUE(t.uploadsFolder().empty());
     }},
    {"UploadSucceedsNotWritten", [](auto& t) { return t.uploading(); },
     [](auto& t, const NodePtr&) { t.finishUpload(); }, Staged::clean,
     [](auto& t, const NodePtr& n) {
       EXPECT_TRUE(t.locked([&] { return n->kind.isItem(); }) && !attempting(t, n));
       EXPECT_TRUE(t.uploadsFolder().empty());
     }},
    {"UploadSucceedsWrittenAndClosedMeanwhile", [](auto& t) { return t.uploading(); },
     [](auto& t, const NodePtr& n) {
       // The attempt carries the old bytes, so its success cannot finish the file: it makes the
       // node an item and leaves the record at `waiting`. The check that follows the close then
       // sends "later" as new content of that item.
       t.open(n);
       t.write(n, "later");
       t.close(n);
       t.finishUpload();
     },
     Staged::waiting,
     [](auto& t, const NodePtr& n) {
       EXPECT_TRUE(t.locked([&] { return n->kind.isItem(); }) && !attempting(t, n));
       t.advance(WriteBack::kQuietPeriod);
       EXPECT_EQ(t.remoteContents("n.txt"), "later");
       EXPECT_TRUE(t.uploadsFolder().empty());
     }},
    {"UploadFailsWrittenMeanwhileStillOpen",
     [](auto& t) {
       t.failService = true;
       return t.uploading();
     },
     [](auto& t, const NodePtr& n) {
       // The failed bytes are out of date by the time the service refuses them, so the file goes
       // back to `waiting` instead of `failed`. It is complete on record although still open,
       // because it was closed before the attempt began.
       t.open(n);
       t.write(n, "later");
       t.finishUpload();
     },
     Staged::waiting,
     [](auto& t, const NodePtr& n) {
       t.close(n);
       EXPECT_EQ(t.state(n), Staged::waiting);
       t.advance(30);
       EXPECT_EQ(t.remoteContents("n.txt"), "later");
     }},
    {"UploadSucceedsWrittenMeanwhileStillOpen", [](auto& t) { return t.uploading(); },
     [](auto& t, const NodePtr& n) {
       t.open(n);
       t.write(n, "later");
       t.finishUpload();
     },
     Staged::waiting},
    {"FailedRetryNotification", [](auto& t) { return t.failed(); },
     [](auto& t, const NodePtr&) {
       // The failed file goes up without the row advancing the clock to the retry that is already
       // due in 30 seconds.
       t.writeBack->retryFailed();
       t.settle();
     },
     Staged::clean, [](auto& t, const NodePtr&) { EXPECT_EQ(t.remoteNames(), std::vector<std::string>{"n.txt"}); }},
    {"StagedRemove", [](auto& t) { return t.waiting(); }, [](auto& t, const NodePtr& n) { t.unlink(n); },
     Staged::clean,
     [](auto& t, const NodePtr& n) {
       // The start keeps the file open, so the unlink discards the staging instead of dropping it.
       // The record and data file leave the disk at once, and the last close must not schedule an
       // upload of what is left.
       EXPECT_FALSE(dirty(t, n));
       UploadRecordWriter::shared().drain();
       EXPECT_TRUE(t.uploadsFolder().empty());
       t.close(n);
       t.advance(60);
       EXPECT_TRUE(t.remoteNames().empty());
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, WriteBackStateTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// --- FileUpload::apply, row by row.

using Phase = FileUpload::Phase;
using Event = FileUpload::Event;
using E = FileUpload::Event::Kind;

// An empty `recordSays` means that the record is not compared, not that there is none. When `to`
// is empty, the event must throw, and the last two fields are not used.
struct TableRow {
  std::string name;
  std::function<void(FileUpload&)> from;   // the events that lead from a new FileUpload to the start
  std::function<void(FileUpload&)> event;  // applies the row's event
  std::optional<Phase> to;                 // nothing: no row takes the event
  std::optional<Kind> recordSays = {};
  std::function<void(FileUpload&)> alsoCheck = {};
};

std::ostream& operator<<(std::ostream& out, const TableRow& row) { return out << row.name; }

class FileUploadTableTest : public WriteBackFixture, public ::testing::WithParamInterface<TableRow> {};

// Each call makes a staging file of its own, so two `staged` events never share one.
std::shared_ptr<StagingFile> newStaging() { return StagingFile::create(PosixIo::real()); }

// --- Where rows start.
void clean(FileUpload&) {}
// Staged while closed, as a truncate by path does it. Rows that depend on an open file start from
// `writingOpen`, which opens first: `synced` is taken from here and refused from there.
void writing(FileUpload& u) { u.apply(Event::staged(newStaging(), /*removed=*/false)); }
void writingOpen(FileUpload& u) {
  u.apply(E::opened);
  writing(u);
}
void waiting(FileUpload& u) {
  writing(u);
  u.apply(E::closed);
}
// The attempt has begun but is not yet recorded, so the phase is `uploading` while the record
// still says `waiting`. `attemptRecorded` is the event that changes the record.
void uploading(FileUpload& u) {
  waiting(u);
  u.apply(E::attemptBegins);
}
// A failure takes two events. `attemptFailed` stores the outcome beneath the running attempt, and
// the phase becomes `failed` only once `attemptEnds` has been applied.
void failed(FileUpload& u) {
  uploading(u);
  u.apply(Event::attemptFailed("refused", /*known=*/true));
  u.apply(E::attemptEnds);
}
void uploadingFromFailed(FileUpload& u) {
  failed(u);
  u.apply(E::attemptBegins);
}
// An attempt of a file staged and still being written (the unmount's).
void uploadingWrittenOpen(FileUpload& u) {
  // The file is open and was never flushed, so its record stays at `writing` throughout the
  // attempt. Rows starting here show that no outcome of an attempt may call half-written content
  // complete or failed.
  writingOpen(u);
  u.apply(E::attemptBegins);
}
// A node that was unlinked before its staging arrived: the staging serves the open handles but
// gets no record and is never uploaded.
void discarded(FileUpload& u) {
  u.apply(E::opened);
  u.apply(Event::staged(newStaging(), /*removed=*/true));
}
// A record of an earlier process, new file with a fixed id, left `uploading`.
const PendingUpload& leftUploading() {
  // One shared constant. Rows that need another state or target copy it before they change it. It
  // names a fixed id but carries no claim, which is what makes `mayBeOnService` true after a
  // resume.
  static const PendingUpload record = [] {
    PendingUpload r;
    r.name = "n.txt";
    r.target = PendingUpload::Target::legacyNewFile(std::nullopt, "id-1");
    r.state = PendingUpload::State::uploading();
    return r;
  }();
  return record;
}
// Leaves a FileUpload without a staging: the content is known from the record alone. The phase is
// `waiting` although the record says `uploading`, since no attempt runs in this process yet.
void resumed(FileUpload& u) { u.apply(Event::resumed(leftUploading())); }
// Where a request went and the digest of what it carried.
std::optional<NewFileClaim> sentTo(const std::string& name, const std::string& digest) {
  return NewFileClaim{name, std::nullopt, {{HashAlgorithm::quickXor, digest}}};
}
// The claim expected after several attempts at one name, with the digests in the order in which
// they were sent.
std::optional<NewFileClaim> claimOf(const std::string& name, const std::vector<std::string>& digests) {
  NewFileClaim claim{name, std::nullopt, {}};
  for (const auto& digest : digests) claim.hashes.push_back({HashAlgorithm::quickXor, digest});
  return claim;
}
void resumedUploading(FileUpload& u) {
  resumed(u);
  u.apply(E::resumedAttemptBegins);
}

void endAttempt(FileUpload& u) { u.apply(E::attemptEnds); }
auto applying(E kind) {
  return [kind](FileUpload& u) { u.apply(kind); };
}
// Ends the running attempt and expects the phase it returns to.
auto endsIn(Phase phase) {
  // While an attempt runs, `phase()` says `uploading` whatever happened beneath it. Where the file
  // really stands shows only after the attempt ends, so rows use this as their further check, next
  // to the record's state.
  return [phase](FileUpload& u) {
    endAttempt(u);
    EXPECT_EQ(u.phase(), phase);
  };
}

TEST_P(FileUploadTableTest, Row) {
  const TableRow& row = GetParam();
  FileUpload upload;
  row.from(upload);
  if (!row.to) {
    // Taken before the event, because a refused event must leave the object as it was: callers can
    // catch the error and carry on with the same FileUpload.
    const Phase phase = upload.phase();
    const auto recordState = upload.recordState();
    const bool staged = upload.isStaged();
    const std::uint64_t writes = upload.writeCount();
    EXPECT_THROW(row.event(upload), std::logic_error);
    EXPECT_EQ(upload.phase(), phase) << "nothing changes";
    EXPECT_EQ(upload.recordState(), recordState);
    EXPECT_EQ(upload.isStaged(), staged);
    EXPECT_EQ(upload.writeCount(), writes);
    return;
  }
  row.event(upload);
  EXPECT_EQ(upload.phase(), *row.to) << FileUpload::name(upload.phase());
  if (row.recordSays) {
    EXPECT_EQ(upload.recordState().kind(), *row.recordSays);
  }
  if (row.alsoCheck) row.alsoCheck(upload);
}

// Two values are read after each event. For example, `closed` during the attempt of a file being
// written leaves the phase at `uploading`, turns the record from `writing` to `waiting`, and makes
// `waiting` the phase in which the attempt ends.
const std::vector<TableRow> kTable = {
    {"OpenedAny", failed, applying(E::opened), Phase::failed, Kind::failed,
     [](FileUpload& u) { EXPECT_TRUE(u.isOpen()); }},
    {"ClosedWriting", writingOpen, applying(E::closed), Phase::waiting, Kind::waiting,
     [](FileUpload& u) { EXPECT_FALSE(u.isOpen()); }},
    {"ClosedFailed", failed, applying(E::closed), Phase::failed, Kind::failed},
    {"ClosedWritingBeneathAnAttempt", uploadingWrittenOpen, applying(E::closed), Phase::uploading, Kind::waiting,
     endsIn(Phase::waiting)},
    {"StagedClean", clean, writing, Phase::writing, Kind::writing,
     [](FileUpload& u) {
       // `staged` installs the file and nothing more. Being dirty comes from `markedDirty` or
       // `changed`, so a staging that was installed but never changed has nothing to upload.
       EXPECT_TRUE(u.isStaged());
       EXPECT_FALSE(u.dirty()) << "marked by the change that follows";
     }},
    {"StagedRemoved", clean, [](FileUpload& u) { u.apply(Event::staged(newStaging(), true)); }, Phase::discarded,
     std::nullopt, [](FileUpload& u) { EXPECT_TRUE(u.staging()->stopToken().stop_requested()); }},
    {"StagedTwice", writing, writing, std::nullopt},
    {"StagedDiscarded", discarded, writing, std::nullopt},
    {"MarkedDirty", writing, applying(E::markedDirty), Phase::writing, Kind::writing,
     [](FileUpload& u) { EXPECT_TRUE(u.dirty()); }},
    {"ChangedWaiting", waiting, applying(E::changed), Phase::waiting, Kind::waiting,
     [](FileUpload& u) {
       // A change counts as a write and marks the file dirty, yet does not take back that the
       // content was complete. The raised count is how a check notices that the file was written
       // since it was scheduled.
       EXPECT_TRUE(u.dirty());
       EXPECT_EQ(u.writeCount(), 1u);
     }},
    {"ChangedFailed", failed, applying(E::changed), Phase::failed, Kind::failed},
    {"ChangedWriting", writingOpen, applying(E::changed), Phase::writing, Kind::writing},
    {"ChangedDiscarded", discarded, applying(E::changed), Phase::discarded, std::nullopt,
     [](FileUpload& u) { EXPECT_EQ(u.writeCount(), 1u); }},
    {"ChangedBeneathAnAttempt", uploading, applying(E::changed), Phase::uploading, Kind::waiting,
     endsIn(Phase::waiting)},
    {"ChangedClean", clean, applying(E::changed), std::nullopt},
    {"FlushedWriting", writingOpen, applying(E::flushed), Phase::waiting, Kind::waiting,
     [](FileUpload& u) { EXPECT_TRUE(u.isOpen()); }},
    {"FlushedDiscarded", discarded, applying(E::flushed), Phase::discarded},
    {"FlushedWaiting", waiting, applying(E::flushed), std::nullopt},
    {"SyncedWritingClosed", writing, applying(E::synced), Phase::waiting, Kind::waiting},
    {"SyncedWritingOpen", writingOpen, applying(E::synced), std::nullopt},
    {"AttemptBeginsWaiting", waiting, applying(E::attemptBegins), Phase::uploading, Kind::waiting,
     endsIn(Phase::waiting)},
    {"AttemptBeginsFailed", failed, applying(E::attemptBegins), Phase::uploading, Kind::failed, endsIn(Phase::failed)},
    {"AttemptBeginsClean", clean, applying(E::attemptBegins), std::nullopt},
    {"AttemptBeginsTwice", uploading, applying(E::attemptBegins), std::nullopt},
    {"AttemptBeginsDiscarded", discarded, applying(E::attemptBegins), std::nullopt},
    {"AttemptRecorded", uploadingFromFailed, applying(E::attemptRecorded), Phase::uploading, Kind::uploading,
     endsIn(Phase::waiting)},
    {"AttemptRecordedWhileBeingWritten", uploadingWrittenOpen, applying(E::attemptRecorded), Phase::uploading,
     Kind::writing, endsIn(Phase::writing)},
    {"AttemptRecordedOutsideAnAttempt", waiting, applying(E::attemptRecorded), std::nullopt},
    {"AttemptRecordedWithWhatTheAttemptClaims",
     [](FileUpload& u) {
       // The first attempt records digest A at v.txt and ends without an outcome. The second,
       // begun here, records digest B for the same name, so the claim grows to A and B. A request
       // noticed at "v (2).txt" then replaces both with B alone.
       uploading(u);
       u.apply(Event::attemptWith(E::attemptRecorded, sentTo("v.txt", "A")));
       endAttempt(u);
       u.apply(E::attemptBegins);
     },
     [](FileUpload& u) { u.apply(Event::attemptWith(E::attemptRecorded, sentTo("v.txt", "B"))); }, Phase::uploading,
     Kind::uploading,
     [](FileUpload& u) {
       EXPECT_EQ(u.claim(), claimOf("v.txt", {"A", "B"})) << "either attempt's bytes may be what landed there";
       u.apply(Event::attemptWith(E::createNoticed, sentTo("v (2).txt", "B")));
       EXPECT_EQ(u.claim(), claimOf("v (2).txt", {"B"})) << "another place starts afresh";
       endAttempt(u);
       u.apply(E::finished);
       u.apply(Event::staged(newStaging(), /*removed=*/false));
       EXPECT_FALSE(u.claim()) << "a new staging is a new file";
     }},
    // Whether an attempt's claim stays once it failed: only when it reached a request that could make
    // the file and that request's end is unknown.
    {"AttemptFailedKeepsTheClaimOnlyWhenItsEndIsUnknown",
     [](FileUpload& u) {
       // The first attempt claims A, reaches the creating request and loses the reply, so the
       // claim stays. The two rounds that follow each add B. One fails before any creating
       // request, the other after a request whose refusal is known. Both times B is taken out
       // again and A remains.
       uploading(u);
       u.apply(Event::attemptWith(E::attemptRecorded, sentTo("v.txt", "A")));
       u.apply(Event::attemptWith(E::createNoticed, sentTo("v.txt", "A")));
       u.apply(Event::attemptFailed("lost", /*known=*/false));
       endAttempt(u);
     },
     [](FileUpload& u) {
       EXPECT_EQ(u.claim(), claimOf("v.txt", {"A"})) << "a lost reply";
       for (const bool noticed : {false, true}) {
         u.apply(E::attemptBegins);
         u.apply(Event::attemptWith(E::attemptRecorded, sentTo("v.txt", "B")));
         if (noticed) u.apply(Event::attemptWith(E::createNoticed, sentTo("v.txt", "B")));
         u.apply(Event::attemptFailed("refused", /*known=*/noticed));
         endAttempt(u);
         EXPECT_EQ(u.claim(), claimOf("v.txt", {"A"})) << (noticed ? "refused" : "never sent");
       }
     },
     Phase::failed, Kind::failed},
    {"CreateNoticedOutsideAnAttempt", waiting,
     [](FileUpload& u) { u.apply(Event::attemptWith(E::createNoticed, sentTo("v.txt", "A"))); }, std::nullopt},
    {"ClaimSettled",
     [](FileUpload& u) {
       uploading(u);
       u.apply(Event::attemptWith(E::createNoticed, sentTo("v.txt", "A")));
     },
     applying(E::claimSettled), Phase::uploading, Kind::waiting,
     [](FileUpload& u) {
       EXPECT_FALSE(u.claim());
       // A failing attempt normally puts back the claim it found at its start. Once the claim is
       // settled there must be nothing to put back.
       u.apply(Event::attemptFailed("lost", /*known=*/true));
       EXPECT_FALSE(u.claim()) << "what the attempt found before is settled too";
     }},
    {"DeletedWithClaim",
     [](FileUpload& u) {
       waiting(u);
       u.apply(E::opened);
     },
     applying(E::deletedWithClaim), Phase::discarded, std::nullopt,
     [](FileUpload& u) {
       // The stop request ends an upload that may be using the staging. The staging must not take
       // the record with it when it goes, so it holds no removal. The open handles keep it until
       // `closed` and then `removed` are applied.
       EXPECT_TRUE(u.staging()->stopToken().stop_requested());
       EXPECT_FALSE(u.staging()->removal()) << "the record lives on as the deletion";
       u.apply(E::closed);
       u.apply(E::removed);
       EXPECT_FALSE(u.isStaged());
     }},
    {"NewFileIDFixed", uploading,
     [](FileUpload& u) {
       u.apply(Event::newFileIDFixed("id-2", NewFileClaim{"n.txt", "id-2", {}}));
     },
     Phase::uploading, Kind::waiting,
     [](FileUpload& u) {
       // The id and the claim are set in one event, so no record can be saved with one and without
       // the other. The claim names the place by id and carries no digest yet.
       EXPECT_EQ(u.newFileID(), "id-2");
       EXPECT_EQ(u.claim(), (NewFileClaim{"n.txt", "id-2", {}}));
     }},
    {"NewFileIDFixedOutsideAnAttempt", waiting, [](FileUpload& u) { u.apply(Event::newFileIDFixed("id-2")); },
     std::nullopt},
    {"WrittenMeanwhile",
     [](FileUpload& u) {
       uploading(u);
       u.apply(E::changed);  // closed: complete as it stands
     },
     applying(E::writtenMeanwhile), Phase::uploading, Kind::waiting, endsIn(Phase::waiting)},
    {"WrittenMeanwhileStillBeingWritten", uploadingWrittenOpen, applying(E::writtenMeanwhile), Phase::uploading,
     Kind::writing, endsIn(Phase::writing)},
    {"AttemptFailed", uploading, [](FileUpload& u) { u.apply(Event::attemptFailed("down", false)); }, Phase::uploading,
     Kind::failed,
     [](FileUpload& u) {
       // The message is in the record's state as soon as the failure is applied, before the
       // attempt ends.
       EXPECT_EQ(u.recordState().message(), "down");
       endsIn(Phase::failed)(u);
     }},
    {"AttemptFailedWhileBeingWritten", uploadingWrittenOpen,
     [](FileUpload& u) { u.apply(Event::attemptFailed("down", false)); }, Phase::uploading, Kind::writing,
     endsIn(Phase::writing)},
    {"AttemptFailedAfterRemoval",
     [](FileUpload& u) {
       // The file is closed, so removing it drops the staging at once and only the attempt is
       // left. A failure that arrives afterwards has no record to go into and must not create one.
       uploading(u);
       u.apply(E::removed);
     },
     [](FileUpload& u) { u.apply(Event::attemptFailed("down", false)); }, Phase::uploading, std::nullopt,
     endsIn(Phase::clean)},
    {"AttemptFailedOutsideAnAttempt", waiting, [](FileUpload& u) { u.apply(Event::attemptFailed("down", false)); },
     std::nullopt},
    {"AttemptFailedOfAResumedRecord", resumed, [](FileUpload& u) { u.apply(Event::attemptFailed("down", false)); },
     Phase::failed, Kind::failed},
    {"AttemptEndsClean", clean, endAttempt, std::nullopt},
    {"AttemptEndsWaiting", waiting, endAttempt, std::nullopt},
    {"FinishedWaiting", waiting, applying(E::finished), Phase::clean, std::nullopt,
     [](FileUpload& u) {
       EXPECT_FALSE(u.isStaged());
       EXPECT_FALSE(u.dirty());
     }},
    {"FinishedBeneathAnAttempt", uploading, applying(E::finished), Phase::uploading, std::nullopt,
     [](FileUpload& u) {
       // The staging goes at once, but the phase waits for `attemptEnds`. Until then no second
       // attempt can begin on the same file.
       EXPECT_FALSE(u.isStaged());
       endsIn(Phase::clean)(u);
     }},
    {"FinishedDiscarded", discarded, applying(E::finished), std::nullopt},
    {"RemovedOpen",
     [](FileUpload& u) {
       // Opened again before the removal, which is what separates this row from RemovedClosed:
       // with a handle left the staging is kept and discarded, without one it is dropped and the
       // file is clean.
       waiting(u);
       u.apply(E::opened);
     },
     applying(E::removed), Phase::discarded, std::nullopt,
     [](FileUpload& u) {
       EXPECT_TRUE(u.staging()->stopToken().stop_requested());
       EXPECT_FALSE(u.dirty());
     }},
    {"RemovedClosed", waiting, applying(E::removed), Phase::clean, std::nullopt,
     [](FileUpload& u) { EXPECT_FALSE(u.isStaged()); }},
    {"RemovedDiscardedAtLastClose",
     [](FileUpload& u) {
       discarded(u);
       u.apply(E::closed);
     },
     applying(E::removed), Phase::clean},
    {"RemovedBeneathAnAttempt", uploadingWrittenOpen, applying(E::removed), Phase::uploading, std::nullopt,
     endsIn(Phase::discarded)},
    {"RemovedClean", clean, applying(E::removed), Phase::clean},
    {"Resumed", resumed, [](FileUpload&) {}, Phase::waiting, Kind::uploading,
     [](FileUpload& u) {
       // Dirty without a staging: the bytes lie on disk from the earlier process, and they still
       // have to go up.
       EXPECT_TRUE(u.dirty());
       EXPECT_TRUE(u.fromEarlierSession());
       EXPECT_TRUE(u.mayBeOnService()) << "left uploading by a version without claims: it may have landed";
       EXPECT_EQ(u.newFileID(), "id-1");
       EXPECT_FALSE(u.isStaged());
     }},
    {"ResumedFailed", clean,
     [](FileUpload& u) {
       PendingUpload record = leftUploading();
       record.state = PendingUpload::State::failed("down");
       u.apply(Event::resumed(record));
     },
     Phase::failed, Kind::failed},
    {"ResumedOverAStaging", writing, resumed, std::nullopt},
    {"ResumedAttemptBegins", resumed, applying(E::resumedAttemptBegins), Phase::uploading, Kind::uploading,
     endsIn(Phase::waiting)},
    {"ResumedWithAClaimKeepsItAndAddsItsOwn", clean,
     [](FileUpload& u) {
       PendingUpload record = leftUploading();
       record.target = PendingUpload::Target::newFile(std::nullopt, std::nullopt, claimOf("n.txt", {"A"}));
       u.apply(Event::resumed(record));
       // With a claim in the record there is no doubt left to express, so the flag is false. The
       // new attempt then adds digest B to the A it resumed with, and a node that takes the upload
       // over receives both.
       EXPECT_FALSE(u.mayBeOnService()) << "its claim says what may be there";
       u.apply(Event::attemptWith(E::resumedAttemptBegins, sentTo("n.txt", "B")));
     },
     Phase::uploading, Kind::uploading,
     [](FileUpload& u) {
       EXPECT_EQ(u.claim(), claimOf("n.txt", {"A", "B"}));
       FileUpload shown;
       shown.apply(Event::shownInFolder(newStaging(), u));
       EXPECT_EQ(shown.claim(), u.claim()) << "a node taking it over takes it too";
     }},
    {"ResumedAttemptBeginsTwice", resumedUploading, applying(E::resumedAttemptBegins), std::nullopt},
    {"ShownInFolderDuringAnAttempt", clean,
     [](FileUpload& u) {
       // `source` is gone when the event returns, and the checks run after that. So `u` must have
       // taken over the running attempt, the id and the dirty mark, and it receives `attemptEnds`
       // itself.
       FileUpload source;
       resumedUploading(source);
       u.apply(Event::shownInFolder(newStaging(), source));
     },
     Phase::uploading, Kind::uploading,
     [](FileUpload& u) {
       EXPECT_TRUE(u.isStaged());
       EXPECT_TRUE(u.dirty());
       EXPECT_TRUE(u.fromEarlierSession());
       EXPECT_EQ(u.newFileID(), "id-1");
       endsIn(Phase::waiting)(u);
     }},
    // A resumed new file's attempt that cannot begin (a deletion at its name still waits) sent nothing:
    // what its earlier attempts may have made stays claimed.
    {"AttemptFailedOfAResumedRecordThatNeverBeganKeepsItsClaim", clean,
     [](FileUpload& u) {
       PendingUpload record = leftUploading();
       record.target = PendingUpload::Target::newFile(std::nullopt, std::nullopt, claimOf("n.txt", {"A"}));
       u.apply(Event::resumed(record));
       u.apply(Event::attemptWith(E::resumedAttemptBegins, sentTo("n.txt", "B")));
       u.apply(Event::attemptWith(E::createNoticed, sentTo("n.txt", "B")));
       u.apply(Event::attemptFailed("lost", /*known=*/false));
       endAttempt(u);
       // Applied after the attempt has ended, which a resumed record allows and a staged file does
       // not. The claim is A and B by then, and this failure belongs to no request, so it takes
       // neither away.
       u.apply(Event::attemptFailed("a deletion at its name waits", /*known=*/true));
     },
     Phase::failed, Kind::failed,
     [](FileUpload& u) { EXPECT_EQ(u.claim(), claimOf("n.txt", {"A", "B"})); }},
    {"ShownInFolderOverAStaging", writing,
     [](FileUpload& u) {
       FileUpload source;
       resumed(source);
       u.apply(Event::shownInFolder(newStaging(), source));
     },
     std::nullopt},
    {"ItemGoneDuringAFailedRetry",
     [](FileUpload& u) {
       // The retry is of an existing item, so it records no claim. When the item turns out to be
       // gone, the record moves from `uploading` to `waiting` rather than back to `failed`, and
       // with no id and no claim the next attempt starts as a new file.
       uploadingFromFailed(u);
       u.apply(Event::attemptWith(E::attemptRecorded, std::nullopt));
     },
     applying(E::itemGone), Phase::uploading, Kind::waiting,
     [](FileUpload& u) {
       EXPECT_TRUE(u.dirty()) << "the bytes still have to go up, as a new file";
       EXPECT_FALSE(u.claim());
       EXPECT_FALSE(u.newFileID());
       endsIn(Phase::waiting)(u);
     }},
    {"ItemGoneWhileBeingWritten", uploadingWrittenOpen, applying(E::itemGone), Phase::uploading, Kind::writing,
     endsIn(Phase::writing)},
    {"ItemGoneOutsideAnAttempt", failed, applying(E::itemGone), std::nullopt},
    {"ItemGoneAfterAnUnsettledDelete",
     [](FileUpload& u) {
       // The same start without the unsettled delete would take `itemGone` and send the bytes as a
       // new file. With it the event is refused, so a file whose deletion is still open is not
       // created again this way.
       failed(u);
       u.apply(E::deleteUnsettled);
       u.apply(E::attemptBegins);
     },
     applying(E::itemGone), std::nullopt},
    {"DeleteUnsettled", failed, applying(E::deleteUnsettled), Phase::failed, Kind::failed,
     [](FileUpload& u) {
       // The flag sits beside the phase, which stays `failed`. Any later change clears it.
       EXPECT_TRUE(u.deleteUnsettled());
       u.apply(E::changed);
       EXPECT_FALSE(u.deleteUnsettled()) << "written after it: the user keeps the file";
     }},
    {"DeleteUnsettledWithoutAStaging", clean, applying(E::deleteUnsettled), std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, FileUploadTableTest, ::testing::ValuesIn(kTable),
                         [](const ::testing::TestParamInfo<TableRow>& info) { return info.param.name; });

}  // namespace
}  // namespace qm::fs::wbtest
