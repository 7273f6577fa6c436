// Crashes during a new file's first upload, against each service's fake through its real provider:
// the request of the process that died still reaches the service, later than the restarted volume's
// look-up, before or after the resumed upload's own request. However it lands, the service ends with
// the file once, under its name, with its bytes. And a first upload whose reply was lost, the file
// edited before the retry: the service ends with the file once, holding the edit. And a version closed
// but not uploaded yet, killed during a later write: the next process uploads it.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Http/CurlTransport.h"
#include "Platform/Scheduler.h"
#include "QuillmereFS/Tree/VolumeTree.h"
#include "QuillmereFS/WriteBack/UploadRecordWriter.h"
#include "QuillmereFS/WriteBack/WriteBack.h"
#include "QuillmereKit/Auth/TokenEndpoint.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Content/RangeReading.h"
#include "QuillmereKit/Library/ProviderFactory.h"
#include "QuillmereKit/State/UploadQueue.h"
#include "tests/QuillmereFS/FakeServices.h"
#include "tests/QuillmereFS/WriteBack/WriteBackFixture.h"
#include "tests/support/TempDir.h"

namespace qm::fs::wbtest {
namespace {

using qm::fs::testing::serviceAccount;

template <class Service>
class WriteBackCrashOnServicesTest : public ::testing::Test {
 public:
  using ServiceType = Service;

  void SetUp() override {
    std::ofstream(env.root() / "accounts.json") << "accounts\n";
    start(/*resumeAtStart=*/false);
  }
  void TearDown() override { stop(); }

  void start(bool resumeAtStart) {
    clock = std::make_shared<ManualClock>();
    scheduler = std::make_shared<ManualScheduler>(clock);
    VolumeTree::Options options;
    options.clock = clock;
    options.accountsFile = env.root() / "accounts.json";
    options.loadAccounts = [this] { return std::vector<CloudAccount>{account}; };
    options.loadTokens = [this](const Uuid&) -> std::optional<OAuthTokens> {
      return OAuthTokens{.accessToken = service.token()};
    };
    options.makeProvider = [this](const CloudAccount& a, std::shared_ptr<TokenManager> tokens) {
      return ProviderFactory::make(a, std::move(tokens), transport);
    };
    tree = VolumeTree::create(std::move(options));
    WriteBack::Options wb;
    wb.scheduler = scheduler;
    wb.copyRange = [](CloudProvider& provider, const CloudItem& item, std::int64_t offset, std::int64_t length,
                      int fd) { return qm::copyRange(provider, item, offset, length, fd); };
    wb.observeRetryNotification = false;
    wb.resumeAtStart = resumeAtStart;
    writeBack = WriteBack::create(tree, wb);
  }
  void stop() {
    if (writeBack) stopWriteBack(writeBack, *scheduler, tree);
  }
  // What a killed process leaves: its records and data files, nothing more written.
  void restart() {
    killWriteBack(writeBack, *scheduler, tree);
    start(/*resumeAtStart=*/true);
    writeBack->waitIdle();
    UploadRecordWriter::shared().drain();
  }
  void advance(double seconds) {
    scheduler->advance(seconds);
    writeBack->waitIdle();
    UploadRecordWriter::shared().drain();
  }

  // A new file written and closed in the account's folder.
  NodePtr createAndClose(const std::string& name, const std::string& bytes) {
    tree->children(tree->root());
    NodePtr node;
    {
      TreeLock::Guard guard(tree->lock());
      const NodePtr folder = tree->accountNode(account.id, guard);
      node = tree->addNewFile(name, account.id, folder, guard);
      writeBack->markOpen(node, guard);
    }
    writeBack->ensureStaging(node, /*truncating=*/true);
    EXPECT_EQ(writeBack->write(bytes, node, 0), static_cast<std::int64_t>(bytes.size()));
    writeBack->setOpen(node, false);
    return node;
  }
  // The node of a file the service holds in the account's top level.
  NodePtr listed(const std::string& name) {
    tree->children(tree->root());
    NodePtr folder;
    {
      TreeLock::Guard guard(tree->lock());
      folder = tree->accountNode(account.id, guard);
    }
    for (const auto& node : tree->children(folder)) {
      TreeLock::Guard guard(tree->lock());
      if (node->name == name) return node;
    }
    return nullptr;
  }
  // Opened with O_TRUNC, written anew and closed.
  void overwrite(const NodePtr& node, const std::string& bytes) {
    {
      TreeLock::Guard guard(tree->lock());
      writeBack->markOpen(node, guard);
    }
    writeBack->truncate(node, 0);
    EXPECT_EQ(writeBack->write(bytes, node, 0), static_cast<std::int64_t>(bytes.size()));
    writeBack->setOpen(node, false);
  }

  // The files in the service's top level: their names, sorted, and how many hold `bytes`.
  struct AtService {
    std::vector<std::string> names;
    int holding = 0;
  };
  AtService atService(const std::string& bytes) {
    const auto provider = ProviderFactory::make(
        account,
        std::make_shared<TokenManager>(account.id, Service::kKind, OAuthTokens{.accessToken = service.token()}, false,
                                       TokenEndpoint(transport, clock)),
        transport);
    AtService found;
    for (const auto& item : provider->listAll(provider->rootFolder())) {
      if (item.isFolder) continue;
      found.names.push_back(item.name);
      if (readRange(*provider, item, 0, item.size.value_or(0)) == bytes) ++found.holding;
    }
    std::sort(found.names.begin(), found.names.end());
    return found;
  }

  std::vector<std::string> uploadsFolder() const { return filesInUploadsFolder(); }

  // Another device deletes the file of the service's top level, for good (out of the trash too, where
  // the service keeps one).
  void deleteElsewhere(const std::string& name) {
    const auto provider = ProviderFactory::make(
        account,
        std::make_shared<TokenManager>(account.id, Service::kKind, OAuthTokens{.accessToken = service.token()}, false,
                                       TokenEndpoint(transport, clock)),
        transport);
    for (const auto& item : provider->listAll(provider->rootFolder())) {
      if (item.name != name) continue;
      if constexpr (Service::kKind == ProviderKind::googleDrive) {
        service.drive.remove(item.remoteID);
      } else {
        provider->deleteItem(item);
      }
    }
  }

  Service service;
  qm::testing::ScopedEnvironment env{service.info()};
  CloudAccount account = serviceAccount(Service::kKind);
  std::shared_ptr<HttpTransport> transport = std::make_shared<CurlTransport>();
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<ManualScheduler> scheduler;
  std::shared_ptr<VolumeTree> tree;
  std::shared_ptr<WriteBack> writeBack;
};

TYPED_TEST_SUITE(WriteBackCrashOnServicesTest, qm::fs::testing::FakeServices, qm::fs::testing::FakeServiceName);

const std::string kBytes = [] {
  std::string bytes(3000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}();

TYPED_TEST(WriteBackCrashOnServicesTest, AnInterruptedFirstUploadLandingBeforeTheResumedOneMakesNoSecondFile) {
  this->createAndClose("t02-f0.bin", kBytes);
  // The process dies with its request on the way: the request lands after the restarted volume
  // looked for the file, just before the resumed upload's own request.
  this->service.contentServer().deferNext(TypeParam::kCreateMethod, TypeParam::kCreatePath,
                                          /*landBeforeNextMatch=*/true);
  this->advance(WriteBack::kQuietPeriod);
  ASSERT_TRUE(this->service.contentServer().holdsDeferred());
  this->restart();
  EXPECT_FALSE(this->service.contentServer().holdsDeferred());
  const auto found = this->atService(kBytes);
  EXPECT_EQ(found.names, std::vector<std::string>{"t02-f0.bin"});
  EXPECT_EQ(found.holding, 1);
  EXPECT_TRUE(this->uploadsFolder().empty());
}

TYPED_TEST(WriteBackCrashOnServicesTest, AnInterruptedFirstUploadLandingAfterTheResumedOneMakesNoSecondFile) {
  this->createAndClose("t02-f0.bin", kBytes);
  this->service.contentServer().deferNext(TypeParam::kCreateMethod, TypeParam::kCreatePath);
  this->advance(WriteBack::kQuietPeriod);
  ASSERT_TRUE(this->service.contentServer().holdsDeferred());
  this->restart();
  ASSERT_TRUE(this->service.contentServer().landDeferred());
  const auto found = this->atService(kBytes);
  EXPECT_EQ(found.names, std::vector<std::string>{"t02-f0.bin"});
  EXPECT_EQ(found.holding, 1);
  EXPECT_TRUE(this->uploadsFolder().empty());
}

// A name taken at the service by other content: neither attempt may take a name of the service's
// choosing, or the two would end as two copies beside it.
TYPED_TEST(WriteBackCrashOnServicesTest, AnInterruptedFirstUploadBesideAnotherFileOfItsNameMakesNoSecondFile) {
  this->createAndClose("t02-f0.bin", kBytes);
  this->service.seed("t02-f0.bin", "another device's file");
  this->service.contentServer().deferNext(TypeParam::kCreateMethod, TypeParam::kCreatePath,
                                          /*landBeforeNextMatch=*/true);
  this->advance(WriteBack::kQuietPeriod);
  ASSERT_TRUE(this->service.contentServer().holdsDeferred());
  this->restart();
  this->service.contentServer().landDeferred();
  const auto found = this->atService(kBytes);
  EXPECT_EQ(found.names.size(), 2u) << ::testing::PrintToString(found.names);
  EXPECT_EQ(found.holding, 1);
  EXPECT_EQ(this->atService("another device's file").holding, 1);
  EXPECT_TRUE(this->uploadsFolder().empty());
}

std::string pattern(std::size_t size, int step) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * static_cast<std::size_t>(step) + 1);
  return bytes;
}

// The first upload reaches the service but its reply is lost; the file is overwritten before the
// retry, which may come from the next process. The retry is known as the same file and replaces the
// content it left.
TYPED_TEST(WriteBackCrashOnServicesTest, AnEditAfterALostReplyIsWhatTheServiceHoldsOnce) {
  for (const bool restartBetween : {false, true}) {
    SCOPED_TRACE(restartBetween ? "a restart between the attempts" : "retried by the same process");
    const std::string name = restartBetween ? "w.txt" : "v.txt";
    const std::string first = pattern(5000, restartBetween ? 3 : 7);
    const std::string edit = pattern(9000, restartBetween ? 5 : 11);
    const NodePtr node = this->createAndClose(name, first);
    this->service.contentServer().deferNext(TypeParam::kCreateMethod, TypeParam::kCreatePath);
    this->advance(WriteBack::kQuietPeriod);
    ASSERT_TRUE(this->service.contentServer().landDeferred()) << "the first attempt never went out";
    this->overwrite(node, edit);
    if (restartBetween) {
      this->restart();
    } else {
      this->advance(WriteBack::kRetryDelay);
    }
    const auto found = this->atService(edit);
    EXPECT_EQ(std::count(found.names.begin(), found.names.end(), name), 1) << ::testing::PrintToString(found.names);
    EXPECT_EQ(found.names.size(), restartBetween ? 2u : 1u) << ::testing::PrintToString(found.names);
    EXPECT_EQ(found.holding, 1);
    EXPECT_EQ(this->atService(first).holding, 0);
    EXPECT_TRUE(this->uploadsFolder().empty());
  }
}

// Another device's file at the name, made between the attempts: not ours, so it is left as it is.
TYPED_TEST(WriteBackCrashOnServicesTest, AnotherDevicesFileMadeBetweenTheAttemptsIsLeftAlone) {
  const std::string first = pattern(5000, 7);
  const std::string edit = pattern(9000, 11);
  const NodePtr node = this->createAndClose("v.txt", first);
  this->service.contentServer().deferNext(TypeParam::kCreateMethod, TypeParam::kCreatePath);
  this->advance(WriteBack::kQuietPeriod);  // fails, and never lands
  this->service.seed("v.txt", "another device's file");
  this->overwrite(node, edit);
  this->advance(WriteBack::kRetryDelay);
  const auto found = this->atService(edit);
  EXPECT_EQ(found.names.size(), 2u) << ::testing::PrintToString(found.names);
  EXPECT_EQ(found.holding, 1);
  EXPECT_EQ(this->atService("another device's file").holding, 1);
  EXPECT_TRUE(this->uploadsFolder().empty());
}

// A first attempt the service refused made nothing; another device then puts a file with the very same
// bytes at the name (an empty file is the likely case: a file touched while offline, and one of that
// name from elsewhere). It is someone else's: left as it is, and ours goes beside it.
TYPED_TEST(WriteBackCrashOnServicesTest, AnotherDevicesFileWithTheSameBytesIsLeftAlone) {
  for (const std::string& bytes : {std::string(), pattern(4000, 9)}) {
    const std::string name = bytes.empty() ? "empty.txt" : "same.txt";
    SCOPED_TRACE(name);
    this->createAndClose(name, bytes);
    this->service.refuseNextCreate();
    this->advance(WriteBack::kQuietPeriod);
    this->service.seed(name, bytes);
    const auto theirs = this->atService(bytes);
    ASSERT_EQ(theirs.holding, 1);
    this->advance(WriteBack::kRetryDelay);
    const auto found = this->atService(bytes);
    EXPECT_EQ(found.holding, 2) << ::testing::PrintToString(found.names);
    EXPECT_EQ(std::count(found.names.begin(), found.names.end(), name),
              TypeParam::kKind == ProviderKind::googleDrive ? 2 : 1)
        << ::testing::PrintToString(found.names);
    EXPECT_TRUE(this->uploadsFolder().empty());
  }
}

// Closed (over a file the service holds, or as a new file), its upload refused, then opened again
// without truncation, four bytes written, and the process killed with the handle open: the next process
// uploads the staged bytes as they are.
template <class Test>
void closedVersionSurvivesACrashDuringALaterWrite(Test& test, bool atService) {
  const std::string name = atService ? "s.txt" : "n.txt";
  const std::string closed = pattern(5000, 13);
  NodePtr node;
  if (atService) {
    test.service.seed(name, "the service's bytes");
    node = test.listed(name);
    ASSERT_TRUE(node);
    test.overwrite(node, closed);
  } else {
    node = test.createAndClose(name, closed);
  }
  test.service.contentServer().deferNext(Test::ServiceType::kCreateMethod, Test::ServiceType::kCreatePath);
  test.advance(WriteBack::kQuietPeriod);  // refused, and never lands
  {
    TreeLock::Guard guard(test.tree->lock());
    test.writeBack->markOpen(node, guard);
  }
  ASSERT_EQ(test.writeBack->write("XYZW", node, 0), 4);
  test.restart();
  const auto found = test.atService("XYZW" + closed.substr(4));
  EXPECT_EQ(found.names, std::vector<std::string>{name});
  EXPECT_EQ(found.holding, 1);
  EXPECT_TRUE(test.uploadsFolder().empty());
}

TYPED_TEST(WriteBackCrashOnServicesTest, AClosedEditSurvivesACrashDuringALaterWrite) {
  closedVersionSurvivesACrashDuringALaterWrite(*this, /*atService=*/true);
}

TYPED_TEST(WriteBackCrashOnServicesTest, AClosedNewFileSurvivesACrashDuringALaterWrite) {
  closedVersionSurvivesACrashDuringALaterWrite(*this, /*atService=*/false);
}

// A change to a file the service holds waits to go up when the process ends, and another device then
// deletes the file. The next process's resumed upload finds it gone: what was written goes up as a new
// file at its place, so nothing is lost, and the record ends instead of failing at every retry.
TYPED_TEST(WriteBackCrashOnServicesTest, AResumedChangeOfAFileDeletedElsewhereGoesUpAsANewFile) {
  this->service.seed("s.txt", "the service's bytes");
  const NodePtr node = this->listed("s.txt");
  ASSERT_TRUE(node);
  const std::string edit = pattern(4000, 3);
  this->service.refuseNextUploadStep();
  this->overwrite(node, edit);
  this->advance(WriteBack::kQuietPeriod);
  ASSERT_FALSE(this->uploadsFolder().empty()) << "no upload waits";
  this->deleteElsewhere("s.txt");
  this->restart();
  const auto found = this->atService(edit);
  EXPECT_EQ(found.names, std::vector<std::string>{"s.txt"});
  EXPECT_EQ(found.holding, 1);
  EXPECT_TRUE(this->uploadsFolder().empty()) << ::testing::PrintToString(this->uploadsFolder());
}

}  // namespace
}  // namespace qm::fs::wbtest
