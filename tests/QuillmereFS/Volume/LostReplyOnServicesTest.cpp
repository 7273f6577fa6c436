// A new file's first upload reaches the service, but its reply is lost: the volume does not know
// whether the file exists there. Then the user overwrites, deletes or renames the file, before or after
// a listing has shown the stored file, with or without a restart of the volume before the retry. On
// each service, through its real provider and fake, the service and the volume must end with the file
// once, where the user put it, holding the user's last bytes, or with no file at all after a delete;
// and nothing of it must be left in the uploads folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/BundleInfo.h"
#include "Platform/Http/CurlTransport.h"
#include "QuillmereFS/WriteBack/UploadRecordWriter.h"
#include "QuillmereFS/WriteBack/WriteBack.h"
#include "QuillmereKit/Auth/TokenEndpoint.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Content/RangeReading.h"
#include "QuillmereKit/State/UploadQueue.h"
#include "tests/QuillmereFS/FakeServices.h"
#include "tests/QuillmereFS/Volume/VolumeFixture.h"

namespace qm::fs::testing {
namespace {

std::string pattern(std::size_t size, int step) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * static_cast<std::size_t>(step) + 1);
  return bytes;
}

// Files by name with their bytes, as a failure shows them: each file's size and a digest of its bytes.
using Files = std::map<std::string, std::string>;
std::string digestOf(const std::string& bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%016zx", std::hash<std::string>()(bytes));
  return std::to_string(bytes.size()) + " bytes #" + text;
}
Files digests(const Files& files) {
  Files out;
  for (const auto& [name, bytes] : files) out[name] = digestOf(bytes);
  return out;
}

std::vector<std::string> uploadsFolder() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(UploadQueue::directory(), ec)) {
    if (entry.path().filename() != ".resume.lock") names.push_back(entry.path().filename().string());
  }
  return names;
}

template <class Service>
class LostReplyOnServicesTest : public VolumeFixture {
 public:
  using ServiceType = Service;

  LostReplyOnServicesTest() {
    BundleInfo::setMain(service.info());
    accounts = {account};
    makeProvider = [this](const CloudAccount& a, std::shared_ptr<TokenManager>) { return provider(a); };
  }

  std::shared_ptr<CloudProvider> provider(const CloudAccount& a) {
    return ProviderFactory::make(
        a,
        std::make_shared<TokenManager>(a.id, Service::kKind, OAuthTokens{.accessToken = service.token()}, false,
                                       TokenEndpoint(transport, clock_)),
        transport);
  }

  // A new file written and closed in the account's folder.
  NodePtr createAndClose(const NodePtr& folder, const std::string& name, const std::string& bytes) {
    const auto made = create(folder, name, fsk::ItemType::file);
    EXPECT_EQ(made.error, 0) << name;
    const auto node = std::dynamic_pointer_cast<Node>(made.template value<0>());
    EXPECT_EQ(write(node, 0, bytes).error, 0);
    close(node);
    return node;
  }
  void overwrite(const NodePtr& node, const std::string& bytes) {
    open(node);
    EXPECT_EQ(setSize(node, 0).error, 0);
    EXPECT_EQ(write(node, 0, bytes).error, 0);
    close(node);
  }
  // Moves the clock and lets every upload that becomes due, and every deletion, run to its end.
  void settle(double seconds) {
    advance(seconds);
    volume()->writeBack()->waitIdle();
    UploadRecordWriter::shared().drain();
  }
  // The first upload of a file goes out, lands at the service, and its reply is lost.
  void loseTheFirstReply() {
    service.contentServer().deferNext(Service::kCreateMethod, Service::kCreatePath);
    settle(WriteBack::kQuietPeriod);
    ASSERT_TRUE(service.contentServer().landDeferred()) << "the first attempt never went out";
  }

  // The files the volume lists in the folder, by name, with their sizes.
  std::map<std::string, std::uint64_t> inVolume(const NodePtr& folder) {
    relist(folder);
    CapacityPacker packer;
    EXPECT_EQ(enumerate(folder, 0, false, packer).error, 0);
    std::map<std::string, std::uint64_t> files;
    for (const auto& name : packer.names()) {
      if (name != "." && name != "..") files[name] = attributes(lookup(folder, name)).size;
    }
    return files;
  }

  // A folder of its own in the account, for one case.
  NodePtr newFolder(const std::string& name) {
    const auto made = this->create(this->accountFolder(), name, fsk::ItemType::directory);
    EXPECT_EQ(made.error, 0) << name;
    return std::dynamic_pointer_cast<Node>(made.template value<0>());
  }
  // The files the service holds in the account's folder of that name, with their bytes' digests.
  std::map<std::string, std::string> heldIn(const std::string& folderName) {
    const auto provider = this->provider(account);
    std::map<std::string, std::string> held;
    for (const auto& item : provider->listAll(provider->rootFolder())) {
      if (!item.isFolder || item.name != folderName) continue;
      for (const auto& child : provider->listAll(item)) {
        // A service that keeps two files of one name shows the second apart.
        const std::string name = held.contains(child.name) ? child.name + " (another)" : child.name;
        held[name] = digestOf(readRange(*provider, child, 0, child.size.value_or(0)));
      }
    }
    return held;
  }
  // What the volume shows in the folder now, without listing it again, with the digests of each file's
  // bytes as the volume reads them.
  std::map<std::string, std::string> shownNow(const NodePtr& folder) {
    CapacityPacker packer;
    EXPECT_EQ(enumerate(folder, 0, false, packer).error, 0);
    std::map<std::string, std::string> files;
    for (const auto& name : packer.names()) {
      if (name == "." || name == "..") continue;
      const NodePtr file = lookup(folder, name);
      std::string bytes;
      const auto size = file ? attributes(file).size : 0;
      if (file) {
        EXPECT_EQ(read(file, 0, size, size, &bytes).error, 0) << name;
      }
      files[name] = digestOf(bytes);
    }
    return files;
  }
  // How every case ends: the service holds `expected` in the folder, the volume shows the same once it
  // listed the folder again, and no upload record is left.
  void expectEndsAs(const NodePtr& folder, const std::string& folderName,
                    const std::map<std::string, std::string>& expected) {
    EXPECT_EQ(heldIn(folderName), digests(expected));
    relist(folder);
    EXPECT_EQ(shownNow(folder), digests(expected));
    EXPECT_TRUE(uploadsFolder().empty()) << ::testing::PrintToString(uploadsFolder());
  }
  // Waits (at most 10 s) until the service has seen `count` folder listings.
  void awaitListings(std::size_t count) {
    for (int i = 0; i < 1000 && service.listings() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(service.listings(), count) << "the listing never reached the service";
  }

  Service service;
  CloudAccount account = serviceAccount(Service::kKind);
  std::shared_ptr<HttpTransport> transport = std::make_shared<CurlTransport>();
};

TYPED_TEST_SUITE(LostReplyOnServicesTest, FakeServices, FakeServiceName);

// What the user does once the first upload's reply is lost.
enum class Step { overwrite, remove, rename, renameThenNewAtTheOldName };

struct Case {
  Step step;
  bool listedFirst;    // a listing has shown the stored file before the step
  bool restartBefore;  // the volume restarts between the step and the retry
};

std::string describe(const Case& c) {
  static const char* steps[] = {"overwrite", "rm", "mv", "mv, then a new file at the old name"};
  return std::string(steps[static_cast<int>(c.step)]) + (c.listedFirst ? ", after a listing" : ", before a listing") +
         (c.restartBefore ? ", restarted before the retry" : "");
}

TYPED_TEST(LostReplyOnServicesTest, WhatTheUserDidNextIsWhatTheServiceHoldsOnce) {
  std::vector<Case> cases;
  for (const Step step : {Step::overwrite, Step::remove, Step::rename, Step::renameThenNewAtTheOldName}) {
    for (const bool listedFirst : {false, true}) {
      for (const bool restartBefore : {false, true}) cases.push_back({step, listedFirst, restartBefore});
    }
  }
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    // Each case in a folder of its own, so that the cases leave nothing in each other's way.
    const NodePtr account = this->accountFolder();
    const std::string folderName = "case" + std::to_string(++round);
    const auto made = this->create(account, folderName, fsk::ItemType::directory);
    ASSERT_EQ(made.error, 0);
    NodePtr folder = std::dynamic_pointer_cast<Node>(made.template value<0>());
    const std::string first = pattern(5000, 3 + round);
    const std::string second = pattern(7000, 5 + round);
    this->createAndClose(folder, "v.txt", first);
    this->loseTheFirstReply();
    if (c.listedFirst) this->relist(folder);

    std::map<std::string, std::string> expected;
    const NodePtr file = this->lookup(folder, "v.txt");
    ASSERT_TRUE(file);
    switch (c.step) {
      case Step::overwrite:
        this->overwrite(file, second);
        expected = {{"v.txt", second}};
        break;
      case Step::remove:
        EXPECT_EQ(this->remove(file, folder, "v.txt").error, 0);
        break;
      case Step::rename:
        EXPECT_EQ(this->rename(file, folder, "renamed.txt", folder).error, 0);
        expected = {{"renamed.txt", first}};
        break;
      case Step::renameThenNewAtTheOldName:
        EXPECT_EQ(this->rename(file, folder, "s.txt", folder).error, 0);
        this->createAndClose(folder, "v.txt", second);
        expected = {{"s.txt", first}, {"v.txt", second}};
        break;
    }
    if (c.restartBefore) {
      this->restart();
      folder = this->lookup(this->accountFolder(), folderName);
      ASSERT_TRUE(folder);
    }
    this->settle(WriteBack::kRetryDelay);
    this->settle(WriteBack::kRetryDelay);  // a second round: nothing more may happen

    const auto provider = this->provider(this->account);
    std::map<std::string, std::string> held;
    for (const auto& item : provider->listAll(provider->rootFolder())) {
      if (item.isFolder && item.name == folderName) {
        for (const auto& child : provider->listAll(item)) {
          held[child.name] = readRange(*provider, child, 0, child.size.value_or(0));
        }
      }
    }
    EXPECT_EQ(held.size(), expected.size()) << ::testing::PrintToString(held.size());
    for (const auto& [name, bytes] : expected) {
      EXPECT_TRUE(held.contains(name)) << name;
      if (held.contains(name)) {
        EXPECT_TRUE(held[name] == bytes) << name << " holds other bytes";
      }
    }
    std::map<std::string, std::uint64_t> shown;
    for (const auto& [name, bytes] : expected) shown[name] = bytes.size();
    EXPECT_EQ(this->inVolume(folder), shown);
    EXPECT_TRUE(uploadsFolder().empty()) << ::testing::PrintToString(uploadsFolder());
  }
}

// After a lost reply and a restart, the resumed upload cannot reach the service at first and waits for
// its next attempt. The folder is listed meanwhile: it shows the file the lost reply made, which is
// this upload's file, and the user deletes it. Nothing brings it back.
TYPED_TEST(LostReplyOnServicesTest, AResumedUploadsFileListedAndDeletedMeanwhileStaysDeleted) {
  const NodePtr account = this->accountFolder();
  const auto made = this->create(account, "resumed", fsk::ItemType::directory);
  ASSERT_EQ(made.error, 0);
  NodePtr folder = std::dynamic_pointer_cast<Node>(made.template value<0>());
  this->createAndClose(folder, "v.txt", pattern(3000, 11));
  this->loseTheFirstReply();
  this->service.refuseNextUploadStep();  // the resumed upload's first attempt
  this->restart();
  folder = this->lookup(this->accountFolder(), "resumed");
  ASSERT_TRUE(folder);
  this->relist(folder);
  const NodePtr file = this->lookup(folder, "v.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(this->remove(file, folder, "v.txt").error, 0);
  for (int i = 0; i < 3; ++i) this->settle(WriteBack::kLargestResumeDelay);

  const auto provider = this->provider(this->account);
  for (const auto& item : provider->listAll(provider->rootFolder())) {
    if (item.isFolder && item.name == "resumed") {
      EXPECT_TRUE(provider->listAll(item).empty());
    }
  }
  EXPECT_TRUE(this->inVolume(folder).empty());
  EXPECT_TRUE(uploadsFolder().empty()) << ::testing::PrintToString(uploadsFolder());
}

// A reply that is only slow: the service stores the file at once, and a listing shows it while the reply
// still comes. The user then renames or deletes the file: the service and the volume end with what the
// user did, and the deleted file never shows again.
TYPED_TEST(LostReplyOnServicesTest, ARenameOrDeleteDuringASlowReplyIsWhatTheServiceHolds) {
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "rm" : "mv");
    const NodePtr account = this->accountFolder();
    const std::string folderName = remove ? "slow-rm" : "slow-mv";
    const auto made = this->create(account, folderName, fsk::ItemType::directory);
    ASSERT_EQ(made.error, 0);
    const NodePtr folder = std::dynamic_pointer_cast<Node>(made.template value<0>());
    const std::string bytes = pattern(3000, 7);
    this->createAndClose(folder, "v.txt", bytes);
    this->service.slowNextCreateReply();
    this->advance(WriteBack::kQuietPeriod);  // the attempt goes out; its reply is slow

    const auto provider = this->provider(this->account);
    const auto folderItem = [&] {
      for (const auto& item : provider->listAll(provider->rootFolder())) {
        if (item.isFolder && item.name == folderName) return item;
      }
      return CloudItem{};
    }();
    const auto stored = [&] { return provider->listAll(folderItem).size(); };
    for (int i = 0; i < 400 && stored() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stored(), 1u) << "the attempt never stored the file";
    this->relist(folder);
    const NodePtr file = this->lookup(folder, "v.txt");
    ASSERT_TRUE(file);
    if (remove) {
      EXPECT_EQ(this->remove(file, folder, "v.txt").error, 0);
    } else {
      EXPECT_EQ(this->rename(file, folder, "renamed.txt", folder).error, 0);
    }
    this->settle(WriteBack::kRetryDelay);

    std::map<std::string, std::uint64_t> shown;
    std::vector<std::string> held;
    for (const auto& child : provider->listAll(folderItem)) held.push_back(child.name);
    if (!remove) {
      shown = {{"renamed.txt", bytes.size()}};
      EXPECT_EQ(held, std::vector<std::string>{"renamed.txt"});
    } else {
      EXPECT_TRUE(held.empty()) << ::testing::PrintToString(held);
    }
    EXPECT_EQ(this->inVolume(folder), shown);
    EXPECT_TRUE(uploadsFolder().empty()) << ::testing::PrintToString(uploadsFolder());
  }
}

// A listing of the folder is asked while a new file's upload has a lost reply; its answer comes late,
// after the user deleted or renamed the file and the service did so. What the user did stays: the
// deleted file does not come back, a new file of its name is a new file, and nothing else is left.
TYPED_TEST(LostReplyOnServicesTest, ALateListingNeverUndoesWhatTheUserDidMeanwhile) {
  enum class Step { remove, rename, removeThenNew };
  int round = 0;
  for (const Step step : {Step::remove, Step::rename, Step::removeThenNew}) {
    SCOPED_TRACE(step == Step::remove ? "rm" : step == Step::rename ? "mv" : "rm, then a new file of that name");
    const std::string folderName = "late" + std::to_string(++round);
    const NodePtr folder = this->newFolder(folderName);
    ASSERT_TRUE(folder);
    const std::string first = pattern(3000, 3 + round);
    const std::string second = pattern(2000, 7 + round);
    const NodePtr file = this->createAndClose(folder, "v.txt", first);
    this->loseTheFirstReply();

    const std::size_t listed = this->service.listings();
    this->service.slowNextListing();
    const ListingTask listing = this->locked(
        [&](const TreeLock::Held& held) { return this->volume()->tree()->joinListingLocked(folder, false, held); });
    this->awaitListings(listed + 1);  // answered by the service now; the answer arrives in seconds
    std::map<std::string, std::string> expected;
    switch (step) {
      case Step::remove:
        EXPECT_EQ(this->remove(file, folder, "v.txt").error, 0);
        break;
      case Step::rename:
        EXPECT_EQ(this->rename(file, folder, "renamed.txt", folder).error, 0);
        expected = {{"renamed.txt", first}};
        break;
      case Step::removeThenNew:
        EXPECT_EQ(this->remove(file, folder, "v.txt").error, 0);
        this->settle(0);  // the deletion reaches the service
        this->createAndClose(folder, "v.txt", second);
        expected = {{"v.txt", second}};
        break;
    }
    this->settle(0);
    try {
      listing.wait();
    } catch (...) {
      ADD_FAILURE() << "the late listing failed";
    }
    EXPECT_EQ(this->shownNow(folder), digests(expected)) << "as the late listing left the folder";
    this->settle(WriteBack::kQuietPeriod);
    this->settle(WriteBack::kRetryDelay);
    this->expectEndsAs(folder, folderName, expected);
  }
}

// The user deletes a new file whose upload's reply was lost while the service refuses deletes, then
// makes a new file of that name, with other bytes or the same ones (a file copied again), with or
// without a restart before the service is back. The new file goes to the name the user gave once the
// deletion is done, and the deletion never takes it.
TYPED_TEST(LostReplyOnServicesTest, ANewFileWhereADeletionWaitsGoesToItsNameAfterTheDeletion) {
  int round = 0;
  for (const bool sameBytes : {false, true}) {
    for (const bool restartBefore : {false, true}) {
      SCOPED_TRACE(std::string(sameBytes ? "the same bytes" : "other bytes") +
                   (restartBefore ? ", restarted before the service is back" : ""));
      const std::string folderName = "owner" + std::to_string(++round);
      NodePtr folder = this->newFolder(folderName);
      ASSERT_TRUE(folder);
      const std::string first = pattern(3000, 5 + round);
      const std::string second = sameBytes ? first : pattern(4000, 9 + round);
      const NodePtr file = this->createAndClose(folder, "v.txt", first);
      this->loseTheFirstReply();
      // The deletion's first attempt, and its attempt before the new file's first upload.
      this->service.failNextDeletes(2);
      EXPECT_EQ(this->remove(file, folder, "v.txt").error, 0);
      this->settle(0);
      this->createAndClose(folder, "v.txt", second);
      this->settle(WriteBack::kQuietPeriod);
      EXPECT_EQ(this->heldIn(folderName), digests({{"v.txt", first}}))
          << "nothing goes to that name while the deletion there waits";
      if (restartBefore) {
        this->restart();
        folder = this->lookup(this->accountFolder(), folderName);
        ASSERT_TRUE(folder);
      }
      this->settle(WriteBack::kRetryDelay);
      this->settle(WriteBack::kRetryDelay);

      const std::map<std::string, std::string> expected{{"v.txt", second}};
      this->expectEndsAs(folder, folderName, expected);
    }
  }
}

// `mv a.txt b.txt` over a b.txt whose upload's reply was lost, or whose deletion waits at the service;
// a.txt uploaded already or new itself; with or without a restart before a.txt's upload. The rename
// succeeds and b.txt ends as one file holding a.txt's bytes.
TYPED_TEST(LostReplyOnServicesTest, ARenameOverAFileWhoseUploadsEndIsUnknownReplacesIt) {
  struct Case {
    bool aUploaded;
    bool bDeletionWaits;  // b.txt was deleted and the service refused its deletion
    bool restartBefore;
  };
  const std::vector<Case> cases = {
      {true, false, false}, {false, false, false}, {true, true, false}, {false, true, false}, {false, true, true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.aUploaded ? "a.txt uploaded" : "a.txt new") +
                 (c.bDeletionWaits ? ", b.txt deleted and its deletion waiting" : ", b.txt's reply lost") +
                 (c.restartBefore ? ", restarted before the upload" : ""));
    const std::string folderName = "over" + std::to_string(++round);
    NodePtr folder = this->newFolder(folderName);
    ASSERT_TRUE(folder);
    const std::string aBytes = pattern(2500, 3 + round);
    const std::string bBytes = pattern(3500, 11 + round);
    NodePtr a;
    if (c.aUploaded) {
      a = this->createAndClose(folder, "a.txt", aBytes);
      this->settle(WriteBack::kQuietPeriod);
      ASSERT_TRUE(this->heldIn(folderName).contains("a.txt"));
    }
    const NodePtr b = this->createAndClose(folder, "b.txt", bBytes);
    this->loseTheFirstReply();
    NodePtr over = b;
    if (c.bDeletionWaits) {
      this->service.failNextDeletes(1);
      EXPECT_EQ(this->remove(b, folder, "b.txt").error, 0);
      this->settle(0);
      over = nullptr;
    }
    if (!c.aUploaded) a = this->createAndClose(folder, "a.txt", aBytes);  // not uploaded yet
    EXPECT_EQ(this->rename(a, folder, "b.txt", folder, over).error, 0);
    if (c.restartBefore) {
      this->restart();
      folder = this->lookup(this->accountFolder(), folderName);
      ASSERT_TRUE(folder);
    }
    this->settle(WriteBack::kQuietPeriod);
    this->settle(WriteBack::kRetryDelay);
    this->settle(WriteBack::kRetryDelay);

    const std::map<std::string, std::string> expected{{"b.txt", aBytes}};
    this->expectEndsAs(folder, folderName, expected);
  }
}

// A new file's first request never arrives; meanwhile another device puts a file of that name there,
// holding what the user then writes into the new file. The next attempt must not take that file for
// this one for holding the bytes it is about to send: only what the claim names is this file.
TYPED_TEST(LostReplyOnServicesTest, AFileIsNeverTakenForHoldingTheBytesAboutToBeSent) {
  const NodePtr account = this->accountFolder();
  const std::string mine = pattern(1500, 13);
  const std::string theirs = pattern(1700, 17);
  const NodePtr file = this->createAndClose(account, "c6.txt", mine);
  this->service.contentServer().deferNext(TypeParam::kCreateMethod, TypeParam::kCreatePath);
  this->settle(WriteBack::kQuietPeriod);  // the request is held and never lands
  this->service.seed("c6.txt", theirs);   // another device's file
  this->overwrite(file, theirs);
  this->settle(WriteBack::kQuietPeriod);
  this->settle(WriteBack::kRetryDelay);

  const auto provider = this->provider(this->account);
  std::vector<std::string> holdingTheirs;
  bool theirsKept = false;
  for (const auto& item : provider->listAll(provider->rootFolder())) {
    if (item.isFolder) continue;
    const std::string bytes = readRange(*provider, item, 0, item.size.value_or(0));
    if (bytes == theirs) holdingTheirs.push_back(item.name);
    theirsKept = theirsKept || (item.name == "c6.txt" && bytes == theirs);
  }
  EXPECT_TRUE(theirsKept);
  EXPECT_EQ(holdingTheirs.size(), 2u) << "the other device's file and this one: "
                                      << ::testing::PrintToString(holdingTheirs);
  EXPECT_TRUE(uploadsFolder().empty()) << ::testing::PrintToString(uploadsFolder());
}

// A delete, rename, move or folder creation reaches the service, and its reply is lost: a server error
// after the service did it (on OneDrive a deletion's repeat then meets the item gone). The volume looks
// before it answers: the change is in effect, so rm, mv, rmdir and mkdir succeed, the volume shows what
// the service holds, and a waiting upload of a deleted file ends with it.
enum class Edit { rm, rmWithUploadWaiting, rename, move, rmdir, mkdir };

TYPED_TEST(LostReplyOnServicesTest, AChangeWhoseReplyIsLostIsSettledByLooking) {
  static const char* names[] = {"rm", "rm, an upload waiting", "mv to a new name", "mv to another folder",
                                "rmdir", "mkdir"};
  const auto provider = this->provider(this->account);
  const auto heldIn = [&](const std::vector<std::string>& path) {
    CloudItem folder = provider->rootFolder();
    for (const auto& name : path) {
      for (const auto& item : provider->listAll(folder)) {
        if (item.isFolder && item.name == name) folder = item;
      }
      if (folder.name != name) return std::set<std::string>{"(no folder " + name + ")"};
    }
    std::set<std::string> held;
    for (const auto& item : provider->listAll(folder)) held.insert(item.name);
    return held;
  };
  const auto shown = [&](const NodePtr& folder) {
    std::set<std::string> names;
    for (const auto& [name, size] : this->inVolume(folder)) names.insert(name);
    return names;
  };
  int round = 0;
  for (const Edit edit : {Edit::rm, Edit::rmWithUploadWaiting, Edit::rename, Edit::move, Edit::rmdir, Edit::mkdir}) {
    SCOPED_TRACE(names[static_cast<int>(edit)]);
    const std::string folderName = "lost" + std::to_string(++round);
    const auto made = this->create(this->accountFolder(), folderName, fsk::ItemType::directory);
    ASSERT_EQ(made.error, 0);
    const NodePtr folder = std::dynamic_pointer_cast<Node>(made.template value<0>());
    NodePtr file;
    NodePtr sub;
    if (edit == Edit::rmdir || edit == Edit::move) {
      const auto subMade = this->create(folder, "sub", fsk::ItemType::directory);
      ASSERT_EQ(subMade.error, 0);
      sub = std::dynamic_pointer_cast<Node>(subMade.template value<0>());
    }
    if (edit != Edit::rmdir && edit != Edit::mkdir) {
      this->createAndClose(folder, "f.txt", pattern(2000, 3 + round));
      this->settle(WriteBack::kQuietPeriod);
      file = this->lookup(folder, "f.txt");
      ASSERT_TRUE(file);
    }
    if (edit == Edit::rmWithUploadWaiting) {
      this->service.refuseNextUploadStep();
      this->overwrite(file, pattern(3000, 9));
      this->settle(WriteBack::kQuietPeriod);
      ASSERT_FALSE(uploadsFolder().empty()) << "no upload waits";
    }

    std::set<std::string> expected;
    switch (edit) {
      case Edit::rm:
      case Edit::rmWithUploadWaiting:
        this->service.loseNextReply(Change::remove);
        EXPECT_EQ(this->remove(file, folder, "f.txt").error, 0);
        break;
      case Edit::rename:
        this->service.loseNextReply(Change::relocate);
        EXPECT_EQ(this->rename(file, folder, "g.txt", folder).error, 0);
        expected = {"g.txt"};
        break;
      case Edit::move:
        this->service.loseNextReply(Change::relocate);
        EXPECT_EQ(this->rename(file, folder, "f.txt", sub).error, 0);
        expected = {"sub"};
        break;
      case Edit::rmdir:
        this->service.loseNextReply(Change::remove);
        EXPECT_EQ(this->remove(sub, folder, "sub").error, 0);
        break;
      case Edit::mkdir:
        this->service.loseNextReply(Change::makeFolder);
        EXPECT_EQ(this->create(folder, "made", fsk::ItemType::directory).error, 0);
        expected = {"made"};
        break;
    }
    EXPECT_EQ(shown(folder), expected) << "at once";
    this->settle(WriteBack::kRetryDelay);
    this->settle(WriteBack::kRetryDelay);

    EXPECT_EQ(heldIn({folderName}), expected);
    EXPECT_EQ(shown(folder), expected);
    if (edit == Edit::move) {
      EXPECT_EQ(heldIn({folderName, "sub"}), std::set<std::string>{"f.txt"});
      EXPECT_EQ(shown(sub), std::set<std::string>{"f.txt"});
    }
    EXPECT_TRUE(uploadsFolder().empty()) << ::testing::PrintToString(uploadsFolder());
  }
}

// A file whose first upload's reply was lost is deleted: its record becomes the deletion of what that
// upload made. The deletion's first attempt fails, and meanwhile its folder is deleted at the service
// (by another device), taking the file with it. The deletion is done: its record ends.
TYPED_TEST(LostReplyOnServicesTest, ADeletionWhoseFolderIsGoneEnds) {
  const auto made = this->create(this->accountFolder(), "gone", fsk::ItemType::directory);
  ASSERT_EQ(made.error, 0);
  const NodePtr folder = std::dynamic_pointer_cast<Node>(made.template value<0>());
  this->createAndClose(folder, "v.txt", pattern(3000, 5));
  this->loseTheFirstReply();
  const NodePtr file = this->lookup(folder, "v.txt");
  ASSERT_TRUE(file);
  this->service.refuseNextLookUp();
  EXPECT_EQ(this->remove(file, folder, "v.txt").error, 0);
  this->settle(0);
  ASSERT_FALSE(uploadsFolder().empty()) << "the deletion's first attempt did not fail";

  const auto provider = this->provider(this->account);
  for (const auto& item : provider->listAll(provider->rootFolder())) {
    if (item.isFolder && item.name == "gone") provider->deleteItem(item);
  }
  this->settle(WriteBack::kFirstResumeDelay);
  this->settle(2 * WriteBack::kFirstResumeDelay);
  EXPECT_TRUE(uploadsFolder().empty()) << ::testing::PrintToString(uploadsFolder());
}

// A file whose first upload's reply was lost is deleted while its record cannot be saved: the deletion
// fails with EIO and changes nothing, since the record on disk would upload the file again after a
// crash. Once the record can be saved, the deletion goes through and nothing of the file is left.
TYPED_TEST(LostReplyOnServicesTest, ADeletionWhoseRecordCannotBeSavedChangesNothing) {
  const auto made = this->create(this->accountFolder(), "unsaved", fsk::ItemType::directory);
  ASSERT_EQ(made.error, 0);
  const NodePtr folder = std::dynamic_pointer_cast<Node>(made.template value<0>());
  const std::string bytes = pattern(3000, 7);
  this->createAndClose(folder, "v.txt", bytes);
  this->loseTheFirstReply();
  const NodePtr file = this->lookup(folder, "v.txt");
  ASSERT_TRUE(file);
  // A directory where the record is: no save can put the record in its place.
  std::filesystem::path record;
  for (const auto& name : uploadsFolder()) {
    if (name.ends_with(".json")) record = UploadQueue::directory() / name;
  }
  ASSERT_FALSE(record.empty());
  const std::string saved = [&] {
    std::ifstream in(record);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::filesystem::remove(record);
  std::filesystem::create_directories(record / "blocked");

  EXPECT_EQ(this->remove(file, folder, "v.txt").error, EIO);
  std::filesystem::remove_all(record);
  std::ofstream(record) << saved;
  EXPECT_EQ(this->inVolume(folder), (std::map<std::string, std::uint64_t>{{"v.txt", bytes.size()}}));
  EXPECT_EQ(this->remove(file, folder, "v.txt").error, 0);
  this->settle(WriteBack::kRetryDelay);
  this->settle(WriteBack::kRetryDelay);
  const auto provider = this->provider(this->account);
  for (const auto& item : provider->listAll(provider->rootFolder())) {
    if (item.isFolder && item.name == "unsaved") {
      EXPECT_TRUE(provider->listAll(item).empty());
    }
  }
  EXPECT_TRUE(this->inVolume(folder).empty());
  EXPECT_TRUE(uploadsFolder().empty()) << ::testing::PrintToString(uploadsFolder());
}

// A file the service holds is changed here while its upload cannot go, and another device deletes it
// meanwhile: into the service's trash, where it keeps one, or for good. The replace meets the file
// gone: what was written here goes up as a new file at its place, so nothing the user wrote is lost,
// and the record ends.
TYPED_TEST(LostReplyOnServicesTest, AChangedFileDeletedElsewhereKeepsWhatWasWrittenHere) {
  const bool keepsATrash = TypeParam::kKind == ProviderKind::googleDrive;
  for (const bool forGood : keepsATrash ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
    SCOPED_TRACE(forGood ? "deleted for good" : "deleted");
    const std::string folderName = forGood ? "elsewhere-for-good" : "elsewhere";
    const auto made = this->create(this->accountFolder(), folderName, fsk::ItemType::directory);
    ASSERT_EQ(made.error, 0);
    const NodePtr folder = std::dynamic_pointer_cast<Node>(made.template value<0>());
    this->createAndClose(folder, "v.txt", pattern(2000, 3));
    this->settle(WriteBack::kQuietPeriod);
    const NodePtr file = this->lookup(folder, "v.txt");
    ASSERT_TRUE(file);
    const std::string written = pattern(3000, 7);
    this->service.refuseNextUploadStep();
    this->overwrite(file, written);
    this->settle(WriteBack::kQuietPeriod);
    ASSERT_FALSE(uploadsFolder().empty()) << "no upload waits";

    const auto provider = this->provider(this->account);
    const auto folderItem = [&] {
      for (const auto& item : provider->listAll(provider->rootFolder())) {
        if (item.isFolder && item.name == folderName) return item;
      }
      return CloudItem{};
    }();
    for (const auto& item : provider->listAll(folderItem)) {
      if constexpr (TypeParam::kKind == ProviderKind::googleDrive) {
        if (forGood) {
          this->service.drive.remove(item.remoteID);
          continue;
        }
      }
      provider->deleteItem(item);
    }
    this->settle(WriteBack::kRetryDelay);
    this->settle(WriteBack::kRetryDelay);

    std::map<std::string, std::string> held;
    for (const auto& child : provider->listAll(folderItem)) {
      held[child.name] = readRange(*provider, child, 0, child.size.value_or(0));
    }
    EXPECT_EQ(held.size(), 1u);
    EXPECT_TRUE(held["v.txt"] == written) << "v.txt holds other bytes";
    EXPECT_EQ(this->inVolume(folder), (std::map<std::string, std::uint64_t>{{"v.txt", written.size()}}));
    EXPECT_TRUE(uploadsFolder().empty()) << ::testing::PrintToString(uploadsFolder());
  }
}

// A delete whose reply is lost while the volume cannot look fails as the service's answer said; the
// service did it all the same, and the next listing (as a change-feed pass makes) shows the file gone,
// whatever failed before.
TYPED_TEST(LostReplyOnServicesTest, AnUnsettledDeleteLeavesTheVolumeAtTheNextListing) {
  const NodePtr folder = this->newFolder("unlooked");
  ASSERT_TRUE(folder);
  this->createAndClose(folder, "v.txt", pattern(2000, 3));
  this->settle(WriteBack::kQuietPeriod);
  // No longer new to the tree, which keeps a file it just made through listings that lack it; listed
  // afresh, so that no refresh of the folder runs into the faults below.
  this->settle(VolumeTree::kYoungSeconds);
  this->relist(folder);
  const NodePtr file = this->lookup(folder, "v.txt");
  ASSERT_TRUE(file);

  this->service.loseNextReply(Change::remove);
  this->service.refuseTheLookAfterTheNextChange();
  // Fails, except on OneDrive, whose repeat of the deletion meets the file gone: that is an answer.
  const int error = this->remove(file, folder, "v.txt").error;
  if constexpr (TypeParam::kKind != ProviderKind::oneDrive) {
    EXPECT_NE(error, 0);
  }
  this->settle(0);

  this->expectEndsAs(folder, "unlooked", {});
}

// A changed file whose upload waits is deleted; the deletion's reply is lost and the volume cannot look
// (the look is refused): the delete fails as the service's answer says. The next upload finds the file
// gone: that is the delete's doing, so the record ends with it, and nothing deleted comes back.
TYPED_TEST(LostReplyOnServicesTest, AnUnsettledDeleteEndsTheWaitingUploadOnceTheFileIsFoundGone) {
  const auto made = this->create(this->accountFolder(), "unsettled", fsk::ItemType::directory);
  ASSERT_EQ(made.error, 0);
  const NodePtr folder = std::dynamic_pointer_cast<Node>(made.template value<0>());
  this->createAndClose(folder, "v.txt", pattern(2000, 3));
  this->settle(WriteBack::kQuietPeriod);
  const NodePtr file = this->lookup(folder, "v.txt");
  ASSERT_TRUE(file);
  this->service.refuseNextUploadStep();
  this->overwrite(file, pattern(3000, 7));
  this->settle(WriteBack::kQuietPeriod);
  ASSERT_FALSE(uploadsFolder().empty()) << "no upload waits";

  this->service.loseNextReply(Change::remove);
  this->service.refuseTheLookAfterTheNextChange();
  EXPECT_NE(this->remove(file, folder, "v.txt").error, 0);
  this->settle(WriteBack::kRetryDelay);
  // (The node the retry left shows until it is no longer new to the tree.)
  this->settle(VolumeTree::kYoungSeconds);

  const auto provider = this->provider(this->account);
  for (const auto& item : provider->listAll(provider->rootFolder())) {
    if (item.isFolder && item.name == "unsettled") {
      EXPECT_TRUE(provider->listAll(item).empty());
    }
  }
  EXPECT_TRUE(this->inVolume(folder).empty());
  EXPECT_TRUE(uploadsFolder().empty()) << ::testing::PrintToString(uploadsFolder());
}

}  // namespace
}  // namespace qm::fs::testing
