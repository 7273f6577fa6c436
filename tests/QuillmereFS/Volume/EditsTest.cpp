// Create, rename, remove and set attributes.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "Platform/FileIO.h"
#include "Platform/Logger.h"
#include "Platform/Task.h"

#include "QuillmereFS/WriteBack/UploadRecordWriter.h"
#include "QuillmereFS/WriteBack/WriteBack.h"
#include "QuillmereFS/Volume/QuillmereVolume.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/State/UploadQueue.h"
#include "tests/QuillmereFS/Volume/VolumeFixture.h"
#include "tests/support/ErrorLines.h"

namespace qm::fs::testing {
namespace {

// Holds the first call that reaches a hook point of the fake service, as a request still waiting
// for its answer, until opened; then it answers, or fails with the given error. An attempt cancelled
// meanwhile ends in CancellationError, as the transport ends it, whatever the service already did.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  // The returned function shares ownership of the gate, so the gate outlives the test's own
  // pointer for as long as the hook is kept. The gate must itself be owned by a shared_ptr, or
  // shared_from_this() throws.
  std::function<void()> hook() {
    return [self = shared_from_this()] { self->pass(); };
  }
  // Returns once a call has reached pass(). After ten seconds without one it records a failure and
  // returns, so a missing upload fails the test instead of hanging it.
  void waitEntered() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; })) ADD_FAILURE() << "nothing came";
  }
  // The error is stored under the same lock as the flag, so the held call sees both together.
  // Without an error the call simply goes on. Opening before a call arrives also works: that call
  // then finds opened_ set and does not wait.
  void open(std::exception_ptr error = nullptr) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    opened_ = true;
    changed_.notify_all();
  }

 private:
  void pass() {
    std::unique_lock lock(mutex_);
    // Only the first call is held. Later ones go straight through, even while the first still
    // waits, so a second attempt of the same upload is not stopped.
    if (entered_) return;
    entered_ = true;
    changed_.notify_all();
    while (!opened_) {
      if (Task::isCancelled()) throw CancellationError();
      // Cancelling a task does not notify changed_, so the wait is cut into slices of 2 ms and the
      // cancellation is checked between them.
      changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
    if (error_) std::rethrow_exception(error_);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool opened_ = false;
  std::exception_ptr error_;
};

using qm::testing::ErrorLines;

class EditsTest : public VolumeFixture {
 protected:
  // Resolved at first use and then kept, which lets a test change `accounts`, `io` or
  // `uniqueNames` and fill the fake service before the account folder is first asked for.
  NodePtr account() {
    if (!account_) account_ = accountFolder();
    return account_;
  }
  // A refused create is recorded but does not end the test, as EXPECT goes on. The cast gives null
  // if the answer holds no Node, so a caller that depends on the node has to check it.
  NodePtr created(const NodePtr& directory, const std::string& name, fsk::ItemType type = fsk::ItemType::file) {
    const auto outcome = create(directory, name, type);
    EXPECT_EQ(outcome.error, 0) << "create " << name;
    return std::dynamic_pointer_cast<Node>(outcome.value<0>());
  }
  // Copies the names under the tree lock, in the order of the child list and unsorted. A folder
  // that has not been listed gives the same empty result as a listed folder without children.
  std::vector<std::string> childNames(const NodePtr& folder) {
    return locked([&](const TreeLock::Held&) {
      std::vector<std::string> names;
      if (folder->children) {
        for (const auto& child : *folder->children) names.push_back(child->name);
      }
      return names;
    });
  }
  // Returns a copy taken under the tree lock, or nothing if the node has no pending upload. The
  // copy does not follow later changes, so tests ask again after each step.
  std::optional<PendingUpload> record(const NodePtr& node) {
    return locked([&](const TreeLock::Held& held) { return volume()->writeBack()->record(node, held); });
  }
  // The clock has to move first: uploads become due by the test's clock, not by real time. Waiting
  // for idle without that step would leave a file in its quiet period where it is.
  void settle(double seconds = 2) {
    advance(seconds);
    volume()->writeBack()->waitIdle();
  }
  // Until the request is answered, or waits for an upload attempt to end.
  template <class Answer>
  void waitAnsweredOrHeld(const Answer& answer) {
    // The limit runs on the real clock, because the test's clock stands still while this loop
    // polls.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A request counted in editsWaiting() has met the upload in flight. Opening the gate before
    // that point could let the upload finish first, and the overlap the test is about would not
    // happen.
    while (!answer.isAnswered() && volume()->writeBack()->editsWaiting() == 0) {
      if (std::chrono::steady_clock::now() > end) return ADD_FAILURE() << "neither answered nor waiting";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A closed file with these contents whose first upload has begun and stops at `point` of the fake.
  std::shared_ptr<Gate> uploading(const NodePtr& file, const std::string& contents, const std::string& point) {
    EXPECT_EQ(write(file, 0, contents).error, 0);
    close(file);
    auto gate = std::make_shared<Gate>();
    // The hook has to be in place before the clock moves, since passing the quiet period is what
    // starts the upload. The caller must open the returned gate, or the upload stays held until it
    // is cancelled.
    provider().setHook(point, gate->hook());
    advance(WriteBack::kQuietPeriod);
    gate->waitEntered();
    return gate;
  }
  // Gives "name: contents" for each item, sorted so that the order of the service does not matter.
  // Two files with the same name stay two entries, so a duplicate upload shows in the comparison.
  std::vector<std::string> remoteFiles(const std::string& folderID) {
    std::vector<std::string> files;
    for (const auto& item : provider().childrenOf(folderID)) {
      files.push_back(item.name + ": " + provider().contents(item.remoteID));
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  NodePtr account_;
};

// Runs a table of requests that must be refused with a given errno without asking the service. The
// lookups and the listing of the root come before clearCalls(), as they may send requests of their
// own. After it, an empty call list at the end proves that none of the cases sent anything.
TEST_F(EditsTest, SynchronousRefusalsSendNothing) {
  // A second account, added before the root is listed, serves as the destination for the move
  // between accounts.
  accounts.push_back(CloudAccount{.id = Uuid::random(), .provider = ProviderKind::dropbox, .providerUserID = "u2",
                                  .email = "bob@example.com", .displayName = "Bob"});
  provider().addFolder("Docs", provider().rootFolder());
  provider().addFile("a.txt", provider().rootFolder(), "a");
  provider().addFile("Plan", provider().rootFolder(), "", "application/vnd.google-apps.document",
                     "https://docs.example.com/d/1");
  const NodePtr folder = lookup(account(), "Docs");
  const NodePtr file = lookup(account(), "a.txt");
  const NodePtr link = lookup(account(), "Plan.webloc");
  CapacityPacker accountsInRoot;
  enumerate(root(), 0, false, accountsInRoot);
  // The two accounts are taken to be entries 2 and 3, in either order: if entry 3 is the account
  // under test, the other one is entry 2, and otherwise it is entry 3.
  const NodePtr otherAccount = lookup(root(), accountsInRoot.entries[3].name == account()->name
                                                  ? accountsInRoot.entries[2].name
                                                  : accountsInRoot.entries[3].name);
  // A bare item that is no Node, for requests on something the volume does not know. As the item
  // or as the directory it has to give EINVAL.
  const auto foreign = std::make_shared<fsk::Item>();
  provider().clearCalls();

  struct Case {
    const char* label;
    std::function<int()> request;
    int error;
  };
  // Calls the volume directly, so that a case can pass an item that is no Node and a name made of
  // raw bytes.
  const auto createIn = [&](std::shared_ptr<fsk::Item> directory, fsk::FileName name, fsk::ItemType type) {
    Awaited<std::shared_ptr<fsk::Item>, fsk::FileName> answer;
    volume()->createItem(std::move(name), type, std::move(directory), {}, answer.reply());
    return answer.get().error;
  };
  const auto renameTo = [&](std::shared_ptr<fsk::Item> item, std::shared_ptr<fsk::Item> from, const std::string& name,
                            std::shared_ptr<fsk::Item> to, std::shared_ptr<fsk::Item> over = nullptr) {
    Awaited<fsk::FileName> answer;
    volume()->renameItem(std::move(item), std::move(from), {}, fsk::FileName::fromString(name), std::move(to),
                         std::move(over), answer.reply());
    return answer.get().error;
  };
  const auto name = fsk::FileName::fromString;
  std::string longAccented;
  // This character takes two bytes in UTF-8, so 128 of them make 256 bytes, one over the limit of
  // 255. A check that counted characters would let the name through.
  for (int i = 0; i < 128; ++i) longAccented += "\u00E9";
  const Case cases[] = {
      {"create a symbolic link type", [&] { return createIn(account(), name("l"), fsk::ItemType::symlink); }, ENOTSUP},
      {"create in no directory", [&] { return createIn(foreign, name("x"), fsk::ItemType::file); }, EINVAL},
      {"create with an empty name", [&] { return createIn(account(), name(""), fsk::ItemType::file); }, EINVAL},
      {"create with a name that is no UTF-8",
       [&] { return createIn(account(), fsk::FileName::fromBytes("bad\xFF"), fsk::ItemType::file); }, EILSEQ},
      {"create .DS_Store", [&] { return createIn(account(), name(".DS_Store"), fsk::ItemType::file); }, EACCES},
      {"create .Trashes", [&] { return createIn(account(), name(".Trashes"), fsk::ItemType::directory); }, EACCES},
      {"create ._x", [&] { return createIn(account(), name("._x"), fsk::ItemType::file); }, EACCES},
      {"create in the root", [&] { return createIn(root(), name("x"), fsk::ItemType::directory); }, EPERM},
      {"create a file with a name over 255 bytes",
       [&] { return createIn(account(), name(std::string(256, 'q')), fsk::ItemType::file); }, ENAMETOOLONG},
      {"create a folder with a name of 128 characters, 256 bytes",
       [&] { return createIn(account(), name(longAccented), fsk::ItemType::directory); }, ENAMETOOLONG},
      {"rename to a name over 255 bytes", [&] { return renameTo(file, account(), std::string(256, 'q'), account()); },
       ENAMETOOLONG},
      {"rename no item", [&] { return renameTo(foreign, account(), "b", account()); }, EINVAL},
      {"rename to a metadata name", [&] { return renameTo(file, account(), ".localized", account()); }, EACCES},
      {"rename an account folder", [&] { return renameTo(account(), root(), "b", root()); }, EPERM},
      {"rename the root", [&] { return renameTo(root(), root(), "b", root()); }, EPERM},
      {"move into the root", [&] { return renameTo(file, account(), "a.txt", root()); }, EXDEV},
      {"move to another account", [&] { return renameTo(file, account(), "a.txt", otherAccount); }, EXDEV},
      {"rename over a folder", [&] { return renameTo(file, account(), "Docs", account(), folder); }, EEXIST},
      {"remove no item",
       [&] {
         Awaited<> answer;
         volume()->removeItem(foreign, name("x"), account(), answer.reply());
         return answer.get().error;
       },
       EINVAL},
      {"resize no item",
       [&] {
         Awaited<fsk::ItemAttributes> answer;
         volume()->setAttributes(fsk::SetAttributesRequest{1}, foreign, answer.reply());
         return answer.get().error;
       },
       EINVAL},
      {"resize a link file", [&] { return setSize(link, 0).error; }, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.request(), c.error);
  }
  // Checked once after the whole table, so the printed calls tell what was sent but not by which
  // case.
  EXPECT_TRUE(provider().calls().empty()) << ::testing::PrintToString(provider().calls());
  // Lookup has its own, shorter list.
  EXPECT_EQ(lookupOutcome(account(), ".Trashes").error, ENOENT);
}

// The counterpart of the 256-byte refusals above: 255 bytes pass, and the single createFolder call
// shows that the name reached the service and was not merely accepted locally.
TEST_F(EditsTest, ANameOf255BytesIsTheLongestAccepted) {
  EXPECT_EQ(create(account(), std::string(255, 'q'), fsk::ItemType::directory).error, 0);
  EXPECT_EQ(provider().calls("createFolder").size(), 1u);
}

// A service that refuses a name, or has no room left, answers in terms programs understand: the name is
// invalid, or the disk is full; neither is "file exists", nor an input/output error.
TEST_F(EditsTest, ServiceRefusalsOfANameOrForSpaceHaveErrorsOfTheirOwn) {
  provider().addFile("a.txt", provider().rootFolder(), "a");
  provider().addFolder("Docs", provider().rootFolder());
  const NodePtr file = lookup(account(), "a.txt");
  const NodePtr folder = lookup(account(), "Docs");
  struct Case {
    const char* label;
    const char* operation;
    CloudError error;
    std::function<int()> request;
    int expected;
  };
  const Case cases[] = {
      {"mkdir of a refused name", "createFolder", CloudError::invalidName("Bad name."),
       [&] { return create(account(), "what?", fsk::ItemType::directory).error; }, EINVAL},
      {"mkdir in a full account", "createFolder", CloudError::quotaExceeded(),
       [&] { return create(account(), "New", fsk::ItemType::directory).error; }, ENOSPC},
      {"rename to a refused name", "rename", CloudError::invalidName("Bad name."),
       [&] { return rename(file, account(), "b?.txt", account()).error; }, EINVAL},
      {"move in a full account", "move", CloudError::quotaExceeded(),
       [&] { return rename(file, account(), "a.txt", folder).error; }, ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The failure is armed for one call of the named operation, and the request right after it
    // uses it up. A case whose request did not reach that operation would leave the failure behind
    // for a later case.
    provider().failNext(c.operation, std::make_exception_ptr(c.error));
    EXPECT_EQ(c.request(), c.expected);
  }
  // After four failed requests the folder looks as before: no new folder has appeared, and a.txt
  // has neither been renamed nor moved into Docs.
  EXPECT_EQ(childNames(account()), (std::vector<std::string>{"Docs", "a.txt"}));
}

// Creating a file only makes a pending upload of size 0. The service hears of it once the quiet
// period has passed, although the file was never opened or written.
TEST_F(EditsTest, ANewFileIsUploadedEmptyAfterTheQuietPeriod) {
  const NodePtr node = created(account(), "new.txt");
  EXPECT_EQ(childNames(account()), (std::vector<std::string>{"new.txt"}));
  EXPECT_TRUE(provider().calls("upload").empty());
  ASSERT_TRUE(record(node));
  EXPECT_EQ(record(node)->size, 0);
  // The file was created at the clock's present time, so moving it by 1.6 seconds is enough to end
  // the quiet period.
  settle(1.6);
  EXPECT_EQ(provider().calls("upload"), (std::vector<std::string>{"upload new.txt"}));
  const auto uploaded = provider().childrenOf("root");
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(provider().contents(uploaded[0].remoteID), "");
}

TEST_F(EditsTest, ANameTheServiceRefusesStaysVisibleAsAFailedUpload) {
  const NodePtr node = created(account(), "12:30.log");
  ASSERT_EQ(write(node, 0, "log line").error, 0);
  close(node);
  // Armed after the close but before the clock moves, so the first attempt is the one that fails
  // and the next one gets through.
  provider().failNext("upload", std::make_exception_ptr(CloudError::http(400, "The name is not allowed.")));
  settle();
  ASSERT_TRUE(record(node));
  EXPECT_EQ(record(node)->state.kind(), PendingUpload::State::Kind::failed);
  EXPECT_FALSE(record(node)->state.message().empty());
  EXPECT_EQ(record(node)->name, "12:30.log");
  // The refused name still finds the same node, so a program can go on reading the file or rename
  // it to something the service accepts.
  EXPECT_EQ(lookup(account(), "12:30.log"), node);
  // Tried again later, and nothing is lost meanwhile.
  settle(31);
  // The refused attempt counts as a call as well, so two calls mean one failure and one retry
  // within those 31 seconds.
  EXPECT_EQ(provider().calls("upload").size(), 2u);
}

TEST_F(EditsTest, AFileLeftByAnEarlierSessionIsListedReadRenamedAndRemovedAsAnyStagedFile) {
  // Builds by hand what an earlier process would leave on disk: a record in the failed state and,
  // under the same id, a data file. The size of 9 matches the nine bytes of "left over".
  PendingUpload left;
  left.id = Uuid::random();
  left.accountID = accounts.at(0).id;
  left.name = "left.txt";
  left.target = PendingUpload::Target::newFile();
  left.size = 9;
  left.state = PendingUpload::State::failed("The service is unavailable.");
  left.updatedAt = Date(500);
  ASSERT_TRUE(UploadQueue::save(left));
  writeFileAtomically(UploadQueue::dataURL(left.id), "left over");
  // The resumed upload has to fail here. If it succeeded, the file would be an ordinary remote
  // one, and the steps below would no longer deal with a staged file.
  provider().failNext("upload", std::make_exception_ptr(CloudError::http(503, "unavailable")));
  volume()->writeBack()->resumeUploads();
  volume()->writeBack()->waitIdle();

  CapacityPacker packer;
  ASSERT_EQ(enumerate(account(), 0, true, packer).error, 0);
  ASSERT_EQ(packer.names(), std::vector<std::string>{"left.txt"});
  ASSERT_TRUE(packer.entries[0].attributes);
  // The service does not have this file, so the size must come from the record that was left, and
  // the bytes read below from its data file.
  EXPECT_EQ(packer.entries[0].attributes->size, 9u);
  const NodePtr node = lookup(account(), "left.txt");
  std::string bytes;
  ASSERT_EQ(read(node, 0, 100, 100, &bytes).error, 0);
  EXPECT_EQ(bytes, "left over");

  provider().clearCalls();
  ASSERT_EQ(rename(node, account(), "kept.txt", account()).error, 0);
  ASSERT_TRUE(record(node));
  EXPECT_EQ(record(node)->name, "kept.txt");
  ASSERT_EQ(remove(node, account(), "kept.txt").error, 0);
  // Record files are handled by a background writer. Draining it first makes sure that a queued
  // removal has been carried out before the disk is looked at.
  UploadRecordWriter::shared().drain();
  EXPECT_FALSE(pathExists(UploadQueue::recordURL(left.id)));
  EXPECT_FALSE(pathExists(UploadQueue::dataURL(left.id)));
  // Ten minutes leave ample time for a retry such as the failed state would bring. The empty call
  // list also shows that the rename and the removal sent nothing.
  settle(600);
  EXPECT_TRUE(provider().calls().empty()) << ::testing::PrintToString(provider().calls());
}

// Staging files that cannot be made, as on a read-only or full disk.
class RefusedCreates : public PosixIo {
 public:
  // Zero lets creates through; another value becomes the errno of the refused create. It is atomic
  // so that the test can change it while another thread reads it.
  std::atomic<int> error{0};
  // Fails the way the system call does, with -1 and errno set, so the caller takes its normal path
  // for a disk error.
  int createExclusive(const std::filesystem::path& path) override {
    if (const int e = error.load()) {
      errno = e;
      return -1;
    }
    return PosixIo::createExclusive(path);
  }
};

TEST_F(EditsTest, ACreateThatCannotStageAnswersTheDisksErrorAndLeavesNothing) {
  // The test keeps its own pointer to the refusing io, so that it can change the error between
  // requests while the volume goes on using the same object.
  const auto refused = std::make_shared<RefusedCreates>();
  io = refused;
  const auto uploads = [] {
    std::vector<std::string> names;
    // With the error code a missing uploads folder counts as an empty one; without it, the
    // iterator would throw.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(UploadQueue::directory(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  // Each disk error has to come back unchanged. The file must then be absent in three places: the
  // lookup, the child list and the uploads folder.
  for (const int error : {EROFS, ENOSPC, EDQUOT}) {
    refused->error = error;
    EXPECT_EQ(create(account(), "f.txt", fsk::ItemType::file).error, error);
    EXPECT_EQ(lookupOutcome(account(), "f.txt").error, ENOENT) << error;
    EXPECT_TRUE(childNames(account()).empty()) << error;
    EXPECT_TRUE(uploads().empty()) << error;
  }

  // The data file is made but its record cannot be written.
  refused->error = 0;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  // A write beyond the file size limit raises SIGXFSZ, whose default action ends the process.
  // Ignored, the write fails with EFBIG instead.
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  // A limit of zero bytes still lets a file be created, so the empty data file succeeds and the
  // record, which has contents, fails. Keeping the hard limit is what allows the soft limit to be
  // raised again afterwards.
  const rlimit noBytes{0, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &noBytes), 0);
  // The result is only stored here and is checked once the limit and the signal handler are
  // restored, because test output written to a file would fall under the limit too.
  const int recordless = create(account(), "f.txt", fsk::ItemType::file).error;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(recordless, EFBIG);
  EXPECT_EQ(lookupOutcome(account(), "f.txt").error, ENOENT);
  UploadRecordWriter::shared().drain();
  EXPECT_TRUE(uploads().empty()) << ::testing::PrintToString(uploads());

  // The same name must work now. Something left by the four failed creates could block it with
  // EEXIST or show up as a second upload.
  const NodePtr node = created(account(), "f.txt");
  ASSERT_TRUE(node);
  settle();
  EXPECT_EQ(provider().calls("upload"), (std::vector<std::string>{"upload f.txt"}));
}

// "Notes.txt" and "notes.TXT" differ only in case, so the create is refused with EEXIST although
// no entry has exactly that name. Once the holder is deleted on the service, the same create
// succeeds.
TEST_F(EditsTest, ANameTakenIgnoringCaseIsRefusedUntilItsHolderIsGone) {
  provider().addFile("notes.TXT", provider().rootFolder(), "n");
  const NodePtr existing = lookup(account(), "notes.TXT");
  EXPECT_EQ(create(account(), "Notes.txt", fsk::ItemType::file).error, EEXIST);
  ASSERT_EQ(remove(existing, account(), "notes.TXT").error, 0);
  EXPECT_EQ(provider().calls("delete"), (std::vector<std::string>{"delete notes.TXT"}));
  EXPECT_EQ(create(account(), "Notes.txt", fsk::ItemType::file).error, 0);
}

TEST_F(EditsTest, AFolderIsCreatedOnTheServiceAndAnswersItsFinalName) {
  provider().addFile("a-b", provider().rootFolder(), "a file named like the cleaned folder");
  account();
  const auto outcome = create(account(), "a:b", fsk::ItemType::directory);
  ASSERT_EQ(outcome.error, 0);
  // "a:b" is shown as "a-b", a name the remote file already has, so the folder becomes "a-b (2)".
  // The caller has to use the answered name, as it differs from the one it asked for.
  EXPECT_EQ(outcome.value<1>().bytes(), "a-b (2)");
  // The service gets the name as it was requested; the cleaning and the number belong to the name
  // shown in the tree.
  EXPECT_EQ(provider().calls("createFolder"), (std::vector<std::string>{"createFolder a:b"}));
  EXPECT_EQ(lookup(account(), "a-b (2)"), std::dynamic_pointer_cast<Node>(outcome.value<0>()));
}

TEST_F(EditsTest, WeblocRenamesNameTheDocumentItself) {
  struct Case {
    const char* from;
    // With one of these types the file is a link to an online document, shown with ".webloc" added
    // to its remote name. Without a type it is an ordinary file that happens to end in ".webloc".
    std::optional<std::string> mime;
    const char* to;
    const char* request;
  };
  const Case cases[] = {
      {"Plan", "application/vnd.google-apps.document", "Budget.webloc", "rename Plan to Budget"},
      {"Sheet", "application/vnd.google-apps.spreadsheet", "Costs.WEBLOC", "rename Sheet to Costs"},
      {"a.webloc", std::nullopt, "b.webloc", "rename a.webloc to b.webloc"},
  };
  std::vector<std::string> shown;
  // All the files are added before the first lookup, so that the first listing of the account
  // folder already holds them.
  for (const auto& c : cases) {
    provider().addFile(c.from, provider().rootFolder(), "x", c.mime,
                       c.mime ? std::optional<std::string>("https://docs.example.com/" + std::string(c.from))
                              : std::nullopt);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string before = std::string(c.from) + (c.mime ? ".webloc" : "");
    const NodePtr node = lookup(account(), before);
    provider().clearCalls();
    ASSERT_EQ(rename(node, account(), c.to, account()).error, 0);
    // For a document the ending is taken off in any letter case before the request, so
    // "Costs.WEBLOC" becomes "Costs". The ordinary file keeps its ending, as there it is part of
    // the remote name.
    EXPECT_EQ(provider().calls("rename"), (std::vector<std::string>{c.request}));
  }
}

TEST_F(EditsTest, TheSameNameSendsNoRequestButStillMovesTheNode) {
  provider().addFile("a.txt", provider().rootFolder(), "a");
  provider().addFile("b.txt", provider().rootFolder(), "b");
  const NodePtr node = lookup(account(), "a.txt");
  const std::uint64_t generation = locked([&](const TreeLock::Held&) { return account()->generation; });
  provider().clearCalls();
  const auto outcome = rename(node, account(), "a.txt", account());
  ASSERT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.value<0>().bytes(), "a.txt");
  EXPECT_TRUE(provider().calls("rename").empty());
  // The order shows that the node was really moved: a.txt was taken out and put back at the end,
  // behind b.txt.
  EXPECT_EQ(childNames(account()), (std::vector<std::string>{"b.txt", "a.txt"}));
  // The folder's generation goes up by two, which matches one change for taking the node out and
  // one for putting it back.
  EXPECT_EQ(locked([&](const TreeLock::Held&) { return account()->generation; }), generation + 2);
}

// Replacing a file in another folder takes three requests: move, rename, delete. With the delete
// last, a failure in an earlier step cannot cost the user the old file.
TEST_F(EditsTest, RenameOverAFileDeletesItOnlyAfterTheMove) {
  const CloudItem docs = provider().addFolder("Docs", provider().rootFolder());
  provider().addFile("draft.txt", provider().rootFolder(), "new");
  const CloudItem target = provider().addFile("final.txt", docs, "old");
  const NodePtr folder = lookup(account(), "Docs");
  const NodePtr draft = lookup(account(), "draft.txt");
  const NodePtr replaced = lookup(folder, "final.txt");

  // The move fails: the file it would have replaced is still there.
  provider().failNext("move", std::make_exception_ptr(CloudError::offline()));
  // The move is the first request, so its failure ends the rename with ENETDOWN before anything
  // has changed on the service.
  EXPECT_EQ(rename(draft, account(), "final.txt", folder, replaced).error, ENETDOWN);
  EXPECT_TRUE(provider().item(target.remoteID));
  EXPECT_TRUE(provider().calls("delete").empty());

  provider().clearCalls();
  const auto outcome = rename(draft, account(), "final.txt", folder, replaced);
  ASSERT_EQ(outcome.error, 0);
  // The draft arrives in Docs under its old name and is renamed there, so for a moment the service
  // holds two files called final.txt. This order therefore needs a service that allows equal
  // names.
  EXPECT_EQ(provider().calls(), (std::vector<std::string>{"move draft.txt to Docs", "rename draft.txt to final.txt",
                                                           "delete final.txt"}));
  EXPECT_FALSE(provider().item(target.remoteID));
  EXPECT_EQ(childNames(folder), (std::vector<std::string>{"final.txt"}));
  // The replaced node is marked as removed and not merely dropped from the list, so code that
  // still holds a pointer to it can tell.
  EXPECT_TRUE(locked([&](const TreeLock::Held&) { return replaced->removed; }));
}

TEST_F(EditsTest, RenameOverAFileWhereNamesAreUniqueStepsAsideFirst) {
  // With unique names the draft cannot take the name final.txt while the old file has it, so the
  // order of the test above is not possible here.
  uniqueNames = true;
  provider().addFile("draft.txt", provider().rootFolder(), "new");
  const CloudItem target = provider().addFile("final.txt", provider().rootFolder(), "old");
  const NodePtr draft = lookup(account(), "draft.txt");
  const NodePtr replaced = lookup(account(), "final.txt");
  provider().clearCalls();

  // The delete fails: the step aside is undone and the replaced file stays.
  provider().failNext("delete", std::make_exception_ptr(CloudError::offline()));
  EXPECT_EQ(rename(draft, account(), "final.txt", account(), replaced).error, ENETDOWN);
  EXPECT_TRUE(provider().item(target.remoteID));
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& item : provider().childrenOf("root")) out.push_back(item.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Exactly the two original names must be back. A temporary name left over from the step aside
  // would appear in this list.
  EXPECT_EQ(names(), (std::vector<std::string>{"draft.txt", "final.txt"}));

  const auto outcome = rename(draft, account(), "final.txt", account(), replaced);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"final.txt"}));
  // One file called final.txt could be either of the two. Its contents tell that the draft
  // survived and the old file was deleted.
  EXPECT_EQ(provider().contents(provider().childrenOf("root")[0].remoteID), "new");
}

// The way many editors save: write a hidden draft, then rename it over the real file. The remote
// file should get new contents and stay the same item, not be deleted and uploaded anew.
TEST_F(EditsTest, ANewFileOverARemoteFileReplacesItsContents) {
  const CloudItem target = provider().addFile("report.txt", provider().rootFolder(), "old contents");
  const NodePtr replaced = lookup(account(), "report.txt");
  const NodePtr draft = created(account(), ".report.txt.swp");
  ASSERT_EQ(write(draft, 0, "new contents").error, 0);
  close(draft);
  provider().clearCalls();

  const auto outcome = rename(draft, account(), "report.txt", account(), replaced);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.value<0>().bytes(), "report.txt");
  EXPECT_TRUE(provider().calls().empty()) << "nothing reaches the service before the upload";
  ASSERT_TRUE(record(draft));
  // The rename only redirects the pending upload: its target changes from a new file to replacing
  // the contents of the existing remote item.
  EXPECT_EQ(record(draft)->target, PendingUpload::Target::replace(target));

  settle();
  EXPECT_EQ(provider().calls(), (std::vector<std::string>{"replaceContents report.txt"}));
  // Read through the id the file had from the start, which shows that the remote item is still the
  // same one.
  EXPECT_EQ(provider().contents(target.remoteID), "new contents");
  EXPECT_EQ(provider().childrenOf("root").size(), 1u);
  // The draft's node has taken over the name, so programs that already hold it go on with the same
  // file.
  EXPECT_EQ(lookup(account(), "report.txt"), draft);
}

// The draft exists nowhere but in its staging file. If it were dropped before the service
// confirmed the rename, a failure would lose the data for good.
TEST_F(EditsTest, ARemoteFileOverANewFileKeepsTheNewFileUntilTheRenameSucceeded) {
  provider().addFile("remote.txt", provider().rootFolder(), "remote");
  const NodePtr remote = lookup(account(), "remote.txt");
  const NodePtr draft = created(account(), "draft.txt");
  ASSERT_EQ(write(draft, 0, "only here").error, 0);

  provider().failNext("rename", std::make_exception_ptr(CloudError::offline()));
  EXPECT_EQ(rename(remote, account(), "draft.txt", account(), draft).error, ENETDOWN);
  std::string bytes;
  EXPECT_EQ(read(draft, 0, 64, 64, &bytes).error, 0);
  EXPECT_EQ(bytes, "only here");
  EXPECT_TRUE(record(draft));

  const auto outcome = rename(remote, account(), "draft.txt", account(), draft);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.value<0>().bytes(), "draft.txt");
  // After the successful rename the draft's pending upload is gone. If it were kept, it would
  // later put a second draft.txt on the service.
  EXPECT_FALSE(record(draft));
  EXPECT_EQ(childNames(account()), (std::vector<std::string>{"draft.txt"}));
  // The draft never reached the service, so there is nothing to delete there.
  EXPECT_TRUE(provider().calls("delete").empty());
}

TEST_F(EditsTest, ANewFileIsRenamedAndRemovedWithoutRequests) {
  const CloudItem docs = provider().addFolder("Docs", provider().rootFolder());
  const NodePtr folder = lookup(account(), "Docs");
  const NodePtr draft = created(account(), "draft.txt");
  provider().clearCalls();
  // For a file not yet uploaded, a rename with a move changes just the record: its name and the
  // parent folder of its target. The later upload then goes straight to the right place.
  const auto outcome = rename(draft, account(), "moved.txt", folder);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.value<0>().bytes(), "moved.txt");
  ASSERT_TRUE(record(draft));
  EXPECT_EQ(record(draft)->name, "moved.txt");
  ASSERT_TRUE(record(draft)->target.parent());
  EXPECT_EQ(record(draft)->target.parent()->remoteID, docs.remoteID);

  ASSERT_EQ(remove(draft, folder, "moved.txt").error, 0);
  EXPECT_FALSE(record(draft));
  EXPECT_TRUE(provider().calls().empty()) << ::testing::PrintToString(provider().calls());
  // Moving the clock past the quiet period shows that the upload was dropped and not merely still
  // waiting.
  settle();
  EXPECT_TRUE(provider().calls("upload").empty());
}

// A new file whose record cannot be saved is not renamed: a crash would otherwise upload it under the
// name and in the folder it no longer has. Nothing changes, and once the record can be saved the rename
// goes through.
TEST_F(EditsTest, ARenameOfANewFileWhoseRecordCannotBeSavedFailsAndChangesNothing) {
  provider().addFolder("Docs", provider().rootFolder());
  const NodePtr folder = lookup(account(), "Docs");
  const NodePtr draft = created(account(), "draft.txt");
  ASSERT_TRUE(record(draft));
  const auto path = UploadQueue::recordURL(record(draft)->id);
  // The bytes of the record are kept so that the same record can be put back once the block is
  // lifted.
  const std::string saved = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // A directory where the record is: no save can put the record in its place.
  std::filesystem::remove(path);
  // The entry inside keeps the directory from being empty, so a plain remove of the path cannot
  // clear the way either.
  std::filesystem::create_directories(path / "blocked");

  EXPECT_EQ(rename(draft, account(), "moved.txt", folder).error, EIO);
  EXPECT_TRUE(lookup(account(), "draft.txt"));
  EXPECT_EQ(lookupOutcome(folder, "moved.txt").error, ENOENT);

  std::filesystem::remove_all(path);
  std::ofstream(path) << saved;
  ASSERT_EQ(rename(draft, account(), "moved.txt", folder).error, 0);
  ASSERT_TRUE(record(draft));
  EXPECT_EQ(record(draft)->name, "moved.txt");
  // Read from disk without draining the writer first: the record must already carry the new name
  // when the rename is answered, or a crash right after it would bring back the old one.
  const auto onDisk = UploadQueue::all();
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_EQ(onDisk.front().name, "moved.txt");
}

// What the uploads folder holds, but the lock.
std::vector<std::string> uploadsFolderFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(UploadQueue::directory(), ec)) {
    if (entry.path().filename() != ".resume.lock") names.push_back(entry.path().filename().string());
  }
  return names;
}

// A deletion answered is one a crash of the volume right after cannot undo: the deleted file's pending
// upload has no record left on disk by then, even when nothing else of the process runs afterwards,
// and neither has the new file whose upload just ended (its record says it is on its way).
TEST_F(EditsTest, ADeletedFilesPendingUploadHasNoRecordLeftWhenTheDeleteIsAnswered) {
  // Stops the writer's background work for the length of a scope. The destructor releases it even
  // when a failed ASSERT leaves the test early, so later tests do not inherit a stopped writer.
  struct HeldBackground {
    HeldBackground() { UploadRecordWriter::shared().holdBackgroundWork(true); }
    ~HeldBackground() { UploadRecordWriter::shared().holdBackgroundWork(false); }
  };
  provider().addFile("edited.txt", provider().rootFolder(), "service bytes");
  provider().addFile("mover.txt", provider().rootFolder(), "mover");
  provider().addFile("replaced.txt", provider().rootFolder(), "service bytes");
  // Overwrites the file as a program would. Cutting it to size 0 first means the remote contents
  // need not be read. A failed ASSERT in here ends this function only, not the test.
  const auto staged = [&](const NodePtr& node) {
    open(node);
    ASSERT_EQ(setSize(node, 0).error, 0);
    ASSERT_EQ(write(node, 0, "closed by the user").error, 0);
    close(node);
  };
  struct Case {
    const char* label;
    std::function<NodePtr()> file;
    std::function<int(const NodePtr&)> deletion;
    // True when the upload is to finish before the deletion, while the record on disk still says
    // that it is on its way.
    bool uploaded = false;
  };
  const std::vector<Case> cases = {
      {"a service file overwritten, then unlinked", [&] { return lookup(account(), "edited.txt"); },
       [&](const NodePtr& n) { return remove(n, account(), "edited.txt").error; }},
      {"a new file, then unlinked", [&] { return created(account(), "new.txt"); },
       [&](const NodePtr& n) { return remove(n, account(), "new.txt").error; }},
      {"a service file overwritten, then replaced by a rename", [&] { return lookup(account(), "replaced.txt"); },
       [&](const NodePtr& n) {
         return rename(lookup(account(), "mover.txt"), account(), "replaced.txt", account(), n).error;
       }},
      {"a new file just uploaded, then unlinked", [&] { return created(account(), "landed.txt"); },
       [&](const NodePtr& n) { return remove(n, account(), "landed.txt").error; }, /*uploaded=*/true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The file is looked up or created before the background work is held; what follows in the
    // inner scope runs without it.
    const NodePtr node = c.file();
    {
      const HeldBackground held;
      staged(node);
      if (c.uploaded) {
        // The upload ends while the background work is held, so cleaning up its record cannot
        // happen there and the record is still on disk for the deletion to deal with.
        settle();
        ASSERT_EQ(provider().calls("upload").size(), 1u);
        provider().clearCalls();
      } else {
        UploadRecordWriter::shared().drain();
      }
      // Makes sure that there is a record to get rid of. Without it the checks after the deletion
      // would pass even if the deletion did nothing about records.
      ASSERT_EQ(UploadQueue::all().size(), 1u);
      ASSERT_EQ(c.deletion(node), 0);
      // There is deliberately no drain between the deletion and this check: the record has to be
      // gone by the time of the answer.
      EXPECT_TRUE(UploadQueue::all().empty()) << "a crash now would upload the deleted file again";
      EXPECT_TRUE(uploadsFolderFiles().empty()) << ::testing::PrintToString(uploadsFolderFiles());
    }
    // The writer works again from here on. Two minutes give a forgotten upload time to start and
    // show up in the calls.
    settle(120);
    EXPECT_TRUE(provider().calls("replaceContents").empty());
    EXPECT_TRUE(provider().calls("upload").empty());
  }
}

TEST_F(EditsTest, AFolderWithChildrenIsNotRemoved) {
  const CloudItem full = provider().addFolder("Full", provider().rootFolder());
  provider().addFile("inside.txt", full, "x");
  const CloudItem quiet = provider().addFolder("Quiet", provider().rootFolder());
  const NodePtr fullNode = lookup(account(), "Full");
  const NodePtr quietNode = lookup(account(), "Quiet");
  CapacityPacker packer;
  ASSERT_EQ(enumerate(quietNode, 0, false, packer).error, 0);  // listed empty, and fresh

  EXPECT_EQ(remove(fullNode, account(), "Full").error, ENOTEMPTY);
  // Someone else adds a file: the cached list still says empty, the service does not.
  provider().addFile("added elsewhere.txt", quiet, "y");
  // The cached list is fresh and empty, so ENOTEMPTY can only come from asking the service again
  // before the delete. Trusting the cache would delete a file the user has never seen.
  EXPECT_EQ(remove(quietNode, account(), "Quiet").error, ENOTEMPTY);
  EXPECT_TRUE(provider().calls("delete").empty());
  EXPECT_TRUE(provider().item(quiet.remoteID));
}

TEST_F(EditsTest, AnEmptyFolderIsDeleted) {
  const CloudItem empty = provider().addFolder("Empty", provider().rootFolder());
  const NodePtr node = lookup(account(), "Empty");
  ASSERT_EQ(remove(node, account(), "Empty").error, 0);
  EXPECT_FALSE(provider().item(empty.remoteID));
  EXPECT_EQ(lookupOutcome(account(), "Empty").error, ENOENT);
  // An account folder is refused with EPERM, as it stands for the account and is no folder on the
  // service.
  EXPECT_EQ(remove(account(), root(), "x").error, EPERM);
}

TEST_F(EditsTest, Resizes) {
  provider().addFile("ten.txt", provider().rootFolder(), "0123456789");
  provider().addFile("other.txt", provider().rootFolder(), "abcdef");
  const NodePtr ten = lookup(account(), "ten.txt");
  const NodePtr other = lookup(account(), "other.txt");
  // Clears the requests of the lookups, so that the check for readRange below covers the resizes
  // alone.
  provider().clearCalls();

  // The same size without staging: nothing is staged.
  auto outcome = setSize(ten, 10);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.value<0>().size, 10u);
  EXPECT_FALSE(record(ten));

  // Size 0 stages an empty file without reading the remote content.
  outcome = setSize(other, 0);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.value<0>().size, 0u);
  // Has to come before the resize to 4, which keeps part of the contents and so needs the remote
  // bytes.
  EXPECT_TRUE(provider().calls("readRange").empty());
  ASSERT_TRUE(record(other));

  // Another size keeps the content up to it.
  outcome = setSize(ten, 4);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.value<0>().size, 4u);
  std::string bytes;
  EXPECT_EQ(read(ten, 0, 64, 64, &bytes).error, 0);
  // Cutting "0123456789" to four bytes keeps "0123", read back from the staged file.
  EXPECT_EQ(bytes, "0123");

  // Folders, and requests without a size, answer the attributes unchanged.
  Awaited<fsk::ItemAttributes> noSize;
  volume()->setAttributes(fsk::SetAttributesRequest{}, ten, noSize.reply());
  EXPECT_EQ(noSize.get().value<0>().size, 4u);
  // The size asked for a folder is ignored: the request succeeds and answers the attributes of a
  // directory.
  EXPECT_EQ(setSize(account(), 5).value<0>().type, fsk::ItemType::directory);
}

// A program's temporary file: created or opened, written, unlinked, and still used through its handle.
TEST_F(EditsTest, AFileUnlinkedWhileOpenStaysUsableThroughItsHandleAndIsNeverUploaded) {
  struct Case {
    const char* label;
    bool remote;
  };
  for (const Case c : {Case{"remote file", true}, Case{"new file", false}}) {
    SCOPED_TRACE(c.label);
    const std::string name = c.remote ? "remote.tmp" : "new.tmp";
    // Added before the account folder's first listing.
    if (c.remote) provider().addFile(name, provider().rootFolder(), "remote bytes");
    const NodePtr node = c.remote ? lookup(account(), name) : created(account(), name);
    open(node);
    ASSERT_EQ(write(node, 0, "temp bytes").error, 0);
    provider().clearCalls();

    EXPECT_EQ(attributes(node).linkCount, 1u);
    ASSERT_EQ(remove(node, account(), name).error, 0);
    // The handle still works, but no name leads to the file any more, which a link count of zero
    // tells the program.
    EXPECT_EQ(attributes(node).linkCount, 0u);
    // The remote file is deleted on the service at once, without waiting for the handle to close.
    // The new file was never there, so no request is due.
    EXPECT_EQ(provider().calls("delete").size(), c.remote ? 1u : 0u);
    // Record files are written in order by one writer: the removal is queued behind the last save.
    UploadRecordWriter::shared().drain();
    EXPECT_TRUE(UploadQueue::all().empty()) << "a record left could be resumed after a crash";
    std::string bytes;
    ASSERT_EQ(read(node, 0, 64, 64, &bytes).error, 0);
    // Only the first ten bytes are compared, as the two cases differ in length: "remote bytes" has
    // twelve bytes, so after the write "es" still follows "temp bytes".
    EXPECT_EQ(bytes.substr(0, 10), "temp bytes");
    // Nine bytes written at offset 4 end at 13, so the result is "temp-was-here" in both cases and
    // the resize to 13 leaves nothing behind it.
    ASSERT_EQ(write(node, 4, "-was-here").error, 0);
    ASSERT_EQ(setSize(node, 13).error, 0);
    ASSERT_EQ(read(node, 0, 64, 64, &bytes).error, 0);
    EXPECT_EQ(bytes, "temp-was-here");
    EXPECT_EQ(attributes(node).size, 13u);

    close(node);
    settle(120);
    EXPECT_TRUE(provider().calls("upload").empty());
    EXPECT_TRUE(provider().calls("replaceContents").empty());
    // With the last handle closed nothing can reach the contents any more, so the node must have
    // let go of its staging file.
    EXPECT_FALSE(locked([&](const TreeLock::Held&) { return FileUpload::of(*node).staging() != nullptr; }));
  }
  UploadRecordWriter::shared().drain();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(UploadQueue::directory(), ec)) {
    EXPECT_EQ(entry.path().filename(), ".resume.lock") << "left in the uploads folder";
  }
}

}  // namespace
}  // namespace qm::fs::testing

namespace qm::fs::testing {
namespace {

// Edits of a file whose upload is in flight, answered by the service but not yet back.

TEST_F(EditsTest, AFileDeletedDuringItsFirstUploadStaysDeletedAndItsFolderCanGo) {
  const CloudItem folderItem = provider().addFolder("X", provider().rootFolder());
  const NodePtr folder = lookup(account(), "X");
  const NodePtr file = created(folder, "a.bin");
  // At this point the service already has the file while the volume has not yet heard so. Dropping
  // the pending upload is not enough then: the remote file has to go as well.
  const auto gate = uploading(file, "contents", "upload:done");

  Awaited<> removed;
  // Sent without the blocking helper, since the answer may depend on the gate, which this same
  // thread opens below.
  volume()->removeItem(file, fsk::FileName::fromString("a.bin"), folder, removed.reply());
  waitAnsweredOrHeld(removed);
  gate->open();
  EXPECT_EQ(removed.get().error, 0);
  EXPECT_TRUE(remoteFiles(folderItem.remoteID).empty());
  // This remove answers ENOTEMPTY if the upload has left a file in the folder, so it also checks
  // the deletion on the side of the service.
  EXPECT_EQ(remove(folder, account(), "X").error, 0);
  settle();
  EXPECT_TRUE(remoteFiles("root").empty());
}

TEST_F(EditsTest, AFileReplacedByRenameDuringItsFirstUploadLeavesOneFileWithTheNewContent) {
  // With unique names the finished upload of the old file would be in the way of the new one,
  // which has to end up under the same name.
  uniqueNames = true;
  const NodePtr old = created(account(), "a.bin");
  const auto gate = uploading(old, "old", "upload:done");
  const NodePtr draft = created(account(), ".a.bin.tmp");
  ASSERT_EQ(write(draft, 0, "new").error, 0);
  close(draft);

  Awaited<fsk::FileName> renamed;
  volume()->renameItem(draft, account(), {}, fsk::FileName::fromString("a.bin"), account(), old, renamed.reply());
  waitAnsweredOrHeld(renamed);
  gate->open();
  EXPECT_EQ(renamed.get().error, 0);
  settle();
  // One entry with the contents "new" rules out both a second file from the first upload and an
  // old upload that won over the draft.
  EXPECT_EQ(remoteFiles("root"), (std::vector<std::string>{"a.bin: new"}));
  EXPECT_EQ(childNames(account()), (std::vector<std::string>{"a.bin"}));
}

TEST_F(EditsTest, AFileMovedOutOfAFolderDuringItsFirstUploadLandsOnceWhereItWasMoved) {
  provider().addFolder("X", provider().rootFolder());
  const NodePtr folder = lookup(account(), "X");
  const NodePtr file = created(folder, "a.bin");
  // The upload is held with folder X as its destination, and the move changes that destination
  // before the attempt has ended.
  const auto gate = uploading(file, "contents", "upload");

  Awaited<fsk::FileName> moved;
  volume()->renameItem(file, folder, {}, fsk::FileName::fromString("a.bin"), account(), nullptr, moved.reply());
  waitAnsweredOrHeld(moved);
  gate->open();
  EXPECT_EQ(moved.get().error, 0);
  // Succeeds only if the file is not in X, neither in the tree nor on the service. Had the upload
  // landed there after the move, the folder would not be empty.
  EXPECT_EQ(remove(folder, account(), "X").error, 0);
  settle();
  EXPECT_EQ(remoteFiles("root"), (std::vector<std::string>{"a.bin: contents"}));
}

TEST_F(EditsTest, AnUploadRefusedBecauseTheFileChangedSizeMeanwhileIsRedoneWithoutAFailure) {
  provider().addFile("log.txt", provider().rootFolder(), "v1");
  const NodePtr file = lookup(account(), "log.txt");
  const auto gate = uploading(file, "v2", "replaceContents");
  open(file);
  // Written at offset 2, right behind "v2", while the attempt with the shorter contents is still
  // held. The file is now "v2 and more".
  ASSERT_EQ(write(file, 2, " and more").error, 0);
  close(file);

  // Starts collecting just before the gate opens, so the lines are those logged while the refused
  // attempt is dealt with.
  ErrorLines errors;
  // The same kind of error puts a file in the failed state when its name is refused. Here the
  // contents changed during the attempt, so it must count as outdated and not as failed.
  gate->open(std::make_exception_ptr(
      CloudError::http(400, "Content-Range total does not match X-Upload-Content-Length.")));
  // Waits without moving the clock, so the refused attempt is finished but the next one is not yet
  // due. That makes the waiting state below visible.
  volume()->writeBack()->waitIdle();
  EXPECT_TRUE(errors.lines().empty()) << ::testing::PrintToString(errors.lines());
  ASSERT_TRUE(record(file));
  EXPECT_EQ(record(file)->state, PendingUpload::State::waiting());
  settle();
  EXPECT_EQ(remoteFiles("root"), (std::vector<std::string>{"log.txt: v2 and more"}));
}

}  // namespace
}  // namespace qm::fs::testing
