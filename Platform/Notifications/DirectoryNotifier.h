#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "Platform/FileIO.h"

namespace qm {

// Notifications between processes of one user, through a private folder: posting a name touches the
// file of that name in the folder, and one inotify watcher thread per notifier calls the handlers
// registered for it. Every registration for the name is called, the poster's own included. Posts in
// quick succession may arrive as one call. Handlers run one at a time on the watcher thread, with no
// lock held, so a handler may post or observe again.
class DirectoryNotifier {
 public:
  using Handler = std::function<void()>;

  // Opens the folder, creating it 0700 when missing. Throws std::system_error when it is not a real
  // folder owned by this user: another user must not be able to post into it or read what is posted.
  static std::shared_ptr<DirectoryNotifier> open(const std::filesystem::path& folder);

  ~DirectoryNotifier();
  DirectoryNotifier(const DirectoryNotifier&) = delete;
  DirectoryNotifier& operator=(const DirectoryNotifier&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // False when `name` cannot be a file name or the file could not be touched.
  bool post(std::string_view name);
  // Registers `handler` for `name` for the notifier's lifetime. Returns the registration number
  // (from 1), or 0 when the name cannot be a file name, the folder cannot be watched or the notifier
  // was stopped.
  std::int32_t observe(const std::string& name, Handler handler);
  // Ends the watcher thread: no handler starts after this returns (one that is running is waited
  // for, unless the call comes from that handler) and later registrations are refused. Posting still
  // works. Safe to call again; the destructor calls it.
  void stop();

 private:
  // What the watcher thread shares with the notifier; the thread keeps it alive until it ends.
  struct State;

  DirectoryNotifier(std::filesystem::path folder, FileDescriptor folderFd);

  const std::filesystem::path folder_;
  const FileDescriptor folderFd_;
  const std::shared_ptr<State> state_;
  std::thread watcher_;  // started by the first observe(), taken by stop(); under state_->mutex
};

}  // namespace qm
