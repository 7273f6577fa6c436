// What write-back tells the kernel to forget after an upload: the name it knew a new file by when the
// service gave the file another one, and content whose size or date the upload changed.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tests/QuillmereFS/Tree/RecordingInvalidator.h"
#include "tests/QuillmereFS/WriteBack/WriteBackFixture.h"

namespace qm::fs::wbtest {
namespace {

// A service that may name new files its own way and date what it stores.
class NamingRemote final : public DiskRemote {
 public:
  using DiskRemote::DiskRemote;

  std::function<std::string(const std::string&)> nameFor;
  std::optional<Date> stamp;

  CloudItem uploadNewFile(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                          const std::optional<std::string>& remoteID, const std::optional<NewFileClaim>& earlier,
                          const BeforeCreate& beforeCreate, const FractionProgress& progress) override {
    return stamped(DiskRemote::uploadNewFile(file, nameFor ? nameFor(name) : name, parent, remoteID, earlier,
                                             beforeCreate, progress));
  }
  CloudItem replaceContents(const CloudItem& item, const std::filesystem::path& file,
                            const FractionProgress& progress) override {
    return stamped(DiskRemote::replaceContents(item, file, progress));
  }

 private:
  CloudItem stamped(CloudItem item) const {
    if (stamp) item.modifiedAt = stamp;
    return item;
  }
};

class UploadInvalidationTest : public WriteBackFixture {
 public:
  void SetUp() override {
    WriteBackFixture::SetUp();
    // Before the tree first asks for the account's provider.
    naming = std::make_shared<NamingRemote>(account, remoteDir.path());
    remote = naming;
    tree->setCacheInvalidator(recorder);
    folder = accountFolder();
  }

  std::set<std::string> notices(const NodePtr& file, const std::string& label) const {
    return recorder->described([&](fsk::ItemID id) {
      if (id == folder->id) return std::string("folder");
      return id == file->id ? label : std::to_string(id);
    });
  }
  std::string nameOf(const NodePtr& node) {
    return locked([&] { return node->name; });
  }

  std::shared_ptr<NamingRemote> naming;
  std::shared_ptr<RecordingInvalidator> recorder = std::make_shared<RecordingInvalidator>();
  NodePtr folder;
};

TEST_F(UploadInvalidationTest, TheKernelForgetsWhatAnUploadChanged) {
  struct Case {
    const char* label;
    std::string name;                                       // of the file written
    bool remoteFirst = false;                               // a remote file rewritten, else a new file
    std::function<void(UploadInvalidationTest&)> service;  // how the service behaves this time
    std::string shownAfter;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"a new file kept as named", "plain.txt", false, nullptr, "plain.txt", {}},
      {"a name the volume shows cleaned", "a:b", false, nullptr, "a-b", {"entry folder/a:b"}},
      {"a name the volume shows cleaned, at 12:30", "12:30.log", false, nullptr, "12-30.log",
       {"entry folder/12:30.log"}},
      {"a name the service made unique and would not give back", "report.txt", false,
       [](UploadInvalidationTest& t) {
         t.naming->nameFor = [](const std::string&) { return std::string("report (1).txt"); };
         t.naming->failNext("rename", 1);
       },
       "report (1).txt", {"entry folder/report.txt"}},
      {"a new file the service dated", "dated.txt", false,
       [](UploadInvalidationTest& t) { t.naming->stamp = Date(9000.5); }, "dated.txt", {"content file"}},
      {"a rewritten remote file, undated", "same.txt", true, nullptr, "same.txt", {}},
      {"a rewritten remote file the service dated", "old.txt", true,
       [](UploadInvalidationTest& t) { t.naming->stamp = Date(9500); }, "old.txt", {"content file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    naming->nameFor = nullptr;
    naming->stamp.reset();
    if (c.service) c.service(*this);
    NodePtr node;
    if (c.remoteFirst) {
      node = remoteFile(c.name, "xx");
      open(node);
      write(node, "rewritten");
      close(node);
    } else {
      node = create(c.name, nullptr, /*open=*/true);
      write(node, "written");
      close(node);
    }
    recorder->clear();
    advance(WriteBack::kQuietPeriod);
    ASSERT_TRUE(locked([&] { return node->kind.isItem() && !FileUpload::of(*node).staging(); })) << "not uploaded";
    EXPECT_EQ(nameOf(node), c.shownAfter);
    EXPECT_EQ(notices(node, "file"), c.expected);
  }
}

// A new file renamed here during its upload keeps the name the user gave it, and the kernel is told
// nothing: its own rename request already moved the name it holds.
TEST_F(UploadInvalidationTest, ALocalRenameDuringTheUploadIsNotUndone) {
  const auto node = create("a:b", nullptr, /*open=*/true);
  write(node, "written");
  close(node);
  remote->setHook("upload", [&] { tree->move(node, folder, folder, "mine.txt", std::nullopt); });
  recorder->clear();
  advance(WriteBack::kQuietPeriod);
  EXPECT_EQ(nameOf(node), "mine.txt");
  EXPECT_EQ(notices(node, "file"), std::set<std::string>{});
}

// The host's cancel takes the written bytes away: the kernel must not go on serving them.
TEST_F(UploadInvalidationTest, ACancelledUploadForgetsTheWrittenContent) {
  const auto node = create("a.txt", nullptr, /*open=*/true);
  write(node, "written");
  close(node);
  UploadRecordWriter::shared().drain();
  std::filesystem::remove(UploadQueue::recordURL(recordOf(node)->id));
  recorder->clear();
  advance(WriteBack::kQuietPeriod);
  EXPECT_TRUE(remoteNames().empty());
  EXPECT_EQ(notices(node, "file"), std::set<std::string>{"content file"});
}

}  // namespace
}  // namespace qm::fs::wbtest
