// The front end driven by a host playing the system, through the real providers, real libcurl and
// the fake Google Drive, Dropbox and Graph services on 127.0.0.1.

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/FileProvider/Manager.h"
#include "Platform/FileProvider/SystemHost.h"
#include "QuillmereDemoCloud/Fakes/FakeDropbox.h"
#include "QuillmereDemoCloud/Fakes/FakeGoogleDrive.h"
#include "QuillmereDemoCloud/Fakes/FakeGraph.h"
#include "QuillmereFileProvider/FileProviderExtension.h"
#include "QuillmereFileProvider/ItemID.h"
#include "QuillmereKit/Auth/KeychainStore.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/State/AccountStore.h"
#include "QuillmereKit/State/LocalStore.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

// The parts of an item that a test can predict from what it put into a service. Folders have no
// size. The default comparison lets whole maps of these be compared at once.
struct Expected {
  std::string name;
  fp::ItemIdentifier parent;
  std::optional<std::int64_t> size;
  bool operator==(const Expected&) const = default;
};

// Starts three fake services, points the settings at them, saves one account for each and puts an
// extension and a host on top. SetUp builds from the bottom up and TearDown goes the other way,
// because each layer uses the one below it.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services start before the environment is made, since their base URLs are written into
    // its settings.
    drive_.start();
    dropbox_.start();
    graph_.start();
    env_ = std::make_unique<testing::ScopedEnvironment>(nlohmann::json{
        {"QMServiceEndpoints",
         {{"googleAPI", drive_.baseURL()},
          {"dropboxAPI", dropbox_.apiBaseURL()},
          {"dropboxContent", dropbox_.contentBaseURL()},
          {"microsoftGraph", graph_.apiOrigin()}}}});
    // Comes after the new environment is in place and before the first account is saved, so that
    // no store state is carried over from an earlier test.
    LocalStore::resetForTesting();
    google_ = account(ProviderKind::googleDrive, "g@x", "google-token");
    box_ = account(ProviderKind::dropbox, "d@x", dropbox_.accessToken());
    one_ = account(ProviderKind::oneDrive, "o@x", "graph-access-token");
    AccountStore::save({google_, box_, one_});
    // The domain is registered before the extension is built for it, and with the same directory
    // from which the host's temporary folder is taken below.
    fp::ManagerRegistry::add(domain_, env_->root() / "domain");
    extension_ = std::make_unique<FileProviderExtension>(domain_);
    host_ = std::make_unique<fp::SystemHost>(
        *extension_, fp::Manager(env_->root() / "domain").temporaryDirectoryURL(), std::chrono::seconds(60));
    // Accepts only identifiers that ItemID can parse back.
    host_->setIdentifierCheck([](const fp::ItemIdentifier& id) { return ItemID::parse(id).has_value(); });
  }
  void TearDown() override {
    // Read before the host goes away, so that a rule broken at some point in the test fails it
    // even when its own checks passed.
    EXPECT_EQ(host_->violations(), std::vector<std::string>{});
    // The host works on the extension, so it must be released first.
    host_.reset();
    extension_.reset();
    fp::ManagerRegistry::remove(domain_);
    LocalStore::resetForTesting();
    env_.reset();
  }
  // Makes an account record and stores its token under the key derived from the new id. The record
  // itself is not saved here: SetUp saves all three together.
  static CloudAccount account(ProviderKind kind, const std::string& email, const std::string& token) {
    CloudAccount a{.id = Uuid::random(), .provider = kind, .providerUserID = email, .email = email,
                   .displayName = email, .addedAt = Date(700000000)};
    KeychainStore::setValue(OAuthTokens{.accessToken = token, .expiresAt = Date(2e9)}, TokenManager::keychainKey(a.id));
    return a;
  }
  static fp::ItemIdentifier item(const CloudAccount& a, const std::string& remoteID) {
    return ItemID::item(a.id, remoteID).identifier();
  }
  static fp::ItemIdentifier folder(const CloudAccount& a) { return ItemID::account(a.id).identifier(); }

  // Cuts the host's items down to the fields of Expected, so that versions and other details don't
  // enter the comparison.
  std::map<fp::ItemIdentifier, Expected> replica() const {
    std::map<fp::ItemIdentifier, Expected> out;
    for (const auto& [id, i] : host_->replica()) out[id] = {i.filename, i.parentItemIdentifier, i.documentSize};
    return out;
  }

  testing::FakeGoogleDrive drive_;
  testing::FakeDropbox dropbox_;
  testing::FakeGraph graph_;
  std::unique_ptr<testing::ScopedEnvironment> env_;
  CloudAccount google_, box_, one_;
  const fp::Domain domain_{"org.quillmere.e2e", "Quillmere"};
  std::unique_ptr<FileProviderExtension> extension_;
  std::unique_ptr<fp::SystemHost> host_;
};

TEST_F(EndToEndTest, TheReplicaOfAWalkEqualsTheServicesTrees) {
  std::map<fp::ItemIdentifier, Expected> expected;
  const std::string root = std::string(fp::kRootContainerItemIdentifier);
  // Each account appears as a folder under the root container, named after its service.
  expected[folder(google_)] = {"Google Drive", root, std::nullopt};
  expected[folder(box_)] = {"Dropbox", root, std::nullopt};
  expected[folder(one_)] = {"OneDrive", root, std::nullopt};

  const auto gTrip = drive_.addFolder("Trip");
  const auto gDay = drive_.addFolder("Day 1", gTrip);
  const auto gNotes = drive_.addFile("notes.txt", gTrip, "day one");
  const auto gPhoto = drive_.addFile("photo.jpg", gDay, std::string(5000, 'p'));
  const auto gTop = drive_.addFile("top.txt", "root", "top");
  // The expected map is filled in beside the services, from the ids they gave out. The parent is
  // an account folder for top items and an item identifier below that.
  expected[item(google_, gTrip)] = {"Trip", folder(google_), std::nullopt};
  expected[item(google_, gDay)] = {"Day 1", item(google_, gTrip), std::nullopt};
  // "day one" has 7 bytes.
  expected[item(google_, gNotes)] = {"notes.txt", item(google_, gTrip), 7};
  expected[item(google_, gPhoto)] = {"photo.jpg", item(google_, gDay), 5000};
  expected[item(google_, gTop)] = {"top.txt", folder(google_), 3};

  // Dropbox folders are made by path here, yet the expected parent is still an identifier built
  // from the folder's id. The walk therefore has to turn the path "/Docs" back into the id of that
  // folder.
  const auto dDocs = dropbox_.addFolder("/Docs");
  const auto dDeep = dropbox_.addFolder("/Docs/Deep");
  const auto dA = dropbox_.addFile("/Docs/a.txt", "aaaa");
  const auto dB = dropbox_.addFile("/Docs/Deep/b.bin", std::string(70000, 'b'));
  expected[item(box_, dDocs)] = {"Docs", folder(box_), std::nullopt};
  expected[item(box_, dDeep)] = {"Deep", item(box_, dDocs), std::nullopt};
  expected[item(box_, dA)] = {"a.txt", item(box_, dDocs), 4};
  expected[item(box_, dB)] = {"b.bin", item(box_, dDeep), 70000};

  const auto oMusic = graph_.addFolder(graph_.rootID(), "Music");
  const auto oSong = graph_.addFile(oMusic, "song.mp3", std::string(1234, 's'));
  const auto oReadme = graph_.addFile(graph_.rootID(), "readme.md", "# hi");
  expected[item(one_, oMusic)] = {"Music", folder(one_), std::nullopt};
  expected[item(one_, oSong)] = {"song.mp3", item(one_, oMusic), 1234};
  expected[item(one_, oReadme)] = {"readme.md", folder(one_), 4};

  host_->walkTree();
  // Comparing whole maps also catches items that should not be there, not just missing or wrong
  // ones.
  EXPECT_EQ(replica(), expected);

  // Whole contents come back byte for byte.
  EXPECT_EQ(host_->fetchContents(item(box_, dB)), std::string(70000, 'b'));
  EXPECT_EQ(host_->fetchContents(item(google_, gNotes)), "day one");
  EXPECT_EQ(host_->fetchContents(item(one_, oSong)), std::string(1234, 's'));
}

// An identifier whose remote part names nothing at the service, or is no id of that service at all, is
// no such item on every service, whether it is looked up or listed as a folder.
TEST_F(EndToEndTest, AnIdentifierThatNamesNothingIsNoSuchItem) {
  // False both when the request succeeds and when it fails with another fp::Error. Exceptions of
  // other types pass through and fail the test.
  const auto noSuchItem = [](const std::function<void()>& request) {
    try {
      request();
    } catch (const fp::Error& error) {
      return error.isFileProvider(fp::FileProviderErrorCode::noSuchItem);
    }
    return false;
  };
  for (const CloudAccount* a : {&google_, &box_, &one_}) {
    // Names the account in a failure message, since the same checks run for all three.
    SCOPED_TRACE(a->email);
    const fp::ItemIdentifier missing = item(*a, "no-such-remote-id");
    EXPECT_TRUE(noSuchItem([&] { host_->lookUp(missing); }));
    EXPECT_TRUE(noSuchItem([&] { host_->listContainer(missing); }));
  }
}

// Fills each byte from its position, so that bytes from the wrong place can be noticed. The term i
// / 4096 shifts the pattern from one 4 KiB block to the next: byte 0 is 0, while byte 4096 is 1,
// because 4096 * 131 is a multiple of 256. A block mixed up with its neighbour would therefore
// differ.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = char((i * 131 + i / 4096) & 0xFF);
  return bytes;
}

TEST_F(EndToEndTest, LargeFilesArePartlyFetchedByExtents) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string big = patterned(20 * kMiB);
  // These two sizes sit on both sides of the limit. A file of exactly 16 MiB is handed over whole
  // even when 4096 bytes are asked for, and one byte more is enough to get an extent of 8 MiB.
  const auto exact = dropbox_.addFile("/exact.bin", patterned(16 * kMiB));
  const auto over = dropbox_.addFile("/over.bin", patterned(16 * kMiB + 1));
  const auto large = dropbox_.addFile("/large.bin", big);
  host_->walkTree();
  // Takes the version from the host's replica, so the tree must have been walked before this is
  // called.
  const auto version = [&](const std::string& remoteID) { return host_->replica().at(item(box_, remoteID)).itemVersion; };

  const auto whole = host_->fetchPartialContents(item(box_, exact), version(exact), {0, 4096}, 4096);
  EXPECT_EQ(whole.range, (fp::ByteRange{0, 16 * kMiB}));
  const auto extent = host_->fetchPartialContents(item(box_, over), version(over), {0, 4096}, 4096);
  EXPECT_EQ(extent.range, (fp::ByteRange{0, 8 * kMiB}));

  const auto first = host_->fetchPartialContents(item(box_, large), version(large), {0, 4096}, 4096);
  EXPECT_EQ(first.range, (fp::ByteRange{0, 8 * kMiB}));
  // This is the length of the file handed over, not the 20 MiB of the item.
  EXPECT_EQ(first.fileLength, 8 * kMiB);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of data.
  EXPECT_TRUE(first.bytes == big.substr(0, 8 * kMiB));
  // Asks for 50 bytes that start 100 before the end. The range returned must reach the end of the
  // file exactly and not run past it.
  const auto end = host_->fetchPartialContents(item(box_, large), version(large), {20 * kMiB - 100, 50}, 4096);
  EXPECT_EQ(end.range.location + end.range.length, 20 * kMiB);
  EXPECT_TRUE(end.bytes == big.substr(end.range.location));
  // The start, 10 MiB + 5, is no multiple of the alignment 4096, so the range has to begin at or
  // before it. The bytes are compared at the position the range claims.
  const auto middle = host_->fetchPartialContents(item(box_, large), version(large), {10 * kMiB + 5, 4096}, 4096);
  EXPECT_LE(middle.range.location, 10 * kMiB + 5);
  EXPECT_TRUE(middle.bytes == big.substr(middle.range.location, middle.range.length));
}

TEST_F(EndToEndTest, TheWorkingSetFollowsRemoteChanges) {
  const auto gDocs = drive_.addFolder("Docs");
  const auto gFile = drive_.addFile("a.txt", gDocs, "a");
  dropbox_.addFolder("/Box");
  const auto dFile = dropbox_.addFile("/Box/b.txt", "b");
  const auto oFolder = graph_.addFolder(graph_.rootID(), "One");
  const auto oFile = graph_.addFile(oFolder, "c.txt", "c");
  host_->walkTree();
  // Started after the walk and before the changes, so the host has to learn of them by syncing and
  // not by listing.
  host_->startWorkingSet();

  // Changes made on other devices.
  drive_.addFile("new.txt", gDocs, "new");
  drive_.modify(gFile, [](testing::FakeGoogleDrive::File& f) { f.name = "renamed.txt"; });
  dropbox_.addFolder("/Box/Sub");
  // Moves the file into a folder made a moment ago. Placing it needs the path of "/Box/Sub", which
  // the walk could not have seen.
  dropbox_.moveItem("/Box/b.txt", "/Box/Sub/b.txt");
  dropbox_.addFile("/top.txt", "top");
  graph_.renameItem(oFile, "c2.txt");
  graph_.addFile(graph_.rootID(), "d.txt", "dd");
  // Deletes the folder whose child was just renamed. The child has to leave the replica along with
  // it.
  graph_.deleteItem(oFolder);

  host_->syncChanges();
  // Copied before the second host walks, because that walk goes through the same extension.
  const auto followed = replica();
  // What a fresh walk of the services shows now.
  fp::SystemHost fresh(*extension_, fp::Manager(env_->root() / "domain").temporaryDirectoryURL());
  // This host starts with a replica of its own, so what it holds afterwards comes from listing
  // alone.
  fresh.walkTree();
  std::map<fp::ItemIdentifier, Expected> walked;
  for (const auto& [id, i] : fresh.replica()) walked[id] = {i.filename, i.parentItemIdentifier, i.documentSize};
  EXPECT_EQ(followed, walked);
  EXPECT_EQ(fresh.violations(), std::vector<std::string>{});
  // The moved file's parent must be the id that the service gave the new folder.
  EXPECT_EQ(followed.at(item(box_, dFile)).parent, item(box_, dropbox_.entry("/Box/Sub")->id));
}

TEST_F(EndToEndTest, CreateModifyAndDeleteRoundTrips) {
  host_->walkTree();
  // The identifier returned here serves as the parent of the file below, so the item that create
  // returns must be usable at once.
  const auto made = host_->create(
      fp::Item{.parentItemIdentifier = folder(box_), .filename = "Made", .contentType = fp::UTType::folder()},
      std::nullopt);
  const auto source = env_->root() / "source.txt";
  std::ofstream(source) << "first";
  const auto file = host_->create(
      fp::Item{.parentItemIdentifier = made.itemIdentifier, .filename = "f.txt", .contentType = fp::UTType::data()},
      source);
  ASSERT_TRUE(dropbox_.entry("/Made/f.txt"));
  EXPECT_EQ(dropbox_.entry("/Made/f.txt")->content, "first");

  fp::Item renamed = file;
  renamed.filename = "g.txt";
  // Opening the stream empties the file first, so the source now holds just the 7 bytes of
  // "second!".
  std::ofstream(source) << "second!";
  // The new name and the new contents go in one request, and both must arrive at the service.
  const auto changed = host_->modify(renamed, fp::ItemFields::filename | fp::ItemFields::contents, source);
  EXPECT_EQ(changed.filename, "g.txt");
  EXPECT_EQ(changed.documentSize, 7);
  ASSERT_TRUE(dropbox_.entry("/Made/g.txt"));
  EXPECT_EQ(dropbox_.entry("/Made/g.txt")->content, "second!");
  EXPECT_EQ(host_->fetchContents(changed.itemIdentifier), "second!");

  // Not empty: refused without the recursive option.
  EXPECT_THROW(host_->remove(made.itemIdentifier), fp::Error);
  // The same folder again: only the option differs from the call refused above.
  host_->remove(made.itemIdentifier, fp::DeleteItemOptions::recursive);
  EXPECT_FALSE(dropbox_.entry("/Made"));
}

}  // namespace
}  // namespace qm
