// One worker of the mixed-load mount test: a random mix of file operations in a folder of its own on
// a mounted volume, with plain file calls only, as any program would make them. What it did is kept
// in memory as the folder's expected content, changed only once a call (and the close after it) has
// returned, and written to a journal at the end for the test to compare with the service.
//
//   qm_mixed_load_worker <folder> <seed> <seconds> <journal> <largest file size>
//
// Journal lines: "F <path> <size> <hash>" a file and its content (FNV-1a, hex), "D <path>" a folder,
// "T <path>" a path whose state a failed call left unknown, "C <operation> <count>" operations done,
// "E <operation> <errno name> <path>" a failed call, "M <path> (...)" a read that returned other bytes.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// A file descriptor closed at scope end; close() reports the close's own result.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0;
  }

 private:
  int fd_;
};

class Worker {
 public:
  Worker(std::string folder, std::uint64_t seed, double seconds, std::size_t largest)
      : folder_(std::move(folder)), random_(seed), seconds_(seconds), largest_(largest) {}

  int run(const std::string& journalPath) {
    if (::mkdir(folder_.c_str(), 0700) != 0) {
      std::perror("mkdir");
      return 2;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds_);
    while (std::chrono::steady_clock::now() < end) {
      step();
      pause();
    }
    return writeJournal(journalPath) ? 0 : 2;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  // Mostly short, sometimes just around the volume's quiet period, when an upload starts.
  void pause() {
    const double ms = chance(0.15) ? std::uniform_real_distribution<double>(1400, 1700)(random_)
                                   : std::uniform_real_distribution<double>(0, 300)(random_);
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
  }

  // 1 KiB to the largest size, evenly spread over the orders of magnitude.
  std::string bytes() {
    const double low = std::log(1024.0);
    const double high = std::log(static_cast<double>(std::max<std::size_t>(largest_, 1024)));
    const auto size = static_cast<std::size_t>(std::exp(std::uniform_real_distribution<double>(low, high)(random_)));
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t word = random_();
      std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, size - i));
    }
    return out;
  }

  std::string full(const std::string& path) const { return folder_ + "/" + path; }
  std::string folderOf(const std::string& path) const {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
  }
  // Half the time the file last written, renamed or made: its upload is then likely under way.
  std::string anyFile() {
    if (files_.contains(recent_) && chance(0.5)) return recent_;
    auto it = files_.begin();
    std::advance(it, static_cast<long>(pick(files_.size())));
    return it->first;
  }
  std::string anyFolder() {
    if (dirs_.empty() || chance(0.4)) return "";
    auto it = dirs_.begin();
    std::advance(it, static_cast<long>(pick(dirs_.size())));
    return *it + "/";
  }
  std::string newName(const std::string& folder) { return folder + "f" + std::to_string(++names_) + ".bin"; }

  void failed(const std::string& operation, const std::string& path, int error) {
    errors_.push_back("E " + operation + " " + strerrorname_np(error) + " " + path);
  }
  // The call failed: what the path holds now is unknown, and it is left alone from now on.
  void taint(const std::string& operation, const std::string& path, int error) {
    failed(operation, path, error);
    files_.erase(path);
    tainted_.insert(path);
  }

  // Writes `data` at `offset` through a new descriptor opened with `flags`; errno of the first failing
  // call, 0 when all (the close included) succeeded.
  int writeFile(const std::string& path, int flags, const std::string& data, off_t offset, bool positioned) {
    Fd fd(::open(full(path).c_str(), flags | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno;
    std::size_t done = 0;
    while (done < data.size()) {
      const std::size_t piece = std::min<std::size_t>(data.size() - done, 1 << 17);
      const ssize_t n = positioned ? ::pwrite(fd.get(), data.data() + done, piece, offset + static_cast<off_t>(done))
                                   : ::write(fd.get(), data.data() + done, piece);
      if (n <= 0) return n < 0 ? errno : EIO;
      done += static_cast<std::size_t>(n);
    }
    return fd.close() ? 0 : errno;
  }

  void step() {
    if (files_.empty()) return create();
    const std::size_t roll = pick(100);
    if (files_.size() > 12 && roll < 30) return remove();
    if (roll < 14) return create();
    if (roll < 24) return rewrite();
    if (roll < 33) return replace();
    if (roll < 41) return append();
    if (roll < 47) return resize();
    if (roll < 54) return patch();
    if (roll < 61) return rename(false);
    if (roll < 68) return rename(true);
    if (roll < 77) return remove();
    if (roll < 80) return makeFolder();
    if (roll < 83) return removeFolder();
    if (roll < 95) return readBack();
    return list();
  }

  void count(const std::string& operation) { ++counts_[operation]; }

  void create() {
    count("create");
    const std::string path = newName(anyFolder());
    std::string data = bytes();
    if (const int e = writeFile(path, O_WRONLY | O_CREAT | O_EXCL, data, 0, false)) return taint("create", path, e);
    files_[path] = std::move(data);
    recent_ = path;
  }

  void rewrite() {
    count("rewrite");
    const std::string path = anyFile();
    std::string data = bytes();
    if (const int e = writeFile(path, O_WRONLY | O_TRUNC, data, 0, false)) return taint("rewrite", path, e);
    files_[path] = std::move(data);
    recent_ = path;
  }

  // Write a temporary file, then rename it over the file, as editors save.
  void replace() {
    count("replace");
    const std::string path = anyFile();
    const std::string temp = folderOf(path) + "." + path.substr(folderOf(path).size()) + "." + std::to_string(++names_) + ".tmp";
    std::string data = bytes();
    if (const int e = writeFile(temp, O_WRONLY | O_CREAT | O_EXCL, data, 0, false)) {
      tainted_.insert(temp);
      return failed("replace-write", temp, e);
    }
    if (::rename(full(temp).c_str(), full(path).c_str()) != 0) {
      const int e = errno;
      tainted_.insert(temp);
      return taint("replace-rename", path, e);
    }
    files_[path] = std::move(data);
    recent_ = path;
  }

  void append() {
    count("append");
    const std::string path = anyFile();
    const std::string data = bytes().substr(0, 64 * 1024);
    if (const int e = writeFile(path, O_WRONLY | O_APPEND, data, 0, false)) return taint("append", path, e);
    files_[path] += data;
    recent_ = path;
  }

  void resize() {
    count("truncate");
    const std::string path = anyFile();
    std::string& content = files_[path];
    const std::size_t size = pick(content.size() + 4096);
    if (::truncate(full(path).c_str(), static_cast<off_t>(size)) != 0) return taint("truncate", path, errno);
    content.resize(size, '\0');
    recent_ = path;
  }

  void patch() {
    count("pwrite");
    const std::string path = anyFile();
    std::string& content = files_[path];
    const std::size_t offset = pick(content.size() + 1);
    const std::string data = bytes().substr(0, 16 * 1024);
    if (const int e = writeFile(path, O_WRONLY, data, static_cast<off_t>(offset), true)) return taint("pwrite", path, e);
    if (content.size() < offset + data.size()) content.resize(offset + data.size(), '\0');
    content.replace(offset, data.size(), data);
    recent_ = path;
  }

  void rename(bool toOtherFolder) {
    count(toOtherFolder ? "move" : "rename");
    const std::string from = anyFile();
    std::string folder = folderOf(from);
    if (toOtherFolder) {
      const std::string other = anyFolder();
      if (other == folder) return;
      folder = other;
    }
    const std::string to = newName(folder);
    if (::rename(full(from).c_str(), full(to).c_str()) != 0) {
      const int e = errno;
      tainted_.insert(to);
      return taint(toOtherFolder ? "move" : "rename", from, e);
    }
    files_[to] = std::move(files_[from]);
    files_.erase(from);
    recent_ = to;
  }

  void remove() {
    count("delete");
    const std::string path = anyFile();
    if (::unlink(full(path).c_str()) != 0) return taint("delete", path, errno);
    files_.erase(path);
  }

  void makeFolder() {
    if (dirs_.size() >= 3) return;
    count("mkdir");
    const std::string path = "d" + std::to_string(++names_);
    if (::mkdir(full(path).c_str(), 0700) != 0) return failed("mkdir", path, errno);
    dirs_.insert(path);
  }

  void removeFolder() {
    for (const auto& dir : dirs_) {
      const bool empty = std::none_of(files_.begin(), files_.end(),
                                      [&](const auto& f) { return f.first.rfind(dir + "/", 0) == 0; }) &&
                         std::none_of(tainted_.begin(), tainted_.end(),
                                      [&](const auto& t) { return t.rfind(dir + "/", 0) == 0; });
      if (!empty) continue;
      count("rmdir");
      if (::rmdir(full(dir).c_str()) != 0) return failed("rmdir", dir, errno);
      dirs_.erase(dir);
      return;
    }
  }

  void readBack() {
    count("read");
    const std::string path = anyFile();
    Fd fd(::open(full(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return failed("read", path, errno);
    std::string got;
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) return failed("read", path, errno);
      if (n == 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string& expected = files_[path];
    if (got != expected) {
      const auto differ = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
      mismatches_.push_back("M " + path + " (read " + std::to_string(got.size()) + " bytes, expected " +
                            std::to_string(expected.size()) + ", first difference at byte " +
                            std::to_string(differ.first - got.begin()) + ")");
    }
  }

  void list() {
    count("list");
    const std::string folder = anyFolder();
    DIR* dir = ::opendir(full(folder).c_str());
    if (!dir) return failed("list", folder, errno);
    while (::readdir(dir)) {
    }
    ::closedir(dir);
  }

  bool writeJournal(const std::string& path) const {
    std::ofstream out(path + ".part");
    for (const auto& [name, content] : files_) {
      char hash[17];
      std::snprintf(hash, sizeof hash, "%016" PRIx64, fnv1a(content));
      out << "F " << name << " " << content.size() << " " << hash << "\n";
    }
    for (const auto& dir : dirs_) out << "D " << dir << "\n";
    for (const auto& t : tainted_) out << "T " << t << "\n";
    for (const auto& [operation, n] : counts_) out << "C " << operation << " " << n << "\n";
    for (const auto& e : errors_) out << e << "\n";
    for (const auto& m : mismatches_) out << m << "\n";
    out.close();
    return out && std::rename((path + ".part").c_str(), path.c_str()) == 0;
  }

  const std::string folder_;
  std::mt19937_64 random_;
  const double seconds_;
  const std::size_t largest_;
  std::uint64_t names_ = 0;
  std::string recent_;
  std::map<std::string, std::string> files_;
  std::set<std::string> dirs_;
  std::set<std::string> tainted_;
  std::map<std::string, std::uint64_t> counts_;
  std::vector<std::string> errors_;
  std::vector<std::string> mismatches_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <folder> <seed> <seconds> <journal> <largest size>\n", argv[0]);
    return 2;
  }
  Worker worker(argv[1], std::strtoull(argv[2], nullptr, 10), std::strtod(argv[3], nullptr),
                std::strtoull(argv[5], nullptr, 10));
  return worker.run(argv[4]);
}
