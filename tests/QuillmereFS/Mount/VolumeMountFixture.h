/*
 * Runs a volume behind a kernel mount inside one test process and lets tests compare both ends of
 * it. SetUp() starts the fakes, points the service endpoints at them and seeds files, but mounts
 * nothing, so a test can still add faults or files before it calls mount(). From then on a second
 * thread answers the kernel while the test thread uses ordinary file calls or shell commands. What
 * arrives remotely is read from the fakes directly, with eventually() polling for changes that
 * take time. TearDown() unmounts through the same unmount() a test may call itself.
 */
#pragma once

// The volume through a real FUSE mount, over the real providers and libcurl, against the fake Google
// Drive, Dropbox and (where a test adds its account) Graph services on 127.0.0.1: the fixture and
// helpers that every mount test shares.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/FileSystem/FuseAdapter.h"
#include "QuillmereDemoCloud/Fakes/FakeDropbox.h"
#include "QuillmereDemoCloud/Fakes/FakeGoogleDrive.h"
#include "QuillmereDemoCloud/Fakes/FakeGraph.h"
#include "QuillmereFS/Tree/ChangeWatcher.h"
#include "QuillmereFS/Volume/QuillmereVolume.h"
#include "tests/support/TempDir.h"

namespace qm::fs::mounttest {

namespace stdfs = std::filesystem;
using testing::FakeDropbox;
using testing::FakeGoogleDrive;
using testing::FakeGraph;

// The i / 4096 term shifts each block, so data from a wrong offset shows up in a comparison: byte
// 0 is 0, byte 1 is 131, byte 4096 is 190.
inline std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  return bytes;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readFile(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a shell command; returns its exit status and what it printed (stdout and stderr).
inline std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A shell ended by a signal has no exit code and gives -1, as a failed popen does, but keeps its
  // output.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The path must not contain a single quote, which would end the quoting early.
inline std::string quoted(const stdfs::path& path) { return "'" + path.string() + "'"; }

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check catches a condition that came true during the final sleep, and means even a
  // zero limit tests once.
  return predicate();
}

class VolumeMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves only this function, so a derived SetUp() must check IsSkipped() before it
    // goes on.
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available: mount tests skipped";
    drive_.start();
    dropbox_.start();
    graph_.start();
    env_.emplace(nlohmann::json{{"QMServiceEndpoints",
                                 {{"googleAPI", drive_.baseURL()},
                                  {"dropboxAPI", dropbox_.apiBaseURL()},
                                  {"dropboxContent", dropbox_.contentBaseURL()},
                                  {"microsoftGraph", graph_.apiOrigin()}}}});
    google_ = CloudAccount{.id = Uuid::random(), .provider = ProviderKind::googleDrive, .providerUserID = "g1",
                           .email = "ada@example.com", .displayName = "Ada"};
    box_ = CloudAccount{.id = Uuid::random(), .provider = ProviderKind::dropbox, .providerUserID = "d1",
                        .email = "bob@example.com", .displayName = "Bob"};
    oneDrive_ = CloudAccount{.id = Uuid::random(), .provider = ProviderKind::oneDrive, .providerUserID = "o1",
                             .email = "cleo@example.com", .displayName = "Cleo"};
    seed();
  }

  // Seeds the services before the volume first lists them.
  virtual void seed() {
    // driveFolder() and dropboxFolder() recognise the accounts by README.txt and hello.txt; an
    // override that drops them cannot use those helpers.
    drive_.addFile("README.txt", "root", "read me\n", "text/plain");
    const std::string docs = drive_.addFolder("Docs");
    drive_.addFile("notes.txt", docs, "first notes\n", "text/plain");
    // The size is 2304 blocks of 4096 bytes plus 123, so the file ends in a partial block.
    bigID_ = drive_.addFile("big.bin", "root", patterned(9 * 1024 * 1024 + 123));
    dropbox_.addFile("/hello.txt", "hello from dropbox\n");
  }

  // The accounts the volume shows: Drive and Dropbox unless a test adds OneDrive.
  virtual std::vector<CloudAccount> accounts() const { return {google_, box_}; }

  void mount() {
    QuillmereVolume::Options options;
    const auto accounts = this->accounts();
    // Captures a copy, so changing the account members after mount() does not alter what the
    // volume loads.
    options.tree.loadAccounts = [accounts] { return accounts; };
    options.tree.accountsFile = env_->root() / "accounts.json";
    const std::map<Uuid, std::string> tokens{
        {box_.id, dropbox_.accessToken()}, {oneDrive_.id, FakeGraph::Options().accessToken}};
    options.tree.loadTokens = [tokens](const Uuid& id) {
      // An account without an entry, as Google Drive here, gets the token "g".
      const auto it = tokens.find(id);
      return std::optional<OAuthTokens>(OAuthTokens{.accessToken = it != tokens.end() ? it->second : "g"});
    };
    // Runs after the defaults are set, so an override can replace any of them, and before the
    // options are moved away.
    configure(options);
    volume_ = QuillmereVolume::create(std::move(options));
    fsk::FuseAdapterOptions adapterOptions;
    configureAdapter(adapterOptions);
    adapter_ = std::make_unique<fsk::FuseAdapter>(volume_, adapterOptions);
    try {
      adapter_->mount(mountPoint_.path().string());
    } catch (const fsk::FuseError& e) {
      // Without an adapter, unmount() returns at once in TearDown().
      adapter_.reset();
      GTEST_SKIP() << "cannot mount with FUSE here (" << e.what() << "): mount tests skipped";
    }
    // The loop needs its own thread: the stat below waits for an answer that run() has to give.
    loop_ = std::async(std::launch::async, [this] { return adapter_->run(); });
    struct stat st {};
    ASSERT_EQ(::stat(mountPoint_.path().c_str(), &st), 0);
    // Kept while mounted, because the minor number names the kernel's connection directory that
    // unmount() may need.
    device_ = st.st_dev;
  }

  // Changes the volume's seams (a clock, executors) before it is created.
  virtual void configure(QuillmereVolume::Options&) {}
  // Changes what the adapter tells the kernel (cache times) before it mounts.
  virtual void configureAdapter(fsk::FuseAdapterOptions&) {}

  void TearDown() override { unmount(); }

  // Detaches the kernel, then flushes and ends the volume; safe to call twice.
  void unmount() {
    if (!adapter_) return;
    if (loop_.valid()) {
      // A plain unmount fails while something still holds a file open; the lazy one detaches the
      // mount point anyway.
      if (::umount2(mountPoint_.path().c_str(), 0) != 0) ::umount2(mountPoint_.path().c_str(), MNT_DETACH);
      if (loop_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the loop did not end after unmounting; aborting the connection";
        // Aborting makes the kernel drop the connection, so that the get() below does not wait on
        // a stuck loop.
        std::ofstream("/sys/fs/fuse/connections/" + std::to_string(minor(device_)) + "/abort") << "1";
      }
      loop_.get();
    }
    // Comes after the loop has ended, so no kernel request is being served while the volume
    // finishes.
    adapter_->finish();
    adapter_.reset();
  }

  stdfs::path root() const { return mountPoint_.path(); }
  // The account folders are named after the accounts; found by what they hold.
  stdfs::path driveFolder() const { return folderHolding("README.txt"); }
  stdfs::path dropboxFolder() const { return folderHolding("hello.txt"); }
  stdfs::path folderHolding(const std::string& name) const {
    for (const auto& entry : stdfs::directory_iterator(root())) {
      std::error_code error;
      // The error overload turns a folder that cannot be read into "not here" instead of an
      // exception.
      if (stdfs::exists(entry.path() / name, error)) return entry.path();
    }
    ADD_FAILURE() << "no account folder holds " << name;
    return root() / "missing";
  }

  // Returns a copy of the first match in any folder, so call it again to see later changes.
  std::optional<FakeGoogleDrive::File> driveFile(const std::string& name) const {
    for (const auto& file : drive_.files()) {
      if (file.name == name && !file.explicitlyTrashed) return file;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the adapter and volume are released before the
  // environment and the fakes they talk to.
  FakeGoogleDrive drive_;
  FakeDropbox dropbox_;
  FakeGraph graph_;
  std::optional<qm::testing::ScopedEnvironment> env_;
  CloudAccount google_;
  CloudAccount box_;
  CloudAccount oneDrive_;
  std::string bigID_;
  qm::testing::TempDir mountPoint_;
  qm::testing::TempDir scratch_;
  std::shared_ptr<QuillmereVolume> volume_;
  std::unique_ptr<fsk::FuseAdapter> adapter_;
  std::future<int> loop_;
  dev_t device_ = 0;
};

}  // namespace qm::fs::mounttest
