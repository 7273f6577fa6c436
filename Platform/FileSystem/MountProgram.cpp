// Runs a mount program from its command line to its exit code: 0 for success, 1 for a failure, 2
// for a usage error. Help, version and probe are answered at once. A mount is checked first, then
// detached unless it stays in the foreground, locked against a second instance, loaded, mounted,
// served until it ends and unloaded. Up to the mount, `report` carries the outcome to whoever
// waits, on the error stream or through a pipe to the parent process.
#define FUSE_USE_VERSION 314

#include "Platform/FileSystem/MountProgram.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>

#include "Platform/FileIO.h"
#include "Platform/FileSystem/FuseAdapter.h"
#include "Platform/FileSystem/InstanceLock.h"
#include "Platform/FileSystem/MountArguments.h"
#include "Platform/FileSystem/MountPreflight.h"
#include "Platform/Logger.h"

namespace fsk {

namespace {

const qm::Logger& logger() {
  static const qm::Logger instance("Quillmere", "fuse");
  return instance;
}

std::string probeKindText(ProbeResult::Kind kind) {
  switch (kind) {
    case ProbeResult::Kind::usable: return "usable";
    case ProbeResult::Kind::usableButLimited: return "usable but limited";
    case ProbeResult::Kind::recognized: return "recognized";
    case ProbeResult::Kind::notRecognized: break;
  }
  return "not recognized";
}

// Answers the process that waits for the mount: nothing for success, else the reason. Called once.
using Report = std::function<void(const std::optional<std::string>&)>;

// Child side of detaching: a new session, no terminal, the logs in `logFile`.
std::optional<std::string> redirectToLog(const std::filesystem::path& logFile) {
  // Succeeds because a freshly forked child leads no process group. In its own session the process
  // gets no hangup when the terminal closes.
  setsid();
  try {
    qm::createDirectories(logFile.parent_path());
  } catch (const std::exception& e) {
    return "cannot create the log folder " + logFile.parent_path().string() + ": " + e.what();
  }
  qm::FileDescriptor log(::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log.valid()) return "cannot open the log file " + logFile.string() + ": " + std::strerror(errno);
  qm::FileDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.valid()) dup2(null.get(), STDIN_FILENO);
  dup2(log.get(), STDOUT_FILENO);
  // MountLogSink prints to stderr, so from here on its lines land in the log file; O_APPEND puts
  // each write at the end of what is there.
  dup2(log.get(), STDERR_FILENO);
  if (chdir("/") != 0) {
    // Staying in the start folder only keeps it busy; nothing else depends on it.
  }
  return std::nullopt;
}

// Log lines for the mount's life: debug lines only with -d (the volume logs every read at that
// level), and a time on each line when they go to a file rather than to a terminal or the journal.
class MountLogSink {
 public:
  MountLogSink(bool debug, bool timestamps) {
    previous_ = qm::Logger::setSink([debug, timestamps](qm::LogLevel level, std::string_view subsystem,
                                                         std::string_view category, std::string_view message) {
      if (level == qm::LogLevel::debug && !debug) return;
      const char* levelText = level == qm::LogLevel::error ? "error" : level == qm::LogLevel::info ? "info" : "debug";
      std::string stamp;
      if (timestamps) {
        char text[32];
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ ", &utc);
        stamp = text;
      }
      // A string_view need not end in a zero byte, so the three views are printed by length with
      // %.*s.
      std::fprintf(stderr, "%s[%.*s:%.*s] %s: %.*s\n", stamp.c_str(), static_cast<int>(subsystem.size()),
                   subsystem.data(), static_cast<int>(category.size()), category.data(), levelText,
                   static_cast<int>(message.size()), message.data());
    });
  }
  // Gives back the sink that setSink() returned in the constructor, so logging after this object's
  // life goes where it went before.
  ~MountLogSink() { qm::Logger::setSink(std::move(previous_)); }
  MountLogSink(const MountLogSink&) = delete;
  MountLogSink& operator=(const MountLogSink&) = delete;

 private:
  qm::Logger::Sink previous_;
};

}  // namespace

int MountProgram::run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) const {
  MountArguments args;
  try {
    args = MountArguments::parse(arguments);
  } catch (const UsageError& e) {
    err << name << ": " << e.what() << "\nTry '" << name << " --help' for more information.\n";
    return 2;
  }

  switch (args.action) {
    case MountArguments::Action::help:
      out << MountArguments::usage(name);
      return 0;
    case MountArguments::Action::version:
      out << name << " " << version << "\nFUSE library version " << fuse_pkgversion() << "\n";
      return 0;
    case MountArguments::Action::probe: {
      auto fileSystem = makeFileSystem();
      // The probe answers through a callback, which may run on another thread; the promise turns
      // that into a plain wait in get().
      std::promise<std::pair<int, ProbeResult>> answer;
      fileSystem->probeResource(Resource(args.mountPoint), Reply<ProbeResult>([&answer](int error, ProbeResult result) {
                                  answer.set_value({error, std::move(result)});
                                }));
      const auto [error, result] = answer.get_future().get();
      if (error) {
        err << name << ": the probe failed: " << std::strerror(error) << "\n";
        return 1;
      }
      out << "name: " << result.name << "\ncontainer: " << result.containerID.uuid().uuidString()
          << "\nresult: " << probeKindText(result.kind) << "\n";
      return 0;
    }
    case MountArguments::Action::mount: break;
  }

  // For failures before the detach and in the waiting parent, where `err` still reaches the user.
  // The detached child uses `report` instead.
  auto fail = [&](const std::string& why) {
    err << name << ": " << why << "\n";
    return 1;
  };
  if (auto problem = MountPreflight::fuseDeviceProblem(fuseDevice)) return fail(*problem);
  std::error_code ec;
  // Made absolute now because the detached child moves to "/", where a relative `mnt` would name
  // another folder. lexically_normal() works on the text alone: "/a/../b" becomes "/b" without
  // looking at the disk.
  const std::filesystem::path mountPoint = std::filesystem::absolute(args.mountPoint, ec).lexically_normal();
  if (ec) return fail("cannot use the mount point " + args.mountPoint + ": " + ec.message());
  if (auto problem = MountPreflight::mountPointProblem(mountPoint)) return fail(*problem);
  if (preflight) {
    if (auto problem = preflight()) return fail(*problem);
  }

  // Everything below may start threads, so the process detaches first; the waiting parent prints
  // whatever stops the mount.
  Report report;
  if (args.foreground) {
    report = [&](const std::optional<std::string>& problem) {
      if (problem) err << name << ": " << *problem << "\n";
    };
  } else {
    int pipeFds[2];
    // Carries one message from child to parent: "ok", or the reason the mount failed.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return fail(std::string("cannot detach: ") + std::strerror(errno));
    // Flushed before fork(), or text still in the buffers would be copied into the child and could
    // be printed twice.
    out.flush();
    err.flush();
    const pid_t child = fork();
    if (child < 0) return fail(std::string("cannot detach: ") + std::strerror(errno));
    if (child > 0) {
      // The parent has to close its own write end, or read() would never see the end of the pipe
      // when the child dies without a report.
      close(pipeFds[1]);
      std::string message;
      char buffer[512];
      ssize_t n;
      // Reads on until the pipe ends, since a message may come in pieces or be longer than the
      // buffer; a read broken off by a signal is tried again.
      while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) message.append(buffer, static_cast<std::size_t>(n));
      }
      close(pipeFds[0]);
      if (message == "ok") return 0;
      // An empty message means the child's end closed with nothing written, so the log is the one
      // place left to look.
      if (message.empty()) return fail("the background process ended before mounting; see " + logFile.string());
      return fail(message);
    }
    close(pipeFds[0]);
    const int reportFd = pipeFds[1];
    report = [reportFd](const std::optional<std::string>& problem) {
      const std::string message = problem ? *problem : "ok";
      qm::writeAll(reportFd, message);
      // Closing is what ends the parent's read loop. It is also why a second report must not
      // happen: the number could by then belong to another open file.
      close(reportFd);
    };
    if (auto problem = redirectToLog(logFile)) {
      report(problem);
      // _exit() skips the exit handlers and stream buffers that the child inherited from its
      // parent.
      _exit(1);
    }
  }

  MountLogSink logSink(args.debug, !args.foreground);
  std::string lockProblem;
  // Taken after the fork, so that the pid in the file is that of the process that serves the
  // mount. `lock` lives until run() returns, which keeps a second instance out while pending
  // uploads are still being delivered.
  auto lock = InstanceLock::acquire(lockFile, name, lockProblem);
  if (!lock) {
    report(lockProblem);
    return 1;
  }

  auto fileSystem = makeFileSystem();
  std::promise<std::pair<int, std::shared_ptr<Volume>>> loaded;
  fileSystem->loadResource(Resource(mountPoint.string()), args.mountOptions,
                           Reply<std::shared_ptr<Volume>>([&loaded](int error, std::shared_ptr<Volume> volume) {
                             loaded.set_value({error, std::move(volume)});
                           }));
  auto [loadError, volume] = loaded.get_future().get();
  // A reply without an error but also without a volume counts as a failure; with no number to
  // explain it, EIO is shown.
  if (loadError || !volume) {
    report("cannot load the volume: " + std::string(std::strerror(loadError ? loadError : EIO)));
    return 1;
  }

  // Set before the mount, so that the first request already follows the chosen rule for names.
  volume->setCaseSensitive(args.caseSensitive);
  FuseAdapterOptions options;
  options.debug = args.debug;
  options.mountOptions = args.mountOptions;
  FuseAdapter adapter(volume, options);
  try {
    adapter.mount(mountPoint.string());
  } catch (const FuseError& e) {
    report(std::string(e.what()));
    return 1;
  }
  // Installed before success is reported, so that a signal sent as soon as the waiting command
  // returns finds the handlers in place.
  adapter.installSignalHandlers();
  report(std::nullopt);
  logger().info("mounted on " + mountPoint.string());

  // Blocks for the life of the mount. A result above 0 is logged as the number of the signal that
  // ended it.
  const int ended = adapter.run();
  logger().info(ended > 0 ? "unmounting (signal " + std::to_string(ended) + "); delivering pending uploads first"
                          : "unmounting; delivering pending uploads first");
  adapter.finish();
  std::promise<void> unloaded;
  fileSystem->unloadResource(Resource(mountPoint.string()), args.mountOptions,
                             Reply<>([&unloaded](int) { unloaded.set_value(); }));
  // The reply refers to `unloaded` on this stack, so run() must not return before it has come;
  // returning early could also end the process in the middle of the unload.
  unloaded.get_future().wait();
  logger().info("unmounted " + mountPoint.string());
  return 0;
}

}  // namespace fsk
