#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "Platform/FileSystem/CacheInvalidator.h"
#include "Platform/FileSystem/InodeTable.h"
#include "Platform/Mutex.h"

namespace fsk {

// Sends the kernel cache invalidations a volume asks for, from a thread of its own: the kernel may
// wait in an entry or content notice for a request on the same folder or file to end (for the pages
// that request holds), so such a notice is never sent from a request or while a volume lock is held.
// An attributes notice takes no page and waits for no request, so it goes out at once, from the
// caller's thread. Notices about inodes the kernel does not know are dropped; a content notice is
// also noted in the inode table at once, so that an open answered before the notice is sent already
// drops the kernel's pages.
class FuseNotifier final : public CacheInvalidator {
 public:
  struct Notice {
    enum class Kind { entry, content, attributes };
    Kind kind = Kind::entry;
    std::uint64_t inode = 0;
    std::string name;  // for an entry: the name inside directory `inode`
  };
  using Send = std::function<void(const Notice&)>;

  FuseNotifier(InodeTable& inodes, Send send);
  ~FuseNotifier() override;
  FuseNotifier(const FuseNotifier&) = delete;
  FuseNotifier& operator=(const FuseNotifier&) = delete;

  void invalidateEntry(ItemID directoryID, const std::string& name) override;
  void invalidateContent(ItemID itemID) override;
  void invalidateAttributes(ItemID itemID) override;
  // Queues a notice about an inode directly.
  void post(Notice notice);

  // Drops what is queued and ends the thread; later notices are dropped. Safe to call twice.
  void stop();

 private:
  void serve();

  InodeTable& inodes_;
  const Send send_;
  qm::Mutex mutex_;
  std::condition_variable wake_;
  std::deque<Notice> queue_ QM_GUARDED_BY(mutex_);
  bool stopping_ QM_GUARDED_BY(mutex_) = false;
  std::thread thread_;
  // Held while an attributes notice is sent from a caller's thread, so that none goes once stop()
  // returned (the session may be gone then).
  qm::Mutex directMutex_;
  bool directStopped_ QM_GUARDED_BY(directMutex_) = false;
};

}  // namespace fsk
