/*
 * Entry and content notices pass through post() into a queue that one thread empties in order in
 * serve(), while attributes notices are sent on the caller's thread under a second mutex. stop()
 * closes both paths, the direct one first, and then joins the thread unless it is called from that
 * thread.
 */
#include "Platform/FileSystem/FuseNotifier.h"

namespace fsk {

FuseNotifier::FuseNotifier(InodeTable& inodes, Send send) : inodes_(inodes), send_(std::move(send)) {
  thread_ = std::thread([this] { serve(); });
}

FuseNotifier::~FuseNotifier() { stop(); }

void FuseNotifier::invalidateEntry(ItemID directoryID, const std::string& name) {
  post({Notice::Kind::entry, InodeTable::inodeFor(directoryID), name});
}

void FuseNotifier::invalidateContent(ItemID itemID) {
  post({Notice::Kind::content, InodeTable::inodeFor(itemID), {}});
}

void FuseNotifier::invalidateAttributes(ItemID itemID) {
  const std::uint64_t inode = InodeTable::inodeFor(itemID);
  if (!inodes_.item(inode)) return;
  qm::MutexLock lock(directMutex_);
  if (!directStopped_) send_({Notice::Kind::attributes, inode, {}});
}

void FuseNotifier::post(Notice notice) {
  // noteContentChanged() both tests and marks the inode, so a content change leaves its mark in
  // the table even when stop() has begun and the notice itself is dropped below.
  const bool known = notice.kind == Notice::Kind::content ? inodes_.noteContentChanged(notice.inode)
                                                          : inodes_.item(notice.inode) != nullptr;
  if (!known) return;
  qm::MutexLock lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(notice));
  wake_.notify_one();
}

void FuseNotifier::stop() {
  {
    qm::MutexLock lock(directMutex_);
    directStopped_ = true;
  }
  {
    qm::MutexLock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    wake_.notify_all();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void FuseNotifier::serve() {
  qm::MutexLock lock(mutex_);
  while (true) {
    lock.wait(wake_, [this]() QM_REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Notice notice = std::move(queue_.front());
    queue_.pop_front();
    // Sent without the mutex, so that post() and stop() can take it while the kernel keeps this
    // notice waiting.
    lock.unlock();
    send_(notice);
    lock.lock();
  }
}

}  // namespace fsk
