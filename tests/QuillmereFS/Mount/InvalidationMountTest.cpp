// Changes made on the service reach the kernel's caches as soon as the volume learns of them, not when
// the kernel's cached names and attributes time out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/QuillmereFS/Mount/VolumeMountFixture.h"

namespace qm::fs {
namespace {

using namespace mounttest;

class InvalidationMountTest : public VolumeMountTest {
 protected:
  // The kernel keeps names and attributes for a minute, so within a test only an invalidation makes
  // it forget them.
  void configureAdapter(fsk::FuseAdapterOptions& options) override {
    options.entryTimeout = 60;
    options.attributeTimeout = 60;
  }

  std::vector<CloudAccount> accounts() const override { return {google_, box_, oneDrive_}; }
  void seed() override {
    VolumeMountTest::seed();
    graphFileID_ = graph_.addFile(graph_.rootID(), "onedrive.txt", "hello from onedrive\n");
  }

  // What the volume shows for a file right now, straight from its tree.
  struct Shown {
    std::string name;
    std::int64_t size = -1;
    bool staged = false;
  };
  std::optional<Shown> shown(const CloudAccount& account, const std::string& remoteID) {
    const auto& tree = volume_->tree();
    TreeLock::Guard guard(tree->lock());
    const NodePtr node = tree->node(account.id.uuidString() + "|" + remoteID, guard);
    if (!node || !node->kind.item()) return std::nullopt;
    return Shown{node->name, node->kind.item()->size.value_or(-1), node->stagedSize.has_value()};
  }

  // The key under which the volume reads a Drive file's content: it changes with the content.
  std::optional<std::string> contentKey(const std::string& fileID) {
    const auto& tree = volume_->tree();
    TreeLock::Guard guard(tree->lock());
    const NodePtr node = tree->node(google_.id.uuidString() + "|" + fileID, guard);
    return node ? node->cacheKey(guard) : std::nullopt;
  }

  bool staged(const std::string& fileID) {
    const auto& tree = volume_->tree();
    TreeLock::Guard guard(tree->lock());
    const NodePtr node = tree->node(google_.id.uuidString() + "|" + fileID, guard);
    return node && node->stagedSize;
  }

  // How many of the file's pages the kernel holds after an open, as a reader's open leaves them.
  static std::size_t pagesKeptAtOpen(const stdfs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    std::size_t resident = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      const auto length = static_cast<std::size_t>(st.st_size);
      void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        const long page = ::sysconf(_SC_PAGESIZE);
        std::vector<unsigned char> pages((length + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page));
        if (::mincore(map, length, pages.data()) == 0) {
          for (const unsigned char p : pages) resident += p & 1;
        }
        ::munmap(map, length);
      }
    }
    ::close(fd);
    return resident;
  }

  static int statError(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
  }

  std::string graphFileID_;
};

TEST_F(InvalidationMountTest, ARemoteRenameIsSeenAtOnce) {
  mount();
  if (!adapter_) return;
  const stdfs::path folder = driveFolder();
  const std::string id = driveFile("README.txt")->id;
  ASSERT_EQ(readFile(folder / "README.txt"), "read me\n");
  // The watcher's first pass only takes the change cursor; from here on it reads changes.
  volume_->changes()->pollAccounts();

  drive_.modify(id, [](FakeGoogleDrive::File& file) { file.name = "LISEZMOI.txt"; });
  volume_->changes()->pollAccounts();
  ASSERT_TRUE(eventually([&] { return shown(google_, id) && shown(google_, id)->name == "LISEZMOI.txt"; }))
      << "the volume never learnt of the rename";
  EXPECT_TRUE(eventually([&] { return statError(folder / "README.txt") == ENOENT; }, std::chrono::seconds(5)))
      << "the kernel still finds the old name";
  EXPECT_EQ(statError(folder / "LISEZMOI.txt"), 0);
}

// New content, made elsewhere or written through the volume, is what the next read gets, in every
// account: Dropbox and OneDrive read through download links, which may serve only the version they
// were issued for.
TEST_F(InvalidationMountTest, NewContentIsSeenAtOnce) {
  mount();
  if (!adapter_) return;
  struct Case {
    const char* service;
    CloudAccount account;
    stdfs::path file;
    std::string remoteID;
    std::function<void(const std::string&)> replaceElsewhere;
    std::function<std::string()> held;  // what the service holds
  };
  const std::string driveID = driveFile("README.txt")->id;
  const std::string boxID = dropbox_.entry("/hello.txt")->id;
  const Case cases[] = {
      {"Drive", google_, driveFolder() / "README.txt", driveID,
       [&](const std::string& content) {
         drive_.modify(driveID, [&](FakeGoogleDrive::File& file) {
           file.content = content;
           file.modifiedTime = "2030-01-02T03:04:05.000Z";
         });
       },
       [&] { return drive_.file(driveID)->content; }},
      {"Dropbox", box_, dropboxFolder() / "hello.txt", boxID,
       [&](const std::string& content) { dropbox_.addFile("/hello.txt", content); },
       [&] { return dropbox_.entry(boxID)->content; }},
      {"OneDrive", oneDrive_, folderHolding("onedrive.txt") / "onedrive.txt", graphFileID_,
       [&](const std::string& content) { graph_.replaceContent(graphFileID_, content); },
       [&] { return graph_.entry(graphFileID_)->content; }},
  };
  for (const Case& c : cases) ASSERT_EQ(readFile(c.file), c.held()) << c.service;
  // The watcher's first pass only takes the change cursor; from here on it reads changes.
  volume_->changes()->pollAccounts();

  const std::string longer = "new content, and then some more than before\n";
  for (const Case& c : cases) c.replaceElsewhere(longer);
  volume_->changes()->pollAccounts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    const auto learnt = [&] {
      const auto node = shown(c.account, c.remoteID);
      return node && node->size == static_cast<std::int64_t>(longer.size());
    };
    ASSERT_TRUE(eventually(learnt)) << "the volume never learnt of the new content";
    EXPECT_TRUE(eventually([&] { return readFile(c.file) == longer; }, std::chrono::seconds(5)))
        << "the kernel still serves the old content or size";
    struct stat st {};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(longer.size()));
  }

  // A partial write stages the current content before changing it; once uploaded, the file reads
  // back as the service holds it, not through what the earlier content left behind.
  std::string written = longer;
  written.replace(0, 3, "NEW");
  for (const Case& c : cases) {
    const int fd = ::open(c.file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << c.service << ": " << std::strerror(errno);
    EXPECT_EQ(::pwrite(fd, "NEW", 3, 0), 3) << c.service;
    EXPECT_EQ(::close(fd), 0) << c.service << ": " << std::strerror(errno);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    ASSERT_TRUE(eventually([&] { return c.held() == written; })) << "the service holds: " << c.held();
    ASSERT_TRUE(eventually([&] {
      const auto node = shown(c.account, c.remoteID);
      return node && !node->staged;
    })) << "the upload never settled";
    EXPECT_EQ(readFile(c.file), written);
  }
}

// A file replaced at the service by content of another size, read before the change feed says so:
// the ranged reply shows what the service holds now, so that read fails and the next reads the new
// content; no read ends at the old length or mixes the two, even from the start of a shorter file,
// which the kernel would pad with zeros to the old length. A reader that lists the folder before each
// read, as a file manager does, gives the kernel the new size through the listing's entries, and the
// kernel then asks for no attributes: its next read gets the new content all the same.
TEST_F(InvalidationMountTest, ContentOfAnotherSizeIsReadAsTheServiceHoldsItBeforeTheFeedTellsOfIt) {
  const std::string seeded = patterned(60000);
  struct Case {
    const char* service;
    const char* name;
    std::function<stdfs::path()> folder;
    std::function<void(const std::string&)> replaceElsewhere;
  };
  std::string driveID;
  std::string graphID;
  const auto driveReplace = [&](const std::string& content) {
    drive_.modify(driveID, [&](FakeGoogleDrive::File& file) {
      file.content = content;
      file.modifiedTime = "2030-01-02T03:04:05.000Z";
    });
  };
  const Case services[] = {
      {"Drive", "README.txt", [&] { return driveFolder(); }, driveReplace},
      {"Dropbox", "hello.txt", [&] { return dropboxFolder(); },
       [&](const std::string& content) { dropbox_.addFile("/hello.txt", content); }},
      {"OneDrive", "onedrive.txt", [&] { return folderHolding("onedrive.txt"); },
       [&](const std::string& content) { graph_.replaceContent(graphID, content); }},
  };
  // One read of the whole file through one descriptor, as `cat` makes it: the bytes, or the error.
  struct Read {
    std::string bytes;
    int error = 0;
  };
  const auto readThrough = [](const stdfs::path& file) {
    Read read;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Read{{}, errno};
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        read.error = errno;
        break;
      }
      if (n == 0) break;
      read.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return read;
  };
  for (const bool listing : {false, true}) {
    for (const std::size_t newSize : {std::size_t{4000}, std::size_t{120000}}) {
      SCOPED_TRACE(std::string(listing ? "listed before each read, " : "") + std::to_string(newSize) + " bytes");
      // A fresh volume each time, the seeded files as the volume first lists them.
      unmount();
      driveID = driveFile("README.txt")->id;
      drive_.modify(driveID, [&](FakeGoogleDrive::File& file) { file.content = seeded; });
      dropbox_.addFile("/hello.txt", seeded);
      graph_.replaceContent(graphFileID_, seeded);
      graphID = graphFileID_;
      mount();
      if (!adapter_) return;
      std::string replaced = patterned(newSize + 7).substr(7);
      for (const Case& c : services) {
        SCOPED_TRACE(c.service);
        // Found once: finding it asks for the attributes of what it passes.
        const stdfs::path folder = c.folder();
        const stdfs::path file = folder / c.name;
        const auto read = [&] {
          if (listing) {
            // A file manager lists again a while after a read, when the kernel has long forgotten the
            // attributes the failed read had it drop; the listing's entries then bring them back.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (const auto& entry : stdfs::directory_iterator(folder)) (void)entry;
          }
          return readThrough(file);
        };
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        ASSERT_EQ(st.st_size, 60000);
        c.replaceElsewhere(replaced);
        const Read first = read();
        EXPECT_EQ(first.error, EIO) << first.bytes.size() << " bytes read, " << (first.bytes == replaced ? "" : "not ")
                                    << "the new content";
        for (int i = 0; i < 3; ++i) {
          const Read next = read();
          EXPECT_EQ(next.error, 0) << "read " << i + 2;
          EXPECT_TRUE(next.bytes == replaced) << "read " << i + 2 << ": " << next.bytes.size()
                                              << " bytes that are not the new content";
        }
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(replaced.size()));
      }
    }
  }
}

// The kernel keeps a file's pages across opens, so every change of its content must drop them: a remote
// change of the same size (only the volume's notice tells the kernel), the volume's own writes, their
// upload and a truncation.
TEST_F(InvalidationMountTest, CachedPagesAreKeptAcrossOpensUntilTheContentChanges) {
  mount();
  if (!adapter_) return;
  const stdfs::path file = driveFolder() / "README.txt";
  const std::string id = driveFile("README.txt")->id;
  volume_->changes()->pollAccounts();
  ASSERT_EQ(readFile(file), "read me\n");
  EXPECT_EQ(pagesKeptAtOpen(file), 1u) << "opening the unchanged file again dropped its cached pages";

  const auto before = contentKey(id);
  drive_.modify(id, [](FakeGoogleDrive::File& f) {
    f.content = "READ ME\n";
    f.modifiedTime = "2030-01-02T03:04:05.000Z";
  });
  volume_->changes()->pollAccounts();
  ASSERT_TRUE(eventually([&] { return contentKey(id) != before; })) << "the volume never learnt of the change";
  EXPECT_EQ(readFile(file), "READ ME\n");

  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "written here\n";
  }
  EXPECT_EQ(readFile(file), "written here\n");
  ASSERT_TRUE(eventually([&] {
    const auto uploaded = driveFile("README.txt");
    return uploaded && uploaded->content == "written here\n" && !staged(id);
  })) << "the upload never finished";
  EXPECT_EQ(readFile(file), "written here\n");
  ASSERT_EQ(::truncate(file.c_str(), 4), 0);
  EXPECT_EQ(readFile(file), "writ");
}

// A new file whose name the volume shows cleaned once uploaded: the name the kernel was given at
// create time goes, and the cleaned one is found.
TEST_F(InvalidationMountTest, ANewFileShownUnderItsCleanedNameAfterItsUpload) {
  mount();
  if (!adapter_) return;
  const stdfs::path folder = driveFolder();
  {
    std::ofstream out(folder / "12:30.log", std::ios::binary);
    out << "log line\n";
  }
  ASSERT_TRUE(eventually([&] {
    const auto file = driveFile("12:30.log");
    return file && file->content == "log line\n";
  })) << "the upload never arrived";
  EXPECT_TRUE(eventually([&] { return statError(folder / "12:30.log") == ENOENT; }, std::chrono::seconds(5)))
      << "the kernel still finds the name it was given";
  EXPECT_EQ(readFile(folder / "12-30.log"), "log line\n");
}

}  // namespace
}  // namespace qm::fs
