// The state machine of one staged file, row by row: from a state, one event, the state reached and
// what else must have happened. The state reached is read twice: from the record on disk, and from
// the file's FileUpload, which must agree.

#include <gtest/gtest.h>

#include <future>

#include "QuillmereFS/WriteBack/WriteBack.h"
#include "tests/QuillmereFS/WriteBack/WriteBackFixture.h"

namespace qm::fs::wbtest {
namespace {

using Kind = PendingUpload::State::Kind;

enum class Staged { clean, writing, waiting, uploading, failed };

std::ostream& operator<<(std::ostream& out, Staged s) {
  static const char* names[] = {"clean", "writing", "waiting", "uploading", "failed"};
  return out << names[static_cast<int>(s)];
}

class WriteBackStateTest;

struct Row {
  std::string name;
  std::function<NodePtr(WriteBackStateTest&)> from;
  std::function<void(WriteBackStateTest&, const NodePtr&)> event;
  Staged to;
  std::function<void(WriteBackStateTest&, const NodePtr&)> alsoCheck = {};
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

class WriteBackStateTest : public WriteBackFixture, public ::testing::WithParamInterface<Row> {
 public:
  Staged state(const NodePtr& node) {
    if (!locked([&] { return FileUpload::of(*node).staging != nullptr; })) return Staged::clean;
    // What the disk holds once the saves and removals already decided have landed.
    UploadRecordWriter::shared().drain();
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
  NodePtr writing() {
    const auto node = create("n.txt", nullptr, /*open=*/true);
    write(node, "abc");
    return node;
  }
  NodePtr waiting() {
    const auto node = writing();
    open(node);
    close(node);
    open(node);  // kept open so no check passes before the event
    return node;
  }
  NodePtr failed() {
    const auto node = create("n.txt");
    remote->failNext("upload", 1);
    advance(WriteBack::kQuietPeriod);
    return node;
  }
  // An attempt held inside the service until `release`.
  NodePtr uploading() {
    const auto node = create("n.txt");
    remote->setHook("upload", [this] {
      reached.set_value();
      released.get_future().wait();
      if (failService) throw CloudError::http(500, "refused");
    });
    scheduler->advance(WriteBack::kQuietPeriod);
    reached.get_future().wait();
    remote->setHook("upload", {});
    return node;
  }
  void finishUpload() {
    released.set_value();
    writeBack->waitIdle();
    UploadRecordWriter::shared().drain();
  }

  std::promise<void> reached, released;
  bool failService = false;
};

TEST_P(WriteBackStateTest, Transition) {
  const Row& row = GetParam();
  const auto node = row.from(*this);
  row.event(*this, node);
  EXPECT_EQ(state(node), row.to);
  EXPECT_EQ(phase(node), row.to) << "in memory";
  if (row.alsoCheck) row.alsoCheck(*this, node);
}

bool dirty(WriteBackStateTest& t, const NodePtr& n) { return t.locked([&] { return FileUpload::of(*n).dirty; }); }

const std::vector<Row> kRows = {
    {"CleanFirstWrite", [](auto& t) { return t.clean(); },
     [](auto& t, const NodePtr& n) {
       t.open(n);
       t.write(n, "x", 0);
     },
     Staged::writing,
     [](auto& t, const NodePtr& n) {
       EXPECT_TRUE(dirty(t, n));
       EXPECT_EQ(t.locked([&] { return FileUpload::of(*n).writeCount; }), 1u);
       EXPECT_EQ(t.writeBack->readStaged(n, 0, 20), "x123456789");
     }},
    {"CleanCreate", [](auto& t) { return t.create("c.txt"); }, [](auto&, const NodePtr&) {}, Staged::writing,
     [](auto& t, const NodePtr& n) {
       EXPECT_TRUE(dirty(t, n));
       EXPECT_EQ(t.recordOf(n)->size, 0);
     }},
    // Written again through a descriptor still open: incomplete until the next flush.
    {"WaitingWrite", [](auto& t) { return t.waiting(); }, [](auto& t, const NodePtr& n) { t.write(n, "more", 3); },
     Staged::writing,
     [](auto& t, const NodePtr& n) {
       EXPECT_EQ(t.locked([&] { return n->stagedSize.value_or(0); }), 7u);
       t.writeBack->flush(n);
       EXPECT_EQ(t.state(n), Staged::waiting);
     }},
    {"FailedWrite", [](auto& t) { return t.failed(); },
     [](auto& t, const NodePtr& n) {
       t.open(n);
       t.write(n, "again");
     },
     Staged::writing,
     [](auto& t, const NodePtr& n) {
       t.close(n);
       EXPECT_EQ(t.state(n), Staged::waiting);
       t.advance(WriteBack::kQuietPeriod);
       EXPECT_EQ(t.remoteContents("n.txt"), "again");
     }},
    // Every close() of a descriptor flushes, also while other descriptors stay open.
    {"WritingFlush", [](auto& t) { return t.writing(); }, [](auto& t, const NodePtr& n) { t.writeBack->flush(n); },
     Staged::waiting,
     [](auto& t, const NodePtr& n) {
       EXPECT_TRUE(t.locked([&] { return FileUpload::of(*n).isOpen; }));
       t.advance(60);
       EXPECT_TRUE(t.remoteNames().empty());  // still open: no upload yet
     }},
    {"FailedFlush", [](auto& t) { return t.failed(); }, [](auto& t, const NodePtr& n) { t.writeBack->flush(n); },
     Staged::failed},
    {"WritingCloseKeepingNoModes", [](auto& t) { return t.writing(); }, [](auto& t, const NodePtr& n) { t.close(n); },
     Staged::waiting,
     [](auto& t, const NodePtr& n) {
       EXPECT_FALSE(t.locked([&] { return FileUpload::of(*n).isOpen; }));
       t.advance(WriteBack::kQuietPeriod);
       EXPECT_EQ(t.remoteContents("n.txt"), "abc");
     }},
    {"WritingCloseKeepingModes", [](auto& t) { return t.writing(); },
     [](auto& t, const NodePtr& n) { t.writeBack->setOpen(n, true); }, Staged::writing,
     [](auto& t, const NodePtr&) {
       t.advance(60);
       EXPECT_TRUE(t.remoteNames().empty());
     }},
    {"FailedClose", [](auto& t) { return t.failed(); },
     [](auto& t, const NodePtr& n) {
       t.open(n);
       t.close(n);
     },
     Staged::failed},
    {"WritingSynchronise",
     [](auto& t) {
       const auto n = t.clean();
       t.writeBack->truncate(n, 4);  // staged while closed
       return n;
     },
     [](auto& t, const NodePtr&) { t.writeBack->sync(); }, Staged::waiting},
    {"CheckPasses", [](auto& t) { return t.uploading(); }, [](auto&, const NodePtr&) {}, Staged::uploading,
     [](auto& t, const NodePtr& n) {
       EXPECT_TRUE(t.locked([&] { return FileUpload::of(*n).uploading; }));
       t.finishUpload();
     }},
    {"RecordMissing",
     [](auto& t) {
       const auto n = t.create("n.txt");
       std::filesystem::remove(UploadQueue::recordURL(t.recordOf(n)->id));
       return n;
     },
     [](auto& t, const NodePtr&) { t.advance(WriteBack::kQuietPeriod); }, Staged::clean,
     [](auto& t, const NodePtr& n) {
       EXPECT_FALSE(dirty(t, n));
       EXPECT_FALSE(t.locked([&] { return FileUpload::of(*n).uploading; }));
       EXPECT_TRUE(t.uploadsFolder().empty());
     }},
    {"UploadFails",
     [](auto& t) {
       t.failService = true;
       return t.uploading();
     },
     [](auto& t, const NodePtr&) { t.finishUpload(); }, Staged::failed,
     [](auto& t, const NodePtr& n) {
       EXPECT_EQ(t.recordOf(n)->state.message(), "refused");
       EXPECT_FALSE(t.locked([&] { return FileUpload::of(*n).uploading; }));
       EXPECT_TRUE(dirty(t, n));
       t.advance(30);
       EXPECT_EQ(t.remoteNames(), std::vector<std::string>{"n.txt"});
     }},
    {"UploadSucceedsNodeRemoved", [](auto& t) { return t.uploading(); },
     [](auto& t, const NodePtr& n) {
       t.unlink(n);
       t.finishUpload();
     },
     Staged::clean,
     [](auto& t, const NodePtr& n) {
       EXPECT_TRUE(t.remoteNames().empty());
       EXPECT_FALSE(t.locked([&] { return FileUpload::of(*n).uploading; }));
       EXPECT_TRUE(t.uploadsFolder().empty());
     }},
    {"UploadSucceedsNotWritten", [](auto& t) { return t.uploading(); },
     [](auto& t, const NodePtr&) { t.finishUpload(); }, Staged::clean,
     [](auto& t, const NodePtr& n) {
       EXPECT_TRUE(t.locked([&] { return n->kind.isItem() && !FileUpload::of(*n).uploading; }));
       EXPECT_TRUE(t.uploadsFolder().empty());
     }},
    {"UploadSucceedsWrittenAndClosedMeanwhile", [](auto& t) { return t.uploading(); },
     [](auto& t, const NodePtr& n) {
       t.open(n);
       t.write(n, "later");
       t.close(n);
       t.finishUpload();
     },
     Staged::waiting,
     [](auto& t, const NodePtr& n) {
       EXPECT_TRUE(t.locked([&] { return n->kind.isItem() && !FileUpload::of(*n).uploading; }));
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
       t.open(n);
       t.write(n, "later");
       t.finishUpload();
     },
     Staged::writing,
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
     Staged::writing},
    {"FailedRetryNotification", [](auto& t) { return t.failed(); },
     [](auto& t, const NodePtr&) {
       t.writeBack->retryFailed();
       t.settle();
     },
     Staged::clean, [](auto& t, const NodePtr&) { EXPECT_EQ(t.remoteNames(), std::vector<std::string>{"n.txt"}); }},
    {"StagedRemove", [](auto& t) { return t.waiting(); }, [](auto& t, const NodePtr& n) { t.unlink(n); },
     Staged::clean,
     [](auto& t, const NodePtr& n) {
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

}  // namespace
}  // namespace qm::fs::wbtest
