// The volume through a real FUSE mount: listing, reading, writing and namespace changes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "QuillmereKit/State/UploadQueue.h"
#include "tests/QuillmereFS/Mount/VolumeMountFixture.h"

namespace qm::fs {
namespace {

using namespace mounttest;

// Each test calls mount() first, then works on the mounted paths with shell commands, streams or
// system calls, as an ordinary program would. Results are checked from two sides: what the mount
// shows, and what the service objects drive_ and dropbox_ hold afterwards. File contents reach a
// service some time after the file is closed, so checks on uploads poll with eventually(). The
// exception is the unmount test, which looks once, because delivery has to be finished when
// unmount() returns.
TEST_F(VolumeMountTest, ListsTheRootAndAnAccountFolder) {
  mount();
  const auto [rootStatus, rootListing] = run("ls -la " + quoted(root()));
  EXPECT_EQ(rootStatus, 0) << rootListing;
  const auto [status, listing] = run("ls -la " + quoted(driveFolder()));
  EXPECT_EQ(status, 0) << listing;
  for (const char* name : {"README.txt", "Docs", "big.bin"}) EXPECT_NE(listing.find(name), std::string::npos) << name;
  EXPECT_NE(listing.find("drwxr-xr-x"), std::string::npos) << listing;
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. 0555 is read and search without
  // write for everyone, in line with the EPERM that PosixSemantics expects for new entries in the
  // root.
  EXPECT_EQ(st.st_mode & 07777, 0555u);
}

TEST_F(VolumeMountTest, StatFindsAMixedCaseName) {
  mount();
  struct stat st {};
  // The name differs from README.txt only in case, so this passes only if lookup ignores case.
  ASSERT_EQ(::stat((driveFolder() / "readme.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // A successful call does not reset errno. Clearing it here makes sure the ENOENT below comes
  // from this stat and is not left over.
  errno = 0;
  EXPECT_NE(::stat((driveFolder() / "absent.txt").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(VolumeMountTest, CatAndCopyGiveTheServicesBytes) {
  mount();
  // 9 MiB + 123 is 9437307 bytes. The number is odd, so the file cannot end on a boundary of any
  // even-sized chunk, and the short last piece is tested too.
  const std::string expected = patterned(9 * 1024 * 1024 + 123);
  const stdfs::path copy = scratch_.path() / "big.copy";
  const auto [status, output] = run("cp " + quoted(driveFolder() / "big.bin") + " " + quoted(copy));
  ASSERT_EQ(status, 0) << output;
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 9 MiB each.
  EXPECT_TRUE(readFile(copy) == expected) << "cp gave other bytes";
  const auto [catStatus, catOutput] = run("cat " + quoted(driveFolder() / "Docs" / "notes.txt"));
  EXPECT_EQ(catStatus, 0);
  EXPECT_EQ(catOutput, "first notes\n");
  // With the file on standard input, sha256sum prints "-" in place of a name, so equal contents
  // give two identical lines.
  const auto [sumStatus, sums] =
      run("sha256sum < " + quoted(driveFolder() / "big.bin") + " && sha256sum < " + quoted(copy));
  ASSERT_EQ(sumStatus, 0);
  const auto lines = sums.find('\n');
  // A line is 64 hex digits, two spaces and "-", so the newline is at 67. The first line is
  // substr(0, 67) and the second is substr(68, 67).
  EXPECT_EQ(sums.substr(0, lines), sums.substr(lines + 1, lines));
}

TEST_F(VolumeMountTest, ABodyCutShortNeverGivesATruncatedCopy) {
  mount();
  drive_.addFault(FakeGoogleDrive::Route::filesMedia,
                  {.match = {.item = bigID_}, .kind = FakeGoogleDrive::Fault::Kind::truncatedBody});
  const stdfs::path copy = scratch_.path() / "big.copy";
  const auto [status, output] = run("cp " + quoted(driveFolder() / "big.bin") + " " + quoted(copy));
  // Either outcome is allowed: cp succeeds with the full contents, or it fails with EIO, whose
  // message text is matched below. A success with missing or wrong bytes is what must not happen.
  if (status == 0) {
    EXPECT_TRUE(readFile(copy) == patterned(9 * 1024 * 1024 + 123)) << "cp succeeded with other bytes";
  } else {
    EXPECT_NE(output.find("Input/output error"), std::string::npos) << output;
  }
}

TEST_F(VolumeMountTest, ParallelReadersShareEachChunkFetch) {
  mount();
  const std::string expected = patterned(9 * 1024 * 1024 + 123);
  const stdfs::path big = driveFolder() / "big.bin";
  // Forgets earlier requests, so that the counts below cover the parallel readers alone.
  drive_.clearRequests();
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < 8; ++i) {
    // The async policy gives each reader its own thread. Without it the library may defer the work
    // to get(), and the readers would then run one after another. The lambdas refer to big and
    // expected, which outlive them because each get() below waits for its reader.
    readers.push_back(std::async(std::launch::async, [&] { return readFile(big) == expected; }));
  }
  for (auto& reader : readers) EXPECT_TRUE(reader.get());
  std::map<std::string, int> fetches;
  for (const auto& request : drive_.requests()) {
    // Fetches are grouped by the text of their Range header. If two readers fetched the same chunk
    // separately, that range would count 2.
    if (request.path.find(bigID_) != std::string::npos && request.hasHeader("Range")) ++fetches[request.header("Range")];
  }
  // With no ranged request recorded, the loop below would check nothing and still pass.
  EXPECT_FALSE(fetches.empty());
  for (const auto& [range, count] : fetches) EXPECT_EQ(count, 1) << range;
}

TEST_F(VolumeMountTest, AClosedFileReachesTheServiceAfterTheQuietPeriod) {
  mount();
  // Taken before the file is opened, so the measured time includes the whole wait between close
  // and upload. Slow polling can only lengthen it and cannot make the lower bound fail.
  const auto start = std::chrono::steady_clock::now();
  {
    // The inner scope closes the stream, and the quiet period counts from that close.
    std::ofstream out(driveFolder() / "written.txt", std::ios::binary);
    out << "written through the mount\n";
  }
  ASSERT_TRUE(eventually([&] {
    const auto file = driveFile("written.txt");
    return file && file->content == "written through the mount\n";
  })) << "the upload never arrived";
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
  // Read back through the mount: the staged or uploaded bytes, whichever serves.
  EXPECT_EQ(readFile(driveFolder() / "written.txt"), "written through the mount\n");
}

TEST_F(VolumeMountTest, UnmountDeliversAPendingUpload) {
  mount();
  {
    // The stream has to be closed before unmount(), since an open descriptor would keep the mount
    // in use.
    std::ofstream out(dropboxFolder() / "pending.txt", std::ios::binary);
    out << "delivered at unmount\n";
  }
  unmount();
  // There is no eventually() here: waiting would also accept an upload that arrived after the
  // unmount.
  const auto entry = dropbox_.entry("/pending.txt");
  ASSERT_TRUE(entry) << "the pending upload was not delivered before the volume ended";
  EXPECT_EQ(entry->content, "delivered at unmount\n");
}

TEST_F(VolumeMountTest, NamespaceChangesReachTheService) {
  mount();
  const stdfs::path drive = driveFolder();
  // The commands are joined with &&, so status 0 means that all four succeeded. They follow each
  // other quickly, so the new file is renamed and resized while its upload is still waiting. The
  // bindings are not const because std::tie assigns to them again below.
  auto [status, output] = run("mkdir " + quoted(drive / "Projects") + " && touch " + quoted(drive / "Projects" / "a.txt") +
                              " && mv " + quoted(drive / "Projects" / "a.txt") + " " + quoted(drive / "Projects" / "b.txt") +
                              " && truncate -s 5 " + quoted(drive / "Projects" / "b.txt"));
  ASSERT_EQ(status, 0) << output;
  // Checked without waiting: a new folder must be at the service by the time mkdir returns, unlike
  // file contents.
  ASSERT_TRUE(driveFile("Projects"));
  ASSERT_TRUE(eventually([&] {
    const auto file = driveFile("b.txt");
    // Growing an empty file to 5 bytes fills it with zeros. The count constructor is needed
    // because a literal of NUL characters would be read as an empty string.
    return file && file->content == std::string(5, '\0');
  })) << "the renamed, resized new file never arrived";
  // Looked up only after b.txt has arrived, when an upload under the old name would have had its
  // chance to show.
  EXPECT_FALSE(driveFile("a.txt"));

  std::tie(status, output) = run("rmdir " + quoted(drive / "Projects"));
  EXPECT_NE(status, 0);
  EXPECT_NE(output.find("not empty"), std::string::npos) << output;
  // The file goes first, since the rmdir above has just shown that a folder with a file in it is
  // refused.
  std::tie(status, output) = run("rm " + quoted(drive / "Projects" / "b.txt") + " && rmdir " + quoted(drive / "Projects"));
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(eventually([&] { return !driveFile("b.txt") && !driveFile("Projects"); }));

  std::tie(status, output) = run("ln -s README.txt " + quoted(drive / "link"));
  EXPECT_NE(status, 0);
  // Links are refused with EROFS although files in the same folder can be written.
  EXPECT_NE(output.find("Read-only file system"), std::string::npos) << output;
}

TEST_F(VolumeMountTest, MoveAcrossAccountsFallsBackToCopy) {
  mount();
  // When rename reports that source and target are on different file systems, mv copies the file
  // and then unlinks the source. The upload to one account and the deletion in the other are
  // separate steps, so each has its own wait below.
  const auto [status, output] = run("mv " + quoted(driveFolder() / "Docs" / "notes.txt") + " " + quoted(dropboxFolder()));
  ASSERT_EQ(status, 0) << output;
  EXPECT_TRUE(eventually([&] {
    const auto entry = dropbox_.entry("/notes.txt");
    return entry && entry->content == "first notes\n";
  }));
  EXPECT_TRUE(eventually([&] { return !driveFile("notes.txt"); }));
}

TEST_F(VolumeMountTest, AnEditorStyleSaveKeepsTheRemoteFile) {
  mount();
  // The id is kept because the check after the save looks the file up by id, not by name.
  const auto original = driveFile("README.txt");
  ASSERT_TRUE(original);
  {
    std::ofstream out(driveFolder() / ".README.txt.swp", std::ios::binary);
    out << "saved by an editor\n";
  }
  ASSERT_EQ(::rename((driveFolder() / ".README.txt.swp").c_str(), (driveFolder() / "README.txt").c_str()), 0)
      << std::strerror(errno);
  ASSERT_TRUE(eventually([&] {
    // A save that trashed the old file and uploaded a new README.txt would show the right name and
    // contents but fail here, because the original id must receive the new bytes.
    const auto file = drive_.file(original->id);
    return file && !file->explicitlyTrashed && file->content == "saved by an editor\n";
  })) << "the remote file did not receive the new contents";
  EXPECT_FALSE(driveFile(".README.txt.swp"));
  EXPECT_EQ(readFile(driveFolder() / "README.txt"), "saved by an editor\n");
}

// What Linux programs rely on, case by case: each returns 0 or the errno of the call that failed.
TEST_F(VolumeMountTest, PosixSemantics) {
  mount();
  const stdfs::path d = driveFolder();
  // The argument is evaluated before the body runs, so errno still belongs to the call that was
  // passed in.
  const auto call = [](bool ok) { return ok ? 0 : errno; };
  const auto openClose = [&](const stdfs::path& path, int flags) {
    errno = 0;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    // errno is returned at once, before another call can change it.
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  };
  ASSERT_EQ(::mkdir((d / "sem").c_str(), 0755), 0) << std::strerror(errno);
  const stdfs::path sem = d / "sem";
  // A step returns 0 for success, a positive errno for a failed call, or a negative number when
  // the calls succeeded but the outcome was wrong. The negative number tells which check failed
  // and cannot be mistaken for an errno.
  struct Case {
    const char* label;
    std::function<int()> step;
    int expected;
  };
  // The order matters, because the cases share one folder and build on each other. The first
  // creates x.txt, which the exclusive creates, the rmdir and the link need. The rename case
  // leaves old.txt for the rename over a folder, and "dir" made there is the name that "DIR" later
  // collides with.
  const Case cases[] = {
      {"create exclusively", [&] { return openClose(sem / "x.txt", O_CREAT | O_EXCL | O_WRONLY); }, 0},
      {"create exclusively again", [&] { return openClose(sem / "x.txt", O_CREAT | O_EXCL | O_WRONLY); }, EEXIST},
      {"the same name in another case is taken",
       [&] { return openClose(sem / "X.TXT", O_CREAT | O_EXCL | O_WRONLY); }, EEXIST},
      {"write, then open with O_TRUNC empties it",
       [&] {
         { std::ofstream(sem / "t.txt") << "some bytes"; }
         if (const int e = openClose(sem / "t.txt", O_WRONLY | O_TRUNC)) return e;
         struct stat st {};
         if (::stat((sem / "t.txt").c_str(), &st) != 0) return errno;
         return st.st_size == 0 ? 0 : -1;
       },
       0},
      {"ftruncate cuts an open file",
       [&] {
         const int fd = ::open((sem / "f.txt").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
         if (fd < 0) return errno;
         int result = ::write(fd, "hello world", 11) == 11 && ::ftruncate(fd, 5) == 0 ? 0 : errno;
         struct stat st {};
         // The size is read while the descriptor is still open, so the cut from 11 bytes to 5 must
         // show before any close or upload.
         if (result == 0) result = ::fstat(fd, &st) == 0 && st.st_size == 5 ? 0 : -1;
         ::close(fd);
         return result;
       },
       0},
      {"rename over a file replaces it",
       [&] {
         { std::ofstream(sem / "new.txt") << "new"; }
         { std::ofstream(sem / "old.txt") << "old"; }
         if (::rename((sem / "new.txt").c_str(), (sem / "old.txt").c_str()) != 0) return errno;
         struct stat st {};
         // The source name must be gone after the rename (-1 if not), and the target must hold the
         // source's bytes (-2 if not).
         if (::stat((sem / "new.txt").c_str(), &st) == 0) return -1;
         return readFile(sem / "old.txt") == "new" ? 0 : -2;
       },
       0},
      {"rename a missing file", [&] { return call(::rename((sem / "none").c_str(), (sem / "b").c_str()) == 0); }, ENOENT},
      {"rename a file over a folder",
       [&] {
         ::mkdir((sem / "dir").c_str(), 0755);
         return call(::rename((sem / "old.txt").c_str(), (sem / "dir").c_str()) == 0);
       },
       EISDIR},
      {"rmdir of a folder with a file", [&] { return call(::rmdir(sem.c_str()) == 0); }, ENOTEMPTY},
      {"rmdir of a file", [&] { return call(::rmdir((sem / "x.txt").c_str()) == 0); }, ENOTDIR},
      {"rmdir of nothing", [&] { return call(::rmdir((sem / "none").c_str()) == 0); }, ENOENT},
      {"mkdir of a taken name", [&] { return call(::mkdir((sem / "DIR").c_str(), 0755) == 0); }, EEXIST},
      {"hard link", [&] { return call(::link((sem / "x.txt").c_str(), (sem / "y.txt").c_str()) == 0); }, EROFS},
      {"symbolic link", [&] { return call(::symlink("x.txt", (sem / "l").c_str()) == 0); }, EROFS},
      {"an unlinked file stays readable and writable through its descriptor",
       [&] {
         const stdfs::path path = sem / "scratch.tmp";
         const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
         if (fd < 0) return errno;
         // Writes 12 bytes and removes the name while the descriptor stays open. Each later check
         // runs only while result is 0, so the first failure is the one reported and the
         // descriptor is closed either way.
         int result = ::write(fd, "scratch data", 12) == 12 && ::unlink(path.c_str()) == 0 ? 0 : errno;
         struct stat st {};
         if (result == 0 && ::stat(path.c_str(), &st) == 0) result = -1;
         // Overwrites the first byte, turning "scratch data" into "Scratch data" without changing
         // the length.
         if (result == 0) result = ::pwrite(fd, "S", 1, 0) == 1 ? 0 : errno;
         char bytes[32] = {};
         // Asks for 32 bytes and must get the 12 that exist. The rest of the buffer stays zero,
         // which ends the string compared next.
         if (result == 0) result = ::pread(fd, bytes, sizeof bytes, 0) == 12 ? 0 : -2;
         if (result == 0) result = std::string(bytes) == "Scratch data" ? 0 : -3;
         if (result == 0) result = ::fstat(fd, &st) == 0 && st.st_size == 12 ? 0 : -4;
         if (result == 0) result = st.st_nlink == 0 ? 0 : -5;  // it has no name left
         ::close(fd);
         return result;
       },
       0},
      {"a file named with 256 bytes", [&] { return openClose(sem / std::string(256, 'q'), O_CREAT | O_WRONLY); },
       ENAMETOOLONG},
      {"a folder named with 256 bytes",
       [&] { return call(::mkdir((sem / std::string(256, 'q')).c_str(), 0755) == 0); }, ENAMETOOLONG},
      {"a rename to 256 bytes",
       [&] { return call(::rename((sem / "x.txt").c_str(), (sem / std::string(256, 'q')).c_str()) == 0); },
       ENAMETOOLONG},
      {"stat of a name of 256 bytes",
       [&] {
         struct stat st {};
         // 256 bytes is one over the Linux limit of 255 for a name. No such file exists, so the
         // length has to be checked before the lookup, or the answer would be ENOENT.
         return call(::stat((sem / std::string(256, 'q')).c_str(), &st) == 0);
       },
       ENAMETOOLONG},
      {"unlink of a name of 256 bytes", [&] { return call(::unlink((sem / std::string(256, 'q')).c_str()) == 0); },
       ENAMETOOLONG},
      {"rmdir of a name of 256 bytes", [&] { return call(::rmdir((sem / std::string(256, 'q')).c_str()) == 0); },
       ENAMETOOLONG},
      {"truncate of a name of 256 bytes",
       [&] { return call(::truncate((sem / std::string(256, 'q')).c_str(), 0) == 0); }, ENAMETOOLONG},
      {"a rename from a name of 256 bytes",
       [&] { return call(::rename((sem / std::string(256, 'q')).c_str(), (sem / "y.txt").c_str()) == 0); },
       ENAMETOOLONG},
      {"a file in the root", [&] { return openClose(root() / "x.txt", O_CREAT | O_WRONLY); }, EPERM},
      {"a folder in the root", [&] { return call(::mkdir((root() / "x").c_str(), 0755) == 0); }, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // EXPECT lets the remaining cases run after a failure, and the trace above names the case that
    // failed.
    EXPECT_EQ(c.step(), c.expected) << std::strerror(c.expected);
  }
  // A file closed after the unlinked one has had its quiet period, and so has the unlinked one.
  { std::ofstream(sem / "marker.txt") << "m"; }
  EXPECT_TRUE(eventually([&] { return driveFile("marker.txt").has_value(); }));
  EXPECT_FALSE(driveFile("scratch.tmp")) << "the unlinked file was uploaded";
  const auto stagingLeft = [] {
    std::error_code error;
    // With the error_code overload a missing folder gives an empty iteration instead of an
    // exception, and so counts as nothing left.
    for (const auto& entry : stdfs::directory_iterator(UploadQueue::directory(), error)) {
      if (entry.path().extension() == ".data" || entry.path().extension() == ".json") return true;
    }
    return false;
  };
  // Polled, because the service can show marker.txt a moment before its staged files are removed.
  EXPECT_TRUE(eventually([&] { return !stagingLeft(); })) << "staging left in the uploads folder";
}

}  // namespace
}  // namespace qm::fs
