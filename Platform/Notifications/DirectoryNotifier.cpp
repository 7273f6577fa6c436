#include "Platform/Notifications/DirectoryNotifier.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "Platform/Logger.h"
#include "Platform/Mutex.h"

namespace qm {

struct DirectoryNotifier::State {
  struct Registration {
    std::int32_t token;
    std::shared_ptr<const Handler> handler;
  };

  Mutex mutex;
  std::map<std::string, std::vector<Registration>> registrations QM_GUARDED_BY(mutex);
  std::int32_t lastToken QM_GUARDED_BY(mutex) = 0;
  // Set when the notifier is destroyed: no handler may start after that, not even the rest of a
  // batch that was being delivered (a handler may itself have destroyed the notifier).
  bool stopped QM_GUARDED_BY(mutex) = false;
  // Set once, before the watcher thread starts; only read after that.
  FileDescriptor inotifyFd;
  FileDescriptor wakeFd;

  // The handlers to call for one batch of events, copied so that none is called under the lock.
  bool isStopped() QM_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    return stopped;
  }

  std::vector<std::shared_ptr<const Handler>> handlersFor(const std::vector<std::string>& names, bool everything)
      QM_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    std::vector<std::shared_ptr<const Handler>> out;
    const auto append = [&out](const std::vector<Registration>& list) {
      for (const auto& r : list) out.push_back(r.handler);
    };
    if (everything) {
      for (const auto& [name, list] : registrations) append(list);
    } else {
      for (const auto& name : names) {
        if (const auto it = registrations.find(name); it != registrations.end()) append(it->second);
      }
    }
    return out;
  }

  void run() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotifyFd.get(), POLLIN, 0}, {wakeFd.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) {
        if (fds[0].revents != 0) return;  // the inotify descriptor failed
        continue;
      }
      const ssize_t length = ::read(inotifyFd.get(), buffer, sizeof buffer);
      if (length <= 0) {
        if (length < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      std::vector<std::string> names;
      bool overflow = false;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          overflow = true;  // events were lost: tell every observer rather than none
        } else if ((event->mask & IN_CLOSE_WRITE) != 0 && event->len > 0) {
          std::string name(event->name);
          bool seen = false;
          for (const auto& n : names) seen = seen || n == name;
          if (!seen) names.push_back(std::move(name));
        }
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      for (const auto& handler : handlersFor(names, overflow)) {
        if (isStopped()) return;
        try {
          (*handler)();
        } catch (const std::exception& e) {
          Logger::plain(std::string("notification handler failed: ") + e.what());
        } catch (...) {
          Logger::plain("notification handler failed");
        }
      }
    }
  }
};

namespace {

bool isNotificationName(std::string_view name) { return isSafePathComponent(name) && name.size() <= NAME_MAX; }

}  // namespace

std::shared_ptr<DirectoryNotifier> DirectoryNotifier::open(const std::filesystem::path& folder) {
  createDirectories(folder, 0700);
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "open notification folder");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat notification folder");
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw std::system_error(EPERM, std::generic_category(), "notification folder belongs to another user");
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "restrict notification folder");
  }
  return std::shared_ptr<DirectoryNotifier>(new DirectoryNotifier(folder, std::move(fd)));
}

DirectoryNotifier::DirectoryNotifier(std::filesystem::path folder, FileDescriptor folderFd)
    : folder_(std::move(folder)), folderFd_(std::move(folderFd)), state_(std::make_shared<State>()) {}

DirectoryNotifier::~DirectoryNotifier() { stop(); }

void DirectoryNotifier::stop() {
  std::thread watcher;
  {
    MutexLock lock(state_->mutex);
    state_->stopped = true;
    watcher = std::move(watcher_);
  }
  if (!watcher.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(state_->wakeFd.get(), &one, sizeof one);
  // Stopped by one of its own handlers: the thread holds the shared state and ends by itself.
  if (watcher.get_id() == std::this_thread::get_id()) {
    watcher.detach();
  } else {
    watcher.join();
  }
}

bool DirectoryNotifier::post(std::string_view name) {
  if (!isNotificationName(name)) return false;
  const std::string file(name);
  // Opening for writing and closing is what the watchers see; the file's contents never matter.
  FileDescriptor fd(::openat(folderFd_.get(), file.c_str(),
                             O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  return fd.valid();
}

std::int32_t DirectoryNotifier::observe(const std::string& name, Handler handler) {
  if (!isNotificationName(name) || !handler) return 0;
  MutexLock lock(state_->mutex);
  if (state_->stopped) return 0;
  if (!watcher_.joinable()) {
    FileDescriptor inotifyFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    FileDescriptor wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!inotifyFd.valid() || !wakeFd.valid()) return 0;
    const auto watchPath = "/proc/self/fd/" + std::to_string(folderFd_.get());
    // Watching through the open descriptor watches the folder that was checked, whatever the path
    // points at now.
    if (::inotify_add_watch(inotifyFd.get(), watchPath.c_str(), IN_CLOSE_WRITE | IN_ONLYDIR) < 0) return 0;
    state_->inotifyFd = std::move(inotifyFd);
    state_->wakeFd = std::move(wakeFd);
    watcher_ = std::thread([state = state_] { state->run(); });
  }
  const std::int32_t token = ++state_->lastToken;
  state_->registrations[name].push_back({token, std::make_shared<const Handler>(std::move(handler))});
  return token;
}

}  // namespace qm
