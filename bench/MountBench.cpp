// Measures the volume through a real mount: the quillmere-fs program, mounted in a process of its own
// over a fake Dropbox account (QuillmereDemoCloud/Fakes/FakeDropbox, in this process). A private nginx on
// 127.0.0.1, started here, stands in front of the service: it passes the RPC routes on to the fake,
// rewriting the temporary links in its replies to point at itself, and serves those links from the
// large file on disk (the same bytes the fake holds). So the volume reads the large file from nginx,
// as a client of the real service reads from its content servers. Each figure is taken beside its
// reference in the same run, the two interleaved; rounds are reported as medians.
//
//   1. Sequential reads: `cat` of the large file through the mount, cold (the file's cached pages
//      dropped) and again warm, against `curl -o /dev/null` of the same bytes from the same server,
//      a minimal passthrough FUSE over the file's folder (bench/PassthroughFs.cpp) and rclone mount
//      of the same bytes over HTTP, rounds interleaved. The first round of a freshly mounted volume
//      is also reported on its own.
//   2. Random reads: fio (seeded, 4 KiB and 1 MiB blocks) through the mount, with p50/p99 latency and
//      the bytes the server sent per byte read (from the server's access log), against libcurl range
//      requests of the same sizes at seeded offsets over one reused connection and the same fio reads
//      through rclone mount.
//   3. Listings: cold and warm `ls -l` of never-listed folders of 1,000 and 10,000 files, against the
//      service's own paging requests for the same folder and `ls -l` of a local folder of the same
//      size; then `stat` of every entry of a listed folder, with the kernel's entries still valid and
//      after they expired (every call then reaches the volume).
//   4. Metadata operations per second in a folder of the account: new files (create, rename, unlink
//      before any upload), uploaded files (rename and unlink, each a service request) and folders
//      (mkdir, rmdir), against the same calls on a local folder and the service requests alone.
//   5. Peak resident memory of a freshly mounted volume process while `cat` reads the large file, and
//      of another while eight readers each read an eighth of it at once (with the bytes fetched).
//   6. Small new files: 1,000 files of 4 KiB created one by one (open, write, close) and extracted by
//      `tar -x`, in a folder of the account, against rclone mount (--vfs-cache-mode writes) over a
//      local folder and a plain local folder, rounds interleaved; beside them the CPU of the volume
//      process, of rclone and of the fake service (this process but its main thread), and the time
//      until each side has stored every file (the service, rclone's folder). For the volume also the
//      connections it opened to the service (distinct client ports at the fake's content host, which
//      keeps connections open as the service does, and distinct connections at nginx for the API
//      host), whether its first uploads started before the command ended, and with --perf its
//      context switches, futex calls and fsyncs per file (`perf stat` attached to its process).
//   7. Hold (--phases hold, for measuring by hand): once the other phases are done, prints the work
//      folder, the large file's path in the mount and its URL, and keeps the volume, the references
//      and nginx up until a file named "release" appears in the work folder (or the run is stopped).
//      Two runs held side by side, each with another build, can then be read alternately.
//
// Usage (bench/run-mount-bench.sh passes these; the environment's XDG folders must be private to the run):
//   qm_mount_bench --fs PROGRAM --work DIR --file LARGE_FILE [--nginx PROGRAM] [--rounds N]
//                  [--phases read,random,list,ops,memory,create,hold] [-o MOUNT_OPTION]... [--read-ahead-kb N]
//                  [--passthrough PROGRAM] [--rclone PROGRAM] [--perf PROGRAM]

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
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
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/BundleInfo.h"
#include "QuillmereDemoCloud/Fakes/FakeDropbox.h"
#include "QuillmereKit/Auth/KeychainStore.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Library/ProviderFactory.h"
#include "QuillmereKit/State/AccountStore.h"
#include "bench/Measures.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qm::bench::fixed;
using qm::bench::loadAverage;
using qm::bench::median;
using qm::bench::ownCpuSeconds;
using qm::testing::FakeDropbox;

constexpr double MiB = 1024.0 * 1024.0;
constexpr int kListSizes[] = {1000, 10000};
constexpr int kNewFiles = 500;
constexpr int kUploadedFiles = 200;
constexpr int kFolders = 200;
constexpr int kRandomReads = 1000;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

struct Arguments {
  stdfs::path fs;
  stdfs::path work;
  stdfs::path file;
  std::string nginx = "/usr/sbin/nginx";
  int rounds = 5;
  // Set once the server runs.
  std::string fileURL;
  std::int64_t fileSize = 0;
  std::set<std::string> phases{"read", "random", "list", "ops", "memory", "create"};
  std::vector<std::string> mountOptions;
  // The kernel's read-ahead for the mount (its bdi's read_ahead_kb), set after mounting; 0 keeps it.
  int readAheadKiB = 0;
  // References for the sequential reads, each mounted beside the volume when given: the minimal
  // passthrough file system over the large file's folder, and rclone mounting the same bytes over
  // HTTP from the same server. rclone is also the small files' reference (over a local folder).
  stdfs::path passthrough;
  stdfs::path rclone;
  // `perf`, to count the volume's system calls and context switches during the small files' commands.
  stdfs::path perf;
};

Arguments parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) fail("missing value after " + name);
    const std::string value = argv[++i];
    if (name == "--fs") a.fs = value;
    else if (name == "--work") a.work = value;
    else if (name == "--file") a.file = value;
    else if (name == "--nginx") a.nginx = value;
    else if (name == "--rounds") a.rounds = std::max(2, std::stoi(value));
    else if (name == "-o") a.mountOptions.push_back(value);
    else if (name == "--read-ahead-kb") a.readAheadKiB = std::stoi(value);
    else if (name == "--passthrough") a.passthrough = value;
    else if (name == "--rclone") a.rclone = value;
    else if (name == "--perf") a.perf = value;
    else if (name == "--phases") {
      a.phases.clear();
      std::stringstream list(value);
      for (std::string phase; std::getline(list, phase, ',');) a.phases.insert(phase);
    } else {
      fail("unknown argument " + name);
    }
  }
  if (a.fs.empty() || a.work.empty() || a.file.empty()) fail("see the usage in the source");
  a.fileSize = static_cast<std::int64_t>(stdfs::file_size(a.file));
  return a;
}

// ---- child processes

// Runs a program with its output sent to `output` (a file; /dev/null by default) and returns its wall
// time. Fails when it does not exit with 0.
double runTimed(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double elapsed = seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(argv[0] + " failed (status " + std::to_string(status) + ")");
  return elapsed;
}

// The bytes a web server sent, from its access log (one `$bytes_sent` per line), since the last call.
class AccessLog {
 public:
  explicit AccessLog(stdfs::path file) : file_(std::move(file)) { bytesSince(); }

  std::int64_t bytesSince() {
    // The server writes a request's line when the request ends; reads still in flight end first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ifstream in(file_);
    in.seekg(offset_);
    std::int64_t total = 0;
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      total += std::atoll(line.c_str());
      offset_ += static_cast<std::streamoff>(line.size() + 1);
    }
    return total;
  }

 private:
  stdfs::path file_;
  std::streamoff offset_ = 0;
};

// A FUSE program (quillmere-fs, or a reference file system), mounted in the foreground in a process
// of its own. Stopping unmounts it (quillmere-fs delivers pending uploads first) and waits for the
// process; the destructor stops it, and a process whose starter dies is sent SIGTERM.
class Daemon {
 public:
  // quillmere-fs with the benchmark's mount options.
  Daemon(const Arguments& arguments, stdfs::path mountPoint, const stdfs::path& log)
      : Daemon(quillmereArguments(arguments, mountPoint), mountPoint, log) {}
  // Any program that mounts at `mountPoint` and stays in the foreground.
  Daemon(const std::vector<std::string>& argv, stdfs::path mountPoint, const stdfs::path& log)
      : mountPoint_(std::move(mountPoint)), name_(stdfs::path(argv.at(0)).filename().string()) {
    start(argv, log);
  }

  static std::vector<std::string> quillmereArguments(const Arguments& arguments, const stdfs::path& mountPoint) {
    std::vector<std::string> argv{arguments.fs.string(), "-f"};
    for (const auto& option : arguments.mountOptions) {
      argv.push_back("-o");
      argv.push_back(option);
    }
    argv.push_back(mountPoint.string());
    return argv;
  }

 private:
  void start(const std::vector<std::string>& argv, const stdfs::path& log) {
    stdfs::create_directories(mountPoint_);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const std::string logPath = log.string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (!mounted()) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        fail(name_ + " ended before mounting; see " + logPath);
      }
      if (Clock::now() > limit) {
        stop();
        fail(name_ + " did not mount within 30 s; see " + logPath);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 public:
  ~Daemon() {
    try {
      stop();
    } catch (...) {
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool mounted() const {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, type;
    std::string rest;
    while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
      if (point == mountPoint_.string() && type.rfind("fuse", 0) == 0) return true;
    }
    return false;
  }

  // "VmHWM" (peak) or "VmRSS" (now) of the process, in bytes.
  std::int64_t memory(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1) * 1024;
    }
    return 0;
  }

  void stop() {
    if (pid_ < 0) return;
    for (int tries = 0; mounted() && tries < 50; ++tries) {
      if (::umount2(mountPoint_.c_str(), 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (mounted()) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    const auto limit = Clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > limit) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

  // User plus system CPU seconds the process has used so far.
  double cpuSeconds() const { return qm::bench::cpuSecondsOf(pid_); }

  // The kernel's read-ahead window of this mount, in KiB; sets it first when `set` is above 0.
  int readAheadKiB(int set = 0) const {
    struct stat st {};
    if (::stat(mountPoint_.c_str(), &st) != 0) fail("cannot stat the mount point");
    const std::string file =
        "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
    if (set > 0) std::ofstream(file) << set;
    std::ifstream in(file);
    int value = 0;
    in >> value;
    return value;
  }
  // The account's folder: the only entry of the volume's root.
  stdfs::path accountFolder() const {
    for (const auto& entry : stdfs::directory_iterator(mountPoint_)) return entry.path();
    fail("the volume shows no account");
  }
  const stdfs::path& mountPoint() const { return mountPoint_; }

 private:
  stdfs::path mountPoint_;
  std::string name_;
  pid_t pid_ = -1;
};

// Drops what the kernel caches of one file, so that the next read of it is cold.
void dropCachedPages(const stdfs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + file.string());
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// ---- the service

std::string readWhole(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(stdfs::file_size(file)), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) fail("cannot read " + file.string());
  return bytes;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The private nginx in front of the fake service (see the top of this file). Its access log holds the
// bytes sent for temporary links only.
class Nginx {
 public:
  Nginx(const Arguments& a, const std::string& apiOrigin, const std::string& linkOrigin)
      : work_(a.work / "nginx"), port_(freePort()) {
    stdfs::create_directories(work_ / "tmp");
    const std::string self = "http://127.0.0.1:" + std::to_string(port_);
    std::ofstream(work_ / "nginx.conf") << "daemon on;\npid " << (work_ / "nginx.pid").string()
                                        << ";\nerror_log " << (work_ / "error.log").string()
                                        << ";\nworker_processes auto;\nevents { worker_connections 256; }\nhttp {\n"
                                        << "  log_format sent '$bytes_sent';\n  log_format connection '$connection';\n"
                                        << "  access_log off;\n  sendfile on;\n"
                                        << "  tcp_nopush on;\n  keepalive_requests 100000;\n"
                                        << "  client_body_temp_path " << (work_ / "tmp").string() << ";\n"
                                        << "  proxy_temp_path " << (work_ / "tmp").string() << ";\n"
                                        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
                                        << "    root " << a.file.parent_path().string() << ";\n"
                                        << "    location /cd/0/get/ {\n      access_log "
                                        << accessLog().string() << " sent;\n      rewrite ^ /"
                                        << a.file.filename().string() << " break;\n    }\n"
                                        << "    location /files/ {\n      alias " << a.file.parent_path().string()
                                        << "/;\n      autoindex on;\n    }\n"
                                        << "    location /2/ {\n      access_log " << apiLog().string()
                                        << " connection;\n      proxy_pass " << apiOrigin << ";\n"
                                        << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
                                        << "      proxy_set_header Accept-Encoding \"\";\n"
                                        << "      sub_filter_types *;\n      sub_filter_once off;\n"
                                        << "      sub_filter '" << linkOrigin << "/cd/0/get/' '" << self
                                        << "/cd/0/get/';\n    }\n  }\n}\n";
    std::ofstream created(accessLog());
    std::ofstream createdApiLog(apiLog());
    runTimed({a.nginx, "-c", (work_ / "nginx.conf").string(), "-p", work_.string()});
    origin_ = self;
  }
  ~Nginx() {
    std::ifstream pid(work_ / "nginx.pid");
    pid_t number = 0;
    if (pid >> number && number > 0) ::kill(number, SIGTERM);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  const std::string& origin() const { return origin_; }
  stdfs::path accessLog() const { return work_ / "links.log"; }
  // nginx's serial number of the connection of each API request (`$connection`), one per line.
  stdfs::path apiLog() const { return work_ / "api.log"; }

 private:
  stdfs::path work_;
  int port_;
  std::string origin_;
};

struct Cloud {
  FakeDropbox dropbox{FakeDropbox::Options{.keepAlive = true}};
  std::unique_ptr<Nginx> nginx;
  qm::CloudAccount account;
  std::shared_ptr<qm::CloudProvider> provider;  // the reference's own requests

  // Seeds the service, starts nginx in front of it, stores the account and its tokens where
  // quillmere-fs finds them, and writes the program's bundle info beside it.
  void start(Arguments& a, bool listings) {
    dropbox.start();
    dropbox.addFile("/bench/" + a.file.filename().string(), readWhole(a.file));
    if (listings) {
      // Listing a folder prefetches its first 30 subfolders by name: these come first, so the
      // measured folders are listed only when measured.
      for (int i = 0; i < 30; ++i) dropbox.addFolder("/a-" + std::to_string(100 + i));
      for (const int count : kListSizes) {
        for (int round = 0; round < a.rounds; ++round) {
          const std::string folder = "/list" + std::to_string(count) + "-" + std::to_string(round);
          for (int i = 0; i < count; ++i) dropbox.addFile(folder + "/file-" + std::to_string(i) + ".txt", "x");
        }
      }
    }
    dropbox.addFolder("/ops");
    dropbox.addFolder("/ops-reference");
    dropbox.addFolder("/small-files");
    nginx = std::make_unique<Nginx>(a, dropbox.apiBaseURL(), dropbox.linkBaseURL());
    a.fileURL = nginx->origin() + "/" + a.file.filename().string();

    const nlohmann::json info{{"QMServiceEndpoints",
                               {{"dropboxAPI", nginx->origin()}, {"dropboxContent", dropbox.contentBaseURL()}}}};
    qm::BundleInfo::setMain(info);
    std::ofstream(a.fs.parent_path() / (a.fs.filename().string() + ".info.json")) << info.dump();

    account = qm::CloudAccount{.id = qm::Uuid::random(),
                               .provider = qm::ProviderKind::dropbox,
                               .providerUserID = "dbid:bench",
                               .email = "bench@example.com",
                               .displayName = "Bench"};
    const qm::OAuthTokens tokens{.accessToken = dropbox.accessToken()};
    qm::AccountStore::save({account});
    qm::KeychainStore::setValue(tokens, qm::TokenManager::keychainKey(account.id));
    provider = qm::ProviderFactory::make(
        account, std::make_shared<qm::TokenManager>(account.id, qm::ProviderKind::dropbox, tokens, false));
  }

  qm::CloudItem folder(const std::string& name) const {
    std::optional<std::string> token;
    do {
      const auto page = provider->list(provider->rootFolder(), token);
      for (const auto& item : page.items) {
        if (item.name == name) return item;
      }
      token = page.nextPageToken;
    } while (token);
    fail("no folder " + name);
  }

  std::size_t filesIn(const qm::CloudItem& folder) const {
    std::size_t count = 0;
    std::optional<std::string> token;
    do {
      const auto page = provider->list(folder, token);
      for (const auto& item : page.items) count += item.isFolder ? 0 : 1;
      token = page.nextPageToken;
    } while (token);
    return count;
  }
};

// ---- 1. sequential reads

// One way of reading the large file whole, timed in each round.
struct SequentialReader {
  std::string name;
  stdfs::path file;  // a file of a mount (read cold, then warm), or none: curl from the server
  std::vector<double> cold, warm;
};

void sequentialReads(const Arguments& a, Daemon& daemon, AccessLog& log, const std::vector<Daemon*>& references) {
  const stdfs::path file = daemon.accountFolder() / "bench" / a.file.filename();
  if (static_cast<std::int64_t>(stdfs::file_size(file)) != a.fileSize) fail("the mounted file has the wrong size");
  const double size = static_cast<double>(a.fileSize);
  std::vector<SequentialReader> readers{{"quillmere-fs", file, {}, {}}, {"curl -o /dev/null", {}, {}, {}}};
  for (const Daemon* reference : references) {
    readers.push_back({reference == references.front() && !a.passthrough.empty() ? "passthrough" : "rclone mount",
                       reference->mountPoint() / a.file.filename(), {}, {}});
  }
  double freshMount = 0;
  std::int64_t mountBytes = 0, mountServed = 0;
  for (int round = 0; round < a.rounds; ++round) {
    // Interleaved, each round starting with another reader; the first round starts with the freshly
    // mounted volume. Cold: the kernel's cached pages of the file dropped first; warm: read again.
    for (std::size_t step = 0; step < readers.size(); ++step) {
      SequentialReader& reader = readers[(step + static_cast<std::size_t>(round)) % readers.size()];
      if (reader.file.empty()) {
        reader.cold.push_back(size / runTimed({"curl", "-s", "-f", "-o", "/dev/null", a.fileURL}) / MiB);
        continue;
      }
      dropCachedPages(reader.file);
      const bool isVolume = &reader == &readers.front();
      if (isVolume) log.bytesSince();
      const double rate = size / runTimed({"cat", reader.file.string()}) / MiB;
      if (isVolume) {
        mountServed += log.bytesSince();
        mountBytes += a.fileSize;
        if (round == 0) freshMount = rate;
      }
      reader.cold.push_back(rate);
      reader.warm.push_back(size / runTimed({"cat", reader.file.string()}) / MiB);
    }
  }
  const auto& volume = readers[0];
  const double curl = median(readers[1].cold);
  std::cout << "\n== sequential read of " << fixed(size / MiB, 0) << " MiB, " << a.rounds
            << " rounds interleaved, medians (cold: the file's cached pages dropped first; warm: read again)\n"
            << "| reader | cold MiB/s | cold / curl | warm MiB/s | warm / quillmere-fs warm |\n|---|---|---|---|---|\n";
  for (const auto& reader : readers) {
    std::cout << "| " << reader.name << " | " << fixed(median(reader.cold), 0) << " | "
              << fixed(median(reader.cold) / curl) << " | "
              << (reader.warm.empty() ? "" : fixed(median(reader.warm), 0)) << " | "
              << (reader.warm.empty() ? "" : fixed(median(reader.warm) / median(volume.warm))) << " |\n";
  }
  std::cout << "| quillmere-fs, freshly mounted (round 1 only) | " << fixed(freshMount, 0) << " | "
            << fixed(freshMount / curl) << " | | |\n"
            << "| bytes fetched per byte read cold through quillmere-fs | "
            << fixed(double(mountServed) / double(mountBytes), 3) << " | | | |\n";
  // Every byte, once, outside the timings.
  runTimed({"cmp", file.string(), a.file.string()});
}

// ---- 2. random reads

struct Latencies {
  std::vector<double> milliseconds;
  std::int64_t bytesRead = 0;
};

// fio's completion latencies (p50, p99 in ms) and bytes read, from its JSON report.
struct FioResult {
  double p50 = 0, p99 = 0, iops = 0;
  std::int64_t bytes = 0;
};

FioResult runFio(const stdfs::path& file, std::int64_t size, int blockSize, const stdfs::path& report) {
  runTimed({"fio", "--name=random", "--filename=" + file.string(), "--readonly", "--rw=randread",
            "--bs=" + std::to_string(blockSize), "--size=" + std::to_string(size), "--ioengine=psync",
            "--randseed=1234", "--number_ios=" + std::to_string(kRandomReads), "--invalidate=1",
            "--output-format=json", "--output=" + report.string()});
  std::ifstream in(report);
  const auto json = nlohmann::json::parse(in);
  const auto& read = json.at("jobs").at(0).at("read");
  const auto& percentiles = read.at("clat_ns").at("percentile");
  return FioResult{.p50 = percentiles.at("50.000000").get<double>() / 1e6,
                   .p99 = percentiles.at("99.000000").get<double>() / 1e6,
                   .iops = read.at("iops").get<double>(),
                   .bytes = read.at("io_bytes").get<std::int64_t>()};
}

// Range requests of `blockSize` at seeded block-aligned offsets over one reused connection.
Latencies curlRanges(const std::string& url, std::int64_t size, int blockSize) {
  CURL* easy = curl_easy_init();
  if (!easy) fail("curl_easy_init failed");
  struct Sink {
    static size_t write(char*, size_t n, size_t count, void* self) {
      static_cast<Latencies*>(self)->bytesRead += static_cast<std::int64_t>(n * count);
      return n * count;
    }
  };
  Latencies out;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Sink::write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
  std::mt19937_64 random(1234);
  std::uniform_int_distribution<std::int64_t> block(0, size / blockSize - 1);
  for (int i = 0; i < kRandomReads; ++i) {
    const std::int64_t first = block(random) * blockSize;
    const std::string range = std::to_string(first) + "-" + std::to_string(first + blockSize - 1);
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    const auto start = Clock::now();
    if (curl_easy_perform(easy) != CURLE_OK) fail("a range request failed");
    out.milliseconds.push_back(seconds(start) * 1000);
  }
  curl_easy_cleanup(easy);
  return out;
}

void randomReads(const Arguments& a, Daemon& daemon, AccessLog& log, const Daemon* rclone) {
  const stdfs::path file = daemon.accountFolder() / "bench" / a.file.filename();
  std::cout << "\n== random reads of the " << fixed(double(a.fileSize) / MiB, 0) << " MiB file, " << kRandomReads
            << " each (fio psync, seeded; the reference: libcurl range requests, one connection)\n"
            << "| block | mount p50 ms | mount p99 ms | mount reads/s | bytes fetched per byte read | "
               "curl p50 ms | curl p99 ms | rclone mount p50 ms | rclone mount reads/s |\n"
               "|---|---|---|---|---|---|---|---|---|\n";
  for (const int blockSize : {4096, 1024 * 1024}) {
    const Latencies reference = curlRanges(a.fileURL, a.fileSize, blockSize);
    log.bytesSince();
    const FioResult fio = runFio(file, a.fileSize, blockSize, a.work / "fio.json");
    const std::int64_t served = log.bytesSince();
    // The same reads through rclone mount of the same bytes, after the volume's.
    std::optional<FioResult> other;
    if (rclone) other = runFio(rclone->mountPoint() / a.file.filename(), a.fileSize, blockSize, a.work / "fio-rclone.json");
    std::cout << "| " << (blockSize == 4096 ? "4 KiB" : "1 MiB") << " | " << fixed(fio.p50) << " | " << fixed(fio.p99)
              << " | " << fixed(fio.iops, 0) << " | " << fixed(double(served) / double(fio.bytes), 1) << " | "
              << fixed(percentile(reference.milliseconds, 50)) << " | " << fixed(percentile(reference.milliseconds, 99))
              << " | " << (other ? fixed(other->p50) : "") << " | " << (other ? fixed(other->iops, 0) : "") << " |\n";
  }
}

// ---- 3. listings and stat

void listings(const Arguments& a, Daemon& daemon, Cloud& cloud) {
  std::cout << "\n== ls -l of never-listed folders (cold), then again (warm); medians of " << a.rounds << " folders\n"
            << "| files | paging requests ms | cold ls -l ms | cold / paging | warm ls -l ms | "
               "local ls -l ms |\n|---|---|---|---|---|---|\n";
  for (const int count : kListSizes) {
    // The same number of files on the local disk: what ls itself costs.
    const stdfs::path local = a.work / ("local" + std::to_string(count));
    stdfs::create_directories(local);
    for (int i = 0; i < count; ++i) std::ofstream(local / ("file-" + std::to_string(i) + ".txt")) << "x";
    std::vector<double> paging, cold, warm, plain;
    for (int round = 0; round < a.rounds; ++round) {
      const std::string name = "list" + std::to_string(count) + "-" + std::to_string(round);
      const qm::CloudItem folder = cloud.folder(name);
      auto start = Clock::now();
      std::size_t listed = 0;
      std::optional<std::string> token;
      do {
        const auto page = cloud.provider->list(folder, token);
        listed += page.items.size();
        token = page.nextPageToken;
      } while (token);
      paging.push_back(seconds(start) * 1000);
      if (listed != static_cast<std::size_t>(count)) fail("the service listed a wrong number of files");
      const stdfs::path mounted = daemon.accountFolder() / name;
      cold.push_back(runTimed({"ls", "-l", mounted.string()}) * 1000);
      warm.push_back(runTimed({"ls", "-l", mounted.string()}) * 1000);
      plain.push_back(runTimed({"ls", "-l", local.string()}) * 1000);
    }
    std::cout << "| " << count << " | " << fixed(median(paging), 1) << " | " << fixed(median(cold), 1) << " | "
              << fixed(median(cold) / median(paging)) << " | " << fixed(median(warm), 1) << " | "
              << fixed(median(plain), 1) << " |\n";
  }

  // stat of the entries of a listed folder: 1,000 of them right after `ls -l` (the kernel's entries
  // still valid), then again after the entries' timeout (1 s), when every call is a lookup answered
  // from the volume's listing. In both folder sizes, to see whether a lookup's cost grows with them.
  std::cout << "\n== stat of 1,000 entries of a listed folder, medians of " << a.rounds << " passes\n"
            << "| folder | kernel entries valid: stats/s | expired (a lookup in the volume each): stats/s |\n"
            << "|---|---|---|\n";
  for (const int count : kListSizes) {
    const stdfs::path folder = daemon.accountFolder() / ("list" + std::to_string(count) + "-0");
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) names.push_back((folder / ("file-" + std::to_string(i) + ".txt")).string());
    const auto statAll = [&names] {
      const auto start = Clock::now();
      struct stat st {};
      for (const auto& name : names) {
        if (::lstat(name.c_str(), &st) != 0) fail("stat failed for " + name);
      }
      return double(names.size()) / seconds(start);
    };
    std::vector<double> kernel, volume;
    for (int round = 0; round < a.rounds; ++round) {
      runTimed({"ls", "-l", folder.string()});
      kernel.push_back(statAll());
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      volume.push_back(statAll());
    }
    std::cout << "| " << count << " files | " << fixed(median(kernel), 0) << " | " << fixed(median(volume), 0)
              << " |\n";
  }
}

// ---- 4. metadata operations

// Runs `operation` for 0..count-1 and returns operations per second.
double rate(int count, const std::function<void(int)>& operation) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) operation(i);
  return count / seconds(start);
}

void check(bool ok, const std::string& what) {
  if (!ok) fail(what + ": " + std::strerror(errno));
}

struct OpsRates {
  double create = 0, rename = 0, unlink = 0, mkdir = 0, rmdir = 0;
};

OpsRates newFileOps(const stdfs::path& folder) {
  const auto path = [&folder](const char* stem, int i) { return (folder / (stem + std::to_string(i))).string(); };
  OpsRates r;
  r.create = rate(kNewFiles, [&](int i) {
    const int fd = ::open(path("new-", i).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    check(fd >= 0, "create");
    check(::write(fd, "0123456789", 10) == 10, "write");
    check(::close(fd) == 0, "close");
  });
  r.rename = rate(kNewFiles, [&](int i) { check(::rename(path("new-", i).c_str(), path("renamed-", i).c_str()) == 0, "rename"); });
  r.unlink = rate(kNewFiles, [&](int i) { check(::unlink(path("renamed-", i).c_str()) == 0, "unlink"); });
  r.mkdir = rate(kFolders, [&](int i) { check(::mkdir(path("dir-", i).c_str(), 0755) == 0, "mkdir"); });
  r.rmdir = rate(kFolders, [&](int i) { check(::rmdir(path("dir-", i).c_str()) == 0, "rmdir"); });
  return r;
}

void metadataOps(const Arguments& a, Daemon& daemon, Cloud& cloud) {
  const stdfs::path local = a.work / "local-ops";
  stdfs::create_directories(local);
  const OpsRates plain = newFileOps(local);
  const OpsRates mounted = newFileOps(daemon.accountFolder() / "ops");

  // Files that reached the service: each rename and unlink is a request.
  const stdfs::path folder = daemon.accountFolder() / "ops";
  const qm::CloudItem remoteFolder = cloud.folder("ops");
  const auto start = Clock::now();
  for (int i = 0; i < kUploadedFiles; ++i) {
    std::ofstream((folder / ("up-" + std::to_string(i))).string()) << "uploaded";
  }
  const auto limit = Clock::now() + std::chrono::seconds(120);
  while (cloud.filesIn(remoteFolder) < static_cast<std::size_t>(kUploadedFiles)) {
    if (Clock::now() > limit) fail("the small files did not reach the service within 120 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double uploaded = seconds(start);
  // The listing must show the uploaded items before they are renamed as remote files.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double renameUploaded = rate(kUploadedFiles, [&](int i) {
    check(::rename((folder / ("up-" + std::to_string(i))).c_str(), (folder / ("moved-" + std::to_string(i))).c_str()) ==
              0,
          "rename");
  });
  const double unlinkUploaded =
      rate(kUploadedFiles, [&](int i) { check(::unlink((folder / ("moved-" + std::to_string(i))).c_str()) == 0, "unlink"); });

  // The service requests alone, through the same provider code.
  const qm::CloudItem parent = cloud.folder("ops-reference");
  std::vector<qm::CloudItem> folders;
  const double serviceMkdir = rate(kFolders, [&](int i) {
    folders.push_back(cloud.provider->createFolder("dir-" + std::to_string(i), parent));
  });
  std::vector<qm::CloudItem> renamed;
  const double serviceRename =
      rate(kFolders, [&](int i) { renamed.push_back(cloud.provider->rename(folders[std::size_t(i)], "moved-" + std::to_string(i))); });
  const double serviceDelete = rate(kFolders, [&](int i) { cloud.provider->deleteItem(renamed[std::size_t(i)]); });

  std::cout << "\n== metadata operations per second (" << kNewFiles << " new files, " << kUploadedFiles
            << " uploaded files, " << kFolders << " folders)\n"
            << "| operation | through the mount | local disk | service requests alone |\n|---|---|---|---|\n"
            << "| create + write 10 bytes + close | " << fixed(mounted.create, 0) << " | " << fixed(plain.create, 0)
            << " | |\n"
            << "| rename, new file (not yet uploaded) | " << fixed(mounted.rename, 0) << " | " << fixed(plain.rename, 0)
            << " | |\n"
            << "| unlink, new file (not yet uploaded) | " << fixed(mounted.unlink, 0) << " | " << fixed(plain.unlink, 0)
            << " | |\n"
            << "| rename, uploaded file | " << fixed(renameUploaded, 0) << " | | " << fixed(serviceRename, 0)
            << " (rename) |\n"
            << "| unlink, uploaded file | " << fixed(unlinkUploaded, 0) << " | | " << fixed(serviceDelete, 0)
            << " (delete) |\n"
            << "| mkdir | " << fixed(mounted.mkdir, 0) << " | " << fixed(plain.mkdir, 0) << " | "
            << fixed(serviceMkdir, 0) << " (create folder) |\n"
            << "| rmdir | " << fixed(mounted.rmdir, 0) << " | " << fixed(plain.rmdir, 0) << " | "
            << fixed(serviceDelete, 0) << " (delete) |\n"
            << "| " << kUploadedFiles << " small files written until all reached the service | " << fixed(uploaded, 2)
            << " s | | |\n";
}

// ---- 5. memory

void memory(const Arguments& a, const stdfs::path& mountPoint, const stdfs::path& logs) {
  Daemon daemon(a, mountPoint, logs / "quillmere-fs-memory.log");
  const stdfs::path file = daemon.accountFolder() / "bench" / a.file.filename();
  const std::int64_t before = daemon.memory("VmRSS");
  const double elapsed = runTimed({"cat", file.string()});
  const std::int64_t peak = daemon.memory("VmHWM");
  const std::int64_t after = daemon.memory("VmRSS");
  std::cout << "\n== memory of a freshly mounted volume process while cat reads the "
            << fixed(double(a.fileSize) / MiB, 0) << " MiB file\n"
            << "| measurement | figure |\n|---|---|\n"
            << "| resident before the read | " << fixed(double(before) / MiB, 1) << " MiB |\n"
            << "| **peak resident (VmHWM)** | **" << fixed(double(peak) / MiB, 1) << " MiB** (goal <= 200) |\n"
            << "| resident after the read | " << fixed(double(after) / MiB, 1) << " MiB |\n"
            << "| read rate | " << fixed(double(a.fileSize) / elapsed / MiB, 0) << " MiB/s |\n";
}

// Runs the programs at once; returns the wall time until the last one ended. Fails when one fails.
double runTogether(const std::vector<std::vector<std::string>>& commands) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  std::vector<std::string> failures(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        runTimed(commands[i]);
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) {
    if (!failure.empty()) fail(failure);
  }
  return seconds(start);
}

// Eight readers at once, each reading its own eighth of the file, in a freshly mounted volume.
void memoryOfEightReaders(const Arguments& a, const stdfs::path& mountPoint, const stdfs::path& logs, AccessLog& log) {
  constexpr int kReaders = 8;
  Daemon daemon(a, mountPoint, logs / "quillmere-fs-memory8.log");
  const stdfs::path file = daemon.accountFolder() / "bench" / a.file.filename();
  const std::int64_t part = a.fileSize / kReaders / (1024 * 1024);
  std::vector<std::vector<std::string>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back({"dd", "if=" + file.string(), "of=/dev/null", "bs=1M", "skip=" + std::to_string(i * part),
                       "count=" + std::to_string(part), "status=none"});
  }
  log.bytesSince();
  const double elapsed = runTogether(readers);
  const std::int64_t served = log.bytesSince();
  std::cout << "\n== memory of a freshly mounted volume process while " << kReaders
            << " readers each read an eighth of the file at once\n"
            << "| measurement | figure |\n|---|---|\n"
            << "| **peak resident (VmHWM)** | **" << fixed(double(daemon.memory("VmHWM")) / MiB, 1)
            << " MiB** (goal <= 200) |\n"
            << "| read rate, all readers | " << fixed(double(part * kReaders) * MiB / elapsed / MiB, 0) << " MiB/s |\n"
            << "| bytes fetched per byte read | " << fixed(double(served) / (double(part * kReaders) * MiB), 3) << " |\n";
}

// ---- 6. small new files

constexpr int kSmallFiles = 1000;
constexpr std::size_t kSmallFileSize = 4096;

// The fake service's CPU: the threads of this process other than the calling one, which only starts
// commands and waits for them.
double serviceCpuSeconds() { return ownCpuSeconds(RUSAGE_SELF) - ownCpuSeconds(RUSAGE_THREAD); }

std::string smallFileName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "file-%04d.bin", i);
  return name;
}

// The bytes of small file i: distinct per file.
std::string smallFileBytes(int i) {
  std::string bytes(kSmallFileSize, '\0');
  std::mt19937 random(static_cast<unsigned>(i));
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Creates the small files in `folder` one after the other (open with O_CREAT|O_EXCL, one write,
// close) in a child process, as a program would; returns the wall time.
double createSmallFiles(const stdfs::path& folder) {
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  for (int i = 0; i < kSmallFiles; ++i) {
    paths.push_back((folder / smallFileName(i)).string());
    contents.push_back(smallFileBytes(i));
  }
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const int fd = ::open(paths[i].c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, contents[i].data(), kSmallFileSize) != static_cast<ssize_t>(kSmallFileSize) ||
          ::close(fd) != 0) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double elapsed = seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("creating small files in " + folder.string() + " failed");
  return elapsed;
}

// The archive that `tar -x` extracts: the small files in a folder "small".
stdfs::path smallFilesArchive(const Arguments& a) {
  const stdfs::path source = a.work / "tar-source";
  stdfs::create_directories(source / "small");
  for (int i = 0; i < kSmallFiles; ++i) {
    std::ofstream(source / "small" / smallFileName(i), std::ios::binary) << smallFileBytes(i);
  }
  const stdfs::path archive = a.work / "small.tar";
  runTimed({"tar", "-cf", archive.string(), "-C", source.string(), "small"});
  stdfs::remove_all(source);
  return archive;
}

// One place the small files go to, and how to tell that it stored them all.
struct SmallFilesTarget {
  std::string name;
  stdfs::path root;
  const Daemon* daemon = nullptr;                         // its process's CPU, if a mount
  std::function<bool(const std::string& folder)> stored;  // every small file of `folder` stored?
  struct Workload {
    std::vector<double> seconds, cpu, serviceCpu, untilStored, serviceCpuUntilStored;
    // The volume's only: connections opened to the content and API hosts, upload requests, uploads
    // begun before the command ended, and with perf the counts of PerfStat (per file).
    std::vector<double> contentConnections, apiConnections, uploads, uploadsDuring, switches, futexes, fsyncs,
        cpuUntilStored;
  };
  std::map<std::string, Workload> results;
};

// Waits until `target` stored every small file of `folder` (relative to its root); its time from
// `start`. Fails after 180 s.
double waitUntilStored(const SmallFilesTarget& target, const std::string& folder, Clock::time_point start) {
  const auto limit = Clock::now() + std::chrono::seconds(180);
  while (!target.stored(folder)) {
    if (Clock::now() > limit) fail(target.name + " did not store the small files of " + folder + " within 180 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seconds(start);
}

// `perf stat` attached to a process from construction until stop(): its task clock, context switches,
// futex calls and fsyncs (all its threads, also those started meanwhile).
class PerfStat {
 public:
  PerfStat(const stdfs::path& perf, pid_t target, stdfs::path output) : output_(std::move(output)) {
    const std::vector<std::string> argv{perf.string(), "stat", "-x", ",", "-o", output_.string(), "-e",
                                        "task-clock,context-switches,syscalls:sys_enter_futex,"
                                        "syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync",
                                        "-p", std::to_string(target)};
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // perf attaches to every thread of the process before it counts anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~PerfStat() {
    if (pid_ > 0) stop();
  }
  PerfStat(const PerfStat&) = delete;
  PerfStat& operator=(const PerfStat&) = delete;

  // Event name ("task-clock" in ms, "context-switches", "syscalls:sys_enter_futex", ...) -> count.
  std::map<std::string, double> stop() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::map<std::string, double> counts;
    std::ifstream in(output_);
    for (std::string line; std::getline(in, line);) {
      // value,unit,event,...
      std::vector<std::string> fields;
      std::stringstream split(line);
      for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
      if (fields.size() >= 3 && !fields[0].empty() && std::isdigit(static_cast<unsigned char>(fields[0][0]))) {
        counts[fields[2]] = std::atof(fields[0].c_str());
      }
    }
    return counts;
  }

 private:
  stdfs::path output_;
  pid_t pid_ = -1;
};

// The lines an append-only log gained since the last call.
class LogTail {
 public:
  explicit LogTail(stdfs::path file) : file_(std::move(file)) { newLines(); }

  std::vector<std::string> newLines() {
    std::ifstream in(file_);
    in.seekg(offset_);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      lines.push_back(line);
      offset_ += static_cast<std::streamoff>(line.size() + 1);
    }
    return lines;
  }

 private:
  stdfs::path file_;
  std::streamoff offset_ = 0;
};

void smallFiles(const Arguments& a, const Daemon& daemon, Cloud& cloud, const stdfs::path& logs) {
  if (a.rclone.empty()) fail("the small files' phase needs rclone (--rclone)");
  const stdfs::path archive = smallFilesArchive(a);
  const stdfs::path backing = a.work / "rclone-backing";
  const stdfs::path local = a.work / "local-small";
  stdfs::create_directories(backing);
  stdfs::create_directories(local);
  const Daemon rclone(
      {a.rclone.string(), "mount", backing.string(), (a.work / "rclone-writes").string(), "--vfs-cache-mode", "writes",
       "--cache-dir", (a.work / "rclone-cache").string(), "--config", "/dev/null"},
      a.work / "rclone-writes", logs / "rclone-writes.log");

  // A service path "/small-files/<folder>/..." and the same below rclone's folder.
  const auto serviceHas = [&cloud](const std::string& folder, int i) {
    const auto entry = cloud.dropbox.entry("/small-files/" + folder + "/" + smallFileName(i));
    return entry && entry->content.size() == kSmallFileSize;
  };
  // Counted from the first file not yet seen, so a poll does not ask again for what it saw.
  std::map<std::string, int> seen;
  std::vector<SmallFilesTarget> targets;
  targets.push_back({"local folder", local, nullptr, [](const std::string&) { return true; }, {}});
  targets.push_back({"rclone mount",
                     rclone.mountPoint(),
                     &rclone,
                     [&backing](const std::string& folder) {
                       for (int i = 0; i < kSmallFiles; ++i) {
                         std::error_code error;
                         if (stdfs::file_size(backing / folder / smallFileName(i), error) != kSmallFileSize)
                           return false;
                       }
                       return true;
                     },
                     {}});
  const stdfs::path mounted = daemon.accountFolder() / "small-files";
  targets.push_back({"quillmere-fs",
                     mounted,
                     &daemon,
                     [&serviceHas, &seen](const std::string& folder) {
                       int& next = seen[folder];
                       while (next < kSmallFiles && serviceHas(folder, next)) ++next;
                       return next == kSmallFiles;
                     },
                     {}});

  LogTail apiLog(cloud.nginx->apiLog());
  std::cout << "\n== " << kSmallFiles << " new files of " << kSmallFileSize << " bytes, " << a.rounds
            << " rounds interleaved; load average " << loadAverage() << "\n";
  std::vector<double> ratios[2];
  for (int round = 0; round < a.rounds; ++round) {
    for (const std::string workload : {"create", "tar -x"}) {
      std::map<std::string, double> rates;
      for (std::size_t step = 0; step < targets.size(); ++step) {
        SmallFilesTarget& target = targets[(step + static_cast<std::size_t>(round)) % targets.size()];
        const std::string folder = (workload == "create" ? "create-" : "tar-") + std::to_string(round);
        stdfs::create_directory(target.root / folder);
        const bool isVolume = target.daemon == &daemon;
        std::optional<PerfStat> perf;
        if (isVolume && !a.perf.empty()) perf.emplace(a.perf, daemon.pid(), logs / "perf-stat.csv");
        const std::size_t contentBefore = cloud.dropbox.contentRequests().size();
        if (isVolume) apiLog.newLines();
        const double cpuBefore = target.daemon ? target.daemon->cpuSeconds() : 0;
        const double serviceBefore = serviceCpuSeconds();
        const auto start = Clock::now();
        const double elapsed = workload == "create"
                                   ? createSmallFiles(target.root / folder)
                                   : runTimed({"tar", "-xf", archive.string(), "-C", (target.root / folder).string()});
        const double cpu = target.daemon ? target.daemon->cpuSeconds() - cpuBefore : 0;
        const double service = serviceCpuSeconds() - serviceBefore;
        const std::size_t contentDuring = cloud.dropbox.contentRequests().size() - contentBefore;
        // tar puts the files in its folder "small".
        const double stored = waitUntilStored(target, workload == "create" ? folder : folder + "/small", start);
        SmallFilesTarget::Workload& result = target.results[workload];
        if (isVolume) {
          const auto content = cloud.dropbox.contentRequests();
          std::set<int> ports;
          for (std::size_t i = contentBefore; i < content.size(); ++i) ports.insert(content[i].remotePort);
          // nginx logs a request when it ends; the last ones end before the service holds the file.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          const auto apiLines = apiLog.newLines();
          const std::set<std::string> apiConnections(apiLines.begin(), apiLines.end());
          result.contentConnections.push_back(static_cast<double>(ports.size()));
          result.apiConnections.push_back(static_cast<double>(apiConnections.size()));
          result.uploads.push_back(static_cast<double>(content.size() - contentBefore));
          result.uploadsDuring.push_back(static_cast<double>(contentDuring));
          if (perf) {
            auto counts = perf->stop();
            result.cpuUntilStored.push_back(counts["task-clock"] / kSmallFiles);
            result.switches.push_back(counts["context-switches"] / kSmallFiles);
            result.futexes.push_back(counts["syscalls:sys_enter_futex"] / kSmallFiles);
            result.fsyncs.push_back((counts["syscalls:sys_enter_fsync"] + counts["syscalls:sys_enter_fdatasync"]) /
                                    kSmallFiles);
          }
          std::cout << "round " << round + 1 << ", " << workload << ": " << fixed(kSmallFiles / elapsed, 0)
                    << " files/s, " << fixed(cpu * 1000 / kSmallFiles) << " ms CPU per file, "
                    << contentDuring << " uploads begun during the command, connections opened "
                    << ports.size() << " (content) + " << apiConnections.size() << " (API) for "
                    << content.size() - contentBefore << " upload requests";
          if (!result.futexes.empty() && perf) {
            std::cout << ", per file until stored " << fixed(result.cpuUntilStored.back()) << " ms CPU, "
                      << fixed(result.switches.back(), 1) << " context switches, "
                      << fixed(result.futexes.back(), 1) << " futex calls, " << fixed(result.fsyncs.back(), 1)
                      << " fsyncs";
          }
          std::cout << "; load " << loadAverage() << std::endl;
        }
        result.seconds.push_back(elapsed);
        result.cpu.push_back(cpu);
        result.serviceCpu.push_back(service);
        result.untilStored.push_back(stored);
        result.serviceCpuUntilStored.push_back(serviceCpuSeconds() - serviceBefore);
        rates[target.name] = kSmallFiles / elapsed;
      }
      ratios[workload == "create" ? 0 : 1].push_back(rates["quillmere-fs"] / rates["rclone mount"]);
    }
  }
  const auto rateOf = [](const SmallFilesTarget& target, const std::string& workload) {
    return kSmallFiles / median(target.results.at(workload).seconds);
  };
  std::cout << "| workload | local folder files/s | rclone mount files/s | quillmere-fs files/s | "
               "**quillmere-fs / rclone** (per round) | rclone CPU s | quillmere-fs CPU s | fake service CPU s | "
               "stored by rclone / quillmere-fs after s | fake service CPU until stored s |\n"
            << "|---|---|---|---|---|---|---|---|---|---|\n";
  for (const std::string workload : {"create", "tar -x"}) {
    const SmallFilesTarget& plain = targets[0];
    const SmallFilesTarget& viaRclone = targets[1];
    const SmallFilesTarget& volume = targets[2];
    const auto& volumeResult = volume.results.at(workload);
    std::string perRound;
    for (const double ratio : ratios[workload == "create" ? 0 : 1])
      perRound += (perRound.empty() ? "" : ", ") + fixed(ratio);
    std::cout << "| " << (workload == "create" ? "create + write 4 KiB + close" : "tar -x") << " | "
              << fixed(rateOf(plain, workload), 0) << " | " << fixed(rateOf(viaRclone, workload), 0) << " | "
              << fixed(rateOf(volume, workload), 0) << " | **"
              << fixed(rateOf(volume, workload) / rateOf(viaRclone, workload)) << "** (" << perRound << ") | "
              << fixed(median(viaRclone.results.at(workload).cpu)) << " | " << fixed(median(volumeResult.cpu)) << " | "
              << fixed(median(volumeResult.serviceCpu)) << " | "
              << fixed(median(viaRclone.results.at(workload).untilStored), 1) << " / "
              << fixed(median(volumeResult.untilStored), 1) << " | "
              << fixed(median(volumeResult.serviceCpuUntilStored)) << " |\n";
  }
  const SmallFilesTarget& volume = targets[2];
  std::cout << "\n| quillmere-fs, medians | CPU ms per file | uploads begun during the command | connections opened, "
               "content + API (upload requests) | until stored, per file: CPU ms | context switches | futex calls | "
               "fsyncs |\n"
            << "|---|---|---|---|---|---|---|---|\n";
  for (const std::string workload : {"create", "tar -x"}) {
    const auto& r = volume.results.at(workload);
    std::cout << "| " << workload << " | " << fixed(median(r.cpu) * 1000 / kSmallFiles) << " | "
              << fixed(median(r.uploadsDuring), 0) << " | " << fixed(median(r.contentConnections), 0) << " + "
              << fixed(median(r.apiConnections), 0) << " (" << fixed(median(r.uploads), 0) << ") | "
              << (r.cpuUntilStored.empty() ? "-" : fixed(median(r.cpuUntilStored))) << " | "
              << (r.switches.empty() ? "-" : fixed(median(r.switches), 1)) << " | "
              << (r.futexes.empty() ? "-" : fixed(median(r.futexes), 1)) << " | "
              << (r.fsyncs.empty() ? "-" : fixed(median(r.fsyncs), 1)) << " |\n";
  }
  std::cout << "load average after: " << loadAverage() << "\n";
}

int run(Arguments& a) {
  const stdfs::path logs = a.work / "logs";
  stdfs::create_directories(logs);
  Cloud cloud;
  cloud.start(a, a.phases.count("list") > 0);
  AccessLog log(cloud.nginx->accessLog());
  const stdfs::path mountPoint = a.work / "mnt";
  std::cout << "large file: " << fixed(double(a.fileSize) / MiB, 0) << " MiB; mount options:";
  for (const auto& option : a.mountOptions) std::cout << " " << option;
  std::cout << "\n";
  bool any = false;
  for (const char* phase : {"read", "random", "list", "ops", "create", "hold"}) any = any || a.phases.count(phase) > 0;
  if (any) {
    Daemon daemon(a, mountPoint, logs / "quillmere-fs.log");
    std::cout << "kernel read-ahead of the mount: " << daemon.readAheadKiB(a.readAheadKiB) << " KiB\n";
    // The references are mounted beside the volume for the reads: the passthrough for the sequential
    // ones, rclone for both.
    std::vector<std::unique_ptr<Daemon>> references;
    const Daemon* rclone = nullptr;
    if ((a.phases.count("read") || a.phases.count("hold")) && !a.passthrough.empty()) {
      references.push_back(std::make_unique<Daemon>(
          std::vector<std::string>{a.passthrough.string(), a.file.parent_path().string(),
                                   (a.work / "passthrough").string(), "-f"},
          a.work / "passthrough", logs / "passthrough.log"));
    }
    if ((a.phases.count("read") || a.phases.count("random") || a.phases.count("hold")) && !a.rclone.empty()) {
      references.push_back(std::make_unique<Daemon>(
          std::vector<std::string>{a.rclone.string(), "mount", ":http:", (a.work / "rclone").string(), "--http-url",
                                   cloud.nginx->origin() + "/files/", "--read-only", "--config", "/dev/null"},
          a.work / "rclone", logs / "rclone.log"));
      rclone = references.back().get();
    }
    for (const auto& reference : references) reference->readAheadKiB(a.readAheadKiB);
    if (a.phases.count("read")) {
      std::vector<Daemon*> mounted;
      for (const auto& reference : references) mounted.push_back(reference.get());
      sequentialReads(a, daemon, log, mounted);
    }
    if (a.phases.count("random")) randomReads(a, daemon, log, rclone);
    if (a.phases.count("list")) listings(a, daemon, cloud);
    if (a.phases.count("ops")) metadataOps(a, daemon, cloud);
    if (a.phases.count("create")) smallFiles(a, daemon, cloud, logs);
    if (a.phases.count("hold")) {
      std::cout << "HOLD: " << a.work.string() << " file "
                << (daemon.accountFolder() / "bench" / a.file.filename()).string() << " url " << a.fileURL
                << std::endl;
      while (!stdfs::exists(a.work / "release")) ::sleep(1);
    }
    std::cout << "\npeak resident memory of that volume process: " << fixed(double(daemon.memory("VmHWM")) / MiB, 1)
              << " MiB\n";
  }
  if (a.phases.count("memory")) {
    memory(a, mountPoint, logs);
    memoryOfEightReaders(a, mountPoint, logs, log);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    Arguments arguments = parse(argc, argv);
    return run(arguments);
  } catch (const std::exception& e) {
    std::cerr << "qm_mount_bench: " << e.what() << "\n";
    return 1;
  }
}
