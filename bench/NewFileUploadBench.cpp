// Large new files through the volume's write-back to each service, from the close to the moment the
// service holds every byte. The write-back is the volume's own (VolumeTree, WriteBack, the production
// scheduler on the system clock, so the 1.5 s quiet period is real), the providers are the real ones
// over libcurl, and the services are the fakes of QuillmereDemoCloud/Fakes on 127.0.0.1, served by this
// program started again as a process of its own, so that their CPU and memory are told apart from the
// volume's. The volume's side keeps quillmere-fs's malloc settings.
//
// Each round, for each size and service, in turn (each round starting with the other):
//   - write-back: a new file is created in the account's top folder, written in 128 KiB pieces, then
//     closed as the kernel closes it (flush, then the last release). The figure runs from the close to
//     the moment the fake has stored the file: its handler of the request that makes the file (the
//     single upload, or the last piece of an upload session) has returned, just before the reply
//     leaves. The volume's log line "uploaded NAME (...) in X ms" dates the attempt's start, which
//     splits the figure into close -> attempt (the quiet period, then what comes before the attempt:
//     its record save, with whatever is read for it) and attempt -> stored (the staging file's fsync,
//     then the provider's requests).
//   - upload alone: the same bytes from a plain file, through CloudProvider::upload of a provider of
//     the same account, to the moment the fake has stored them: what the service's requests cost
//     without the write-back.
// Both include the fake's own work (it keeps every request's body, joins session pieces, and hashes
// the whole file when it stores it: Dropbox's content_hash, Graph's quickXorHash and SHA-256, Drive's
// MD5, SHA-1 and SHA-256), shown as its CPU seconds; the fakes' process runs with glibc's huge pages
// to make that smaller (see FakeProcess). After each, the fake's copy is checked whole against the
// bytes written, then removed.
//
//   qm_new_file_upload_bench [MiB,... default 64,1024] [rounds, default 3]
//                            [services, default dropbox,onedrive,googledrive]

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/BundleInfo.h"
#include "Platform/Logger.h"
#include "Platform/PlatformDirs.h"
#include "Platform/Scheduler.h"
#include "QuillmereDemoCloud/Fakes/FakeDropbox.h"
#include "QuillmereDemoCloud/Fakes/FakeGoogleDrive.h"
#include "QuillmereDemoCloud/Fakes/FakeGraph.h"
#include "QuillmereFS/Tree/VolumeTree.h"
#include "QuillmereFS/WriteBack/UploadRecordWriter.h"
#include "QuillmereFS/WriteBack/WriteBack.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Library/ProviderFactory.h"
#include "QuillmereKit/State/UploadQueue.h"
#include "bench/Measures.h"

namespace {

namespace stdfs = std::filesystem;
using qm::bench::cpuSecondsOf;
using qm::bench::fixed;
using qm::bench::loadAverage;
using qm::bench::median;
using qm::bench::ownCpuSeconds;
using Steady = std::chrono::steady_clock;
using qm::testing::FakeDropbox;
using qm::testing::FakeGoogleDrive;
using qm::testing::FakeGraph;

constexpr std::size_t kPiece = 128 * 1024;
constexpr double MiB = 1024.0 * 1024.0;
constexpr const char* kDriveToken = "bench-drive-token";

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// FNV-1a over 8-byte words, then the tail: both processes check the fake's copy with it.
std::uint64_t checksum(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ULL) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    hash = (hash ^ word) * 0x100000001b3ULL;
  }
  for (; i < bytes.size(); ++i) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ULL;
  return hash;
}

// Where the fakes' process reads the parent's commands and writes its events.
constexpr int kCommandsFd = 3;
constexpr int kEventsFd = 4;

void writeLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  // Short lines: one write each, whole, whichever thread writes.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
}

// ---- the fake services, in a child process
//
// Lines to the parent: "ready <json>" once, "stored <service> <monotonic ns> <name>" for each request
// that made a file, "checked <size> <checksum> <requests>" for each check. Lines from the parent:
// "check <service> <name>" (the stored file is checked, then removed, and the requests recorded so far
// are dropped), or the end of input (the services stop).

struct Fakes {
  FakeDropbox dropbox{FakeDropbox::Options{.keepAlive = true}};
  FakeGraph graph;
  FakeGoogleDrive drive;
  std::map<std::string, std::atomic<int>> requests;  // per service, those counted at its watched servers
};

// Reports each request of `server` that made a file (`makes` decides), the moment its handler is done.
void watch(httplib::Server& server, const std::string& service, std::atomic<int>& requests, int events,
           std::function<bool(const httplib::Request&)> makes) {
  server.set_post_routing_handler(
      [service, &requests, events, makes = std::move(makes)](const httplib::Request& req, httplib::Response& res) {
        ++requests;
        if (res.status != 200 && res.status != 201) return;
        if (!makes(req)) return;
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
        std::string name;
        try {
          name = nlohmann::json::parse(res.body).value("name", "");
        } catch (const std::exception&) {
        }
        writeLine(events, "stored " + service + " " + std::to_string(now) + " " + name);
      });
}

// The stored file's bytes, removed from the service; nothing when it is not there.
std::optional<std::string> takeStored(Fakes& fakes, const std::string& service, const std::string& name) {
  if (service == "dropbox") {
    auto entry = fakes.dropbox.entry("/" + name);
    if (!entry) return std::nullopt;
    fakes.dropbox.removeItem("/" + name);
    return std::move(entry->content);
  }
  if (service == "onedrive") {
    auto entry = fakes.graph.child(fakes.graph.rootID(), name);
    if (!entry) return std::nullopt;
    fakes.graph.deleteItem(entry->id);
    return std::move(entry->content);
  }
  for (auto& file : fakes.drive.files()) {
    if (file.name == name && !file.isFolder()) {
      fakes.drive.remove(file.id);
      return std::move(file.content);
    }
  }
  return std::nullopt;
}

int requestsSinceLastCheck(Fakes& fakes, const std::string& service) {
  int count = fakes.requests[service].exchange(0);
  // Servers not watched: their requests, as recorded (small bodies only).
  if (service == "dropbox") count += static_cast<int>(fakes.dropbox.apiRequests().size());
  if (service == "onedrive") count += static_cast<int>(fakes.graph.requests(FakeGraph::Origin::api).size());
  fakes.dropbox.clearRequests();
  fakes.graph.clearRequests();
  fakes.drive.clearRequests();
  return count;
}

void serveFakes(int commands, int events) {
  Fakes fakes;
  for (const char* service : {"dropbox", "onedrive", "googledrive"}) fakes.requests[service] = 0;
  watch(fakes.dropbox.contentServer().server(), "dropbox", fakes.requests["dropbox"], events,
        [](const httplib::Request& req) {
          return req.path == "/2/files/upload" || req.path == "/2/files/upload_session/finish";
        });
  watch(fakes.graph.server(FakeGraph::Origin::content).server(), "onedrive", fakes.requests["onedrive"], events,
        [](const httplib::Request& req) { return req.method == "PUT" && req.path.starts_with("/upload/"); });
  watch(fakes.drive.server(), "googledrive", fakes.requests["googledrive"], events, [](const httplib::Request& req) {
    return (req.method == "PUT" || req.method == "POST") && req.path.starts_with("/upload/");
  });
  fakes.drive.setAccessTokens({kDriveToken});
  fakes.dropbox.start();
  fakes.graph.start();
  fakes.drive.start();
  nlohmann::json ready;
  ready["dropboxAPI"] = fakes.dropbox.apiBaseURL();
  ready["dropboxContent"] = fakes.dropbox.contentBaseURL();
  ready["dropboxToken"] = fakes.dropbox.accessToken();
  ready["microsoftGraph"] = fakes.graph.apiOrigin();
  ready["graphToken"] = FakeGraph::Options().accessToken;
  ready["googleAPI"] = fakes.drive.baseURL();
  writeLine(events, "ready " + ready.dump());
  FILE* in = ::fdopen(commands, "r");
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, in) > 0) {
    std::istringstream command(line);
    std::string verb, service, name;
    command >> verb >> service >> name;
    if (verb != "check") continue;
    const auto bytes = takeStored(fakes, service, name);
    const int requests = requestsSinceLastCheck(fakes, service);
    writeLine(events, "checked " + std::to_string(bytes ? static_cast<std::int64_t>(bytes->size()) : -1) + " " +
                          std::to_string(bytes ? checksum(*bytes) : 0) + " " + std::to_string(requests));
  }
  std::free(line);
  fakes.drive.stop();
  fakes.graph.stop();
  fakes.dropbox.stop();
}

// The parent's side of the child: its events, its checks.
class FakeProcess {
 public:
  // `self` is this program, started again to serve the fakes.
  explicit FakeProcess(const stdfs::path& self) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) fail("pipe failed");
    // The fakes hold every body whole, several times over (httplib's read, the request log, session
    // pieces joined), and fresh pages cost dearly on this kind of virtual machine: huge pages, and
    // freed memory kept for the next request, make them cheaper. Their CPU is shown all the same.
    std::vector<std::string> environment{
        "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:"
        "glibc.malloc.trim_threshold=1073741824"};
    for (char** variable = environ; *variable; ++variable) {
      if (!std::string_view(*variable).starts_with("GLIBC_TUNABLES=")) environment.emplace_back(*variable);
    }
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = self.string(), serve = "--serve-fakes";
    char* argv[] = {program.data(), serve.data(), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      // Moved out of the way first, so that neither dup2 closes the other's source; the copies stay
      // open across exec.
      const int commands = ::fcntl(toChild[0], F_DUPFD_CLOEXEC, 10);
      const int events = ::fcntl(fromChild[1], F_DUPFD_CLOEXEC, 10);
      if (commands < 0 || events < 0 || ::dup2(commands, kCommandsFd) < 0 || ::dup2(events, kEventsFd) < 0) ::_exit(1);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    commands_ = toChild[1];
    reader_ = std::thread([this, fd = fromChild[0]] { readEvents(fd); });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [this] { return ready_ || ended_; }) || !ready_) {
      fail("the fake services did not start");
    }
  }
  ~FakeProcess() {
    ::close(commands_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
  }
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  const nlohmann::json& endpoints() const { return endpoints_; }
  double cpuSeconds() const { return cpuSecondsOf(pid_); }

  // When the service stored `name`; fails after `limit`.
  Steady::time_point storedAt(const std::string& service, const std::string& name, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    const auto key = service + " " + name;
    if (!changed_.wait_for(lock, limit, [&] { return stored_.count(key) > 0 || ended_; }) || !stored_.count(key)) {
      fail(service + " did not store " + name + " within " + std::to_string(limit.count()) + " s");
    }
    return stored_.at(key);
  }

  struct Check {
    std::int64_t size = -1;
    std::uint64_t checksum = 0;
    int requests = 0;
  };
  // Checks the stored file and removes it at the service.
  Check check(const std::string& service, const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      checked_.reset();
    }
    writeLine(commands_, "check " + service + " " + name);
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(300), [&] { return checked_.has_value() || ended_; }) ||
        !checked_) {
      fail("the fake services did not answer a check");
    }
    return *checked_;
  }

 private:
  void readEvents(int fd) {
    FILE* in = ::fdopen(fd, "r");
    char* line = nullptr;
    std::size_t capacity = 0;
    while (::getline(&line, &capacity, in) > 0) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::istringstream words(text);
      std::string verb;
      words >> verb;
      std::lock_guard lock(mutex_);
      if (verb == "ready") {
        endpoints_ = nlohmann::json::parse(text.substr(6));
        ready_ = true;
      } else if (verb == "stored") {
        std::string service, name;
        std::int64_t ns = 0;
        words >> service >> ns >> name;
        stored_[service + " " + name] = Steady::time_point(std::chrono::nanoseconds(ns));
      } else if (verb == "checked") {
        Check c;
        words >> c.size >> c.checksum >> c.requests;
        checked_ = c;
      }
      changed_.notify_all();
    }
    std::free(line);
    ::fclose(in);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool ended_ = false;
  nlohmann::json endpoints_;
  std::map<std::string, Steady::time_point> stored_;
  std::optional<Check> checked_;
};

// ---- the volume's side

// The write-back's "uploaded NAME (N bytes) in X ms" lines: when each attempt began.
class UploadLog {
 public:
  void install() {
    qm::Logger::setSink(
        [this](qm::LogLevel level, std::string_view, std::string_view category, std::string_view message) {
          const auto now = Steady::now();
          if (level == qm::LogLevel::error) std::cerr << "[" << category << "] " << message << "\n";
          if (!message.starts_with("uploaded ")) return;
          const auto in = message.rfind(" in ");
          const auto open = message.rfind(" (");
          if (in == std::string_view::npos || open == std::string_view::npos || !message.ends_with(" ms")) return;
          const std::string name(message.substr(9, open - 9));
          const long ms = std::atol(std::string(message.substr(in + 4)).c_str());
          std::lock_guard lock(mutex_);
          began_[name] = now - std::chrono::milliseconds(ms);
          changed_.notify_all();
        });
  }

  Steady::time_point attemptOf(const std::string& name) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(600), [&] { return began_.count(name) > 0; })) {
      fail("no upload of " + name + " was logged");
    }
    return began_.at(name);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Steady::time_point> began_;
};

struct Service {
  std::string name;  // as the fake process calls it
  qm::CloudAccount account;
  qm::OAuthTokens tokens;
  std::shared_ptr<qm::CloudProvider> alone;  // for the uploads without the write-back
};

qm::ProviderKind kindOf(const std::string& service) {
  if (service == "dropbox") return qm::ProviderKind::dropbox;
  if (service == "onedrive") return qm::ProviderKind::oneDrive;
  if (service == "googledrive") return qm::ProviderKind::googleDrive;
  fail("unknown service " + service);
}

// The volume's tree and write-back as quillmere-fs makes them, without FUSE and the change watcher.
struct Volume {
  std::shared_ptr<qm::fs::VolumeTree> tree;
  std::shared_ptr<qm::Scheduler> scheduler;
  std::shared_ptr<qm::fs::WriteBack> writeBack;

  Volume(const stdfs::path& root, const std::vector<Service>& services) {
    std::ofstream(root / "accounts.json") << "x";
    qm::fs::VolumeTree::Options options;
    options.accountsFile = root / "accounts.json";
    options.loadAccounts = [services] {
      std::vector<qm::CloudAccount> accounts;
      for (const auto& service : services) accounts.push_back(service.account);
      return accounts;
    };
    options.loadTokens = [services](const qm::Uuid& id) -> std::optional<qm::OAuthTokens> {
      for (const auto& service : services) {
        if (service.account.id == id) return service.tokens;
      }
      return std::nullopt;
    };
    tree = qm::fs::VolumeTree::create(std::move(options));
    scheduler = qm::ThreadScheduler::create(tree->clock(), tree->executors().requests);
    qm::fs::WriteBack::Options wb;
    wb.scheduler = scheduler;
    wb.observeRetryNotification = false;
    wb.resumeAtStart = false;
    writeBack = qm::fs::WriteBack::create(tree, wb);
    tree->children(tree->root());
  }
  ~Volume() {
    writeBack->shutdown();
    writeBack->waitIdle();
    scheduler->shutdown();
    tree->executors().shutdown();
  }

  // Created, opened and staged as the volume's create and open do.
  qm::fs::NodePtr create(const std::string& name, const qm::Uuid& account) {
    qm::fs::NodePtr node;
    {
      qm::fs::TreeLock::Guard guard(tree->lock());
      const qm::fs::NodePtr folder = tree->accountNode(account, guard);
      node = tree->addNewFile(name, account, folder, guard);
    }
    writeBack->ensureStaging(node, true);
    {
      qm::fs::TreeLock::Guard guard(tree->lock());
      writeBack->markDirty(node, guard);
    }
    writeBack->scheduleQuietCheck(node);
    qm::fs::TreeLock::Guard guard(tree->lock());
    writeBack->markOpen(node, guard);
    return node;
  }
};

// One size's bytes, in a plain file, and their checksum.
struct Content {
  std::int64_t size = 0;
  stdfs::path file;
  std::uint64_t checksum = 0;
};

Content makeContent(const stdfs::path& folder, int mebibytes) {
  Content content{.size = std::int64_t{mebibytes} * 1024 * 1024,
                  .file = folder / ("plain-" + std::to_string(mebibytes) + ".bin")};
  std::ofstream out(content.file, std::ios::binary);
  std::string piece(kPiece, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(mebibytes);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::int64_t offset = 0; offset < content.size; offset += static_cast<std::int64_t>(kPiece)) {
    for (std::size_t i = 0; i < kPiece; i += 8) {
      // splitmix64: bytes that no digest or transfer can shortcut.
      std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      std::memcpy(piece.data() + i, &z, 8);
    }
    hash = checksum(piece, hash);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  if (!out.flush()) fail("cannot write " + content.file.string());
  content.checksum = hash;
  return content;
}

struct Measured {
  double toStored = 0;   // from the close (or the upload call) to the service holding the file
  double close = 0;      // the close itself (flush and release)
  double toAttempt = 0;  // from the close to the attempt's start
  double written = 0;    // the staging writes
  double volumeCpu = 0;  // over toStored
  double fakeCpu = 0;    // over toStored
  double requests = 0;
};

void expectStored(FakeProcess& fakes, const Service& service, const std::string& name, const Content& content,
                  Measured& m) {
  const auto check = fakes.check(service.name, name);
  if (check.size != content.size || check.checksum != content.checksum) {
    fail(service.name + " holds " + std::to_string(check.size) + " bytes of " + name + ", not the " +
         std::to_string(content.size) + " written, or other bytes");
  }
  m.requests = check.requests;
}

Measured throughWriteBack(Volume& volume, FakeProcess& fakes, UploadLog& log, const Service& service,
                          const Content& content, const std::string& name) {
  Measured m;
  const auto node = volume.create(name, service.account.id);
  const int fd = ::open(content.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + content.file.string());
  std::string piece(kPiece, '\0');
  const auto writing = Steady::now();
  for (std::int64_t offset = 0; offset < content.size; offset += static_cast<std::int64_t>(kPiece)) {
    if (::pread(fd, piece.data(), kPiece, offset) != static_cast<ssize_t>(kPiece)) fail("short read");
    if (volume.writeBack->write(piece, node, offset) != static_cast<std::int64_t>(kPiece)) fail("short write");
  }
  ::close(fd);
  m.written = seconds(Steady::now() - writing);

  const double volumeBefore = ownCpuSeconds();
  const double fakeBefore = fakes.cpuSeconds();
  const auto closed = Steady::now();
  volume.writeBack->flush(node);
  volume.writeBack->setOpen(node, false);
  m.close = seconds(Steady::now() - closed);
  const auto stored = fakes.storedAt(service.name, name, std::chrono::seconds(600));
  m.volumeCpu = ownCpuSeconds() - volumeBefore;
  m.fakeCpu = fakes.cpuSeconds() - fakeBefore;
  m.toStored = seconds(stored - closed);
  m.toAttempt = seconds(log.attemptOf(name) - closed);
  // The attempt ends (its record goes) before the next one starts.
  volume.writeBack->waitIdle();
  qm::fs::UploadRecordWriter::shared().drain();
  expectStored(fakes, service, name, content, m);
  return m;
}

Measured alone(FakeProcess& fakes, const Service& service, const Content& content, const std::string& name) {
  Measured m;
  const double volumeBefore = ownCpuSeconds();
  const double fakeBefore = fakes.cpuSeconds();
  const auto start = Steady::now();
  service.alone->upload(content.file, name, service.alone->rootFolder(), {});
  const auto stored = fakes.storedAt(service.name, name, std::chrono::seconds(600));
  m.volumeCpu = ownCpuSeconds() - volumeBefore;
  m.fakeCpu = fakes.cpuSeconds() - fakeBefore;
  m.toStored = seconds(stored - start);
  expectStored(fakes, service, name, content, m);
  return m;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

int run(int argc, char** argv) {
  std::vector<int> sizes;
  for (const auto& size : split(argc > 1 ? argv[1] : "64,1024")) sizes.push_back(std::stoi(size));
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto serviceNames = split(argc > 3 ? argv[3] : "dropbox,onedrive,googledrive");

  FakeProcess fakes(stdfs::read_symlink("/proc/self/exe"));
  UploadLog log;
  log.install();

  const auto root = stdfs::temp_directory_path() / ("qm-new-file-upload-bench-" + std::to_string(::getpid()));
  stdfs::create_directories(root);
  qm::PlatformDirs::setRootForTesting(root);
  const auto& e = fakes.endpoints();
  qm::BundleInfo::setMain({{"QMDropboxAppKey", "bench-app-key"},
                           {"QMMicrosoftClientID", "bench-client-id"},
                           {"QMGoogleClientID", "bench-client-id"},
                           {"QMServiceEndpoints",
                            {{"dropboxAPI", e.at("dropboxAPI")},
                             {"dropboxContent", e.at("dropboxContent")},
                             {"microsoftGraph", e.at("microsoftGraph")},
                             {"googleAPI", e.at("googleAPI")}}}});
  stdfs::create_directories(qm::UploadQueue::directory());

  std::vector<Service> services;
  for (const auto& name : serviceNames) {
    const qm::ProviderKind kind = kindOf(name);
    Service service{
        .name = name,
        .account = qm::CloudAccount{.id = qm::Uuid::random(),
                                    .provider = kind,
                                    .providerUserID = "bench-" + name,
                                    .email = name + "@example.com",
                                    .displayName = "Bench"},
        .tokens = qm::OAuthTokens{.accessToken = name == "dropbox"    ? e.at("dropboxToken").get<std::string>()
                                                 : name == "onedrive" ? e.at("graphToken").get<std::string>()
                                                                      : std::string(kDriveToken)},
        .alone = nullptr};
    service.alone = qm::ProviderFactory::make(
        service.account, std::make_shared<qm::TokenManager>(service.account.id, kind, service.tokens, false));
    services.push_back(std::move(service));
  }
  std::vector<Content> contents;
  for (const int size : sizes) contents.push_back(makeContent(root, size));

  std::cout << "new files of " << (argc > 1 ? argv[1] : "64,1024") << " MiB, " << rounds << " rounds; quiet period "
            << qm::fs::WriteBack::kQuietPeriod << " s; load average " << loadAverage() << ", "
            << std::thread::hardware_concurrency() << " cores" << std::endl;
  std::map<std::string, std::vector<Measured>> viaWriteBack, viaAlone;
  {
    Volume volume(root, services);
    for (int round = 0; round < rounds; ++round) {
      for (const auto& content : contents) {
        for (std::size_t step = 0; step < services.size(); ++step) {
          const Service& service = services[(step + static_cast<std::size_t>(round)) % services.size()];
          const std::string key = service.name + ", " + std::to_string(content.size >> 20) + " MiB";
          // Unique across services too: the volume's log names files only.
          const std::string stem =
              service.name + "-" + std::to_string(content.size >> 20) + "-" + std::to_string(round + 1);
          std::optional<Measured> written, plain;
          for (int turn = 0; turn < 2; ++turn) {
            if ((turn + round) % 2 == 0) {
              written = throughWriteBack(volume, fakes, log, service, content, stem + "-wb.bin");
            } else {
              plain = alone(fakes, service, content, stem + "-alone.bin");
            }
          }
          viaWriteBack[key].push_back(*written);
          viaAlone[key].push_back(*plain);
          std::cout << "round " << round + 1 << ", " << key << ": close to stored " << fixed(written->toStored, 3)
                    << " s (close " << fixed(written->close * 1000, 1) << " ms, attempt from +"
                    << fixed(written->toAttempt, 3) << " s), volume CPU " << fixed(written->volumeCpu)
                    << " s, fake CPU " << fixed(written->fakeCpu) << " s, " << written->requests
                    << " requests; staging writes " << fixed(double(content.size) / MiB / written->written, 0)
                    << " MiB/s | upload alone " << fixed(plain->toStored, 3) << " s, volume CPU "
                    << fixed(plain->volumeCpu) << " s, fake CPU " << fixed(plain->fakeCpu) << " s, " << plain->requests
                    << " requests; load " << loadAverage() << std::endl;
        }
      }
    }
  }

  const auto med = [](const std::vector<Measured>& all, double Measured::*field) {
    std::vector<double> values;
    for (const auto& m : all) values.push_back(m.*field);
    return median(values);
  };
  std::cout << "\n| service, size (medians of " << rounds
            << ") | close to stored s | of it close to attempt s | attempt to stored s | upload alone s | "
               "volume CPU s, write-back / alone | fake CPU s, write-back / alone | requests, write-back / alone |\n"
            << "|---|---|---|---|---|---|---|---|\n";
  for (const auto& [key, all] : viaWriteBack) {
    const auto& plain = viaAlone.at(key);
    std::vector<double> attemptToStored;
    for (const auto& m : all) attemptToStored.push_back(m.toStored - m.toAttempt);
    std::cout << "| " << key << " | " << fixed(med(all, &Measured::toStored), 3) << " | "
              << fixed(med(all, &Measured::toAttempt), 3) << " | " << fixed(median(attemptToStored), 3) << " | "
              << fixed(med(plain, &Measured::toStored), 3) << " | " << fixed(med(all, &Measured::volumeCpu)) << " / "
              << fixed(med(plain, &Measured::volumeCpu)) << " | " << fixed(med(all, &Measured::fakeCpu)) << " / "
              << fixed(med(plain, &Measured::fakeCpu)) << " | " << fixed(med(all, &Measured::requests), 0) << " / "
              << fixed(med(plain, &Measured::requests), 0) << " |\n";
  }
  std::cout << "load average after: " << loadAverage() << std::endl;
  stdfs::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--serve-fakes") {
    try {
      serveFakes(kCommandsFd, kEventsFd);
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "fake services: " << e.what() << "\n";
      return 2;
    }
  }
  // As quillmere-fs sets them (its main.cpp): upload pieces of 8 and 10 MiB are mappings of their own.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "qm_new_file_upload_bench: " << e.what() << "\n";
    return 1;
  }
}
