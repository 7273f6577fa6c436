#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/FileSystem/InodeTable.h"
#include "Platform/FileSystem/Volume.h"
#include "Platform/Mutex.h"

struct fuse_session;

namespace fsk {

class FuseNotifier;

struct FuseAdapterOptions {
  // libfuse's request log on stderr.
  bool debug = false;
  // Further options of the kernel mount ("ro", "noatime"...). allow_other and allow_root are refused.
  std::vector<std::string> mountOptions;
  double entryTimeout = 1.0;
  double attributeTimeout = 1.0;
  unsigned maxThreads = 16;
};

// Whether a mount option would let other local users into the user's cloud files (allow_other,
// allow_root); such options are refused wherever they are given.
bool opensToOtherUsers(const std::string& mountOption);

// A one-line reason why a mount could not be made.
class FuseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Serves a Volume to the kernel through libfuse's low-level interface: translates requests and
// answers, and nothing else. Requests are handed to the volume on the loop threads and answered from
// whichever thread the volume answers on; the loop threads never wait for the network.
//
// Order of use: mount(), run() until the kernel detaches (fusermount3 -u, umount, a signal), then
// finish(), which detaches if needed, flushes the volume (unmount, no time limit), deactivates it
// and ends the session. The destructor finishes if nobody did.
class FuseAdapter {
 public:
  FuseAdapter(std::shared_ptr<Volume> volume, FuseAdapterOptions options);
  ~FuseAdapter();
  FuseAdapter(const FuseAdapter&) = delete;
  FuseAdapter& operator=(const FuseAdapter&) = delete;

  // Creates the session and mounts it at `mountPoint`. Throws FuseError.
  void mount(const std::string& mountPoint);
  // SIGINT, SIGTERM and SIGHUP end run(); call after mount().
  void installSignalHandlers();
  // Serves requests until the file system is unmounted or a handled signal arrives. Returns 0, or the
  // number of the signal that ended it.
  int run();
  // Detaches from the kernel, flushes and deactivates the volume, and ends the session. Returns once
  // every request has been answered. Safe to call more than once.
  void finish();

  const InodeTable& inodes() const { return inodes_; }
  Volume& volume() const { return *volume_; }

  // The request handlers reach the adapter through these; not for other callers.
  struct Ops;
  class Request;

 private:
  friend struct Ops;
  friend class Request;

  void requestStarted();
  void requestEnded();
  void waitForRequests();
  // An answer is written only between beginReply() returning true and endReply(); closeReplies()
  // waits for those under way and makes every later beginReply() return false.
  bool beginReply();
  void endReply();
  void closeReplies();

  // Open directories, by the handle the kernel holds. A directory still open when the kernel lets go
  // of the mount never gets its release, so the adapter owns them and drops the rest at the end.
  struct DirectoryHandle;
  std::uint64_t addDirectory();
  DirectoryHandle* directory(std::uint64_t handle);
  void removeDirectory(std::uint64_t handle);

  const std::shared_ptr<Volume> volume_;
  const FuseAdapterOptions options_;
  InodeTable inodes_;
  std::shared_ptr<FuseNotifier> notifier_;
  fuse_session* session_ = nullptr;
  std::string mountPoint_;
  bool mounted_ = false;
  bool finished_ = false;
  bool signalHandlers_ = false;

  qm::Mutex directoriesMutex_;
  std::unordered_map<std::uint64_t, std::unique_ptr<DirectoryHandle>> directories_ QM_GUARDED_BY(directoriesMutex_);
  std::uint64_t nextDirectory_ QM_GUARDED_BY(directoriesMutex_) = 1;

  qm::Mutex requestsMutex_;
  std::condition_variable requestsDone_;
  std::uint64_t requestsInFlight_ QM_GUARDED_BY(requestsMutex_) = 0;
  std::uint64_t repliesUnderWay_ QM_GUARDED_BY(requestsMutex_) = 0;
  bool repliesClosed_ QM_GUARDED_BY(requestsMutex_) = false;
};

}  // namespace fsk
