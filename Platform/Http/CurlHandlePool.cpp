#include "Platform/Http/CurlHandlePool.h"

#include <mutex>
#include <stdexcept>

#include "Platform/TransportError.h"

namespace qm {
namespace {

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never cleaned up: curl_global_cleanup() may only run while no other thread is alive, and
    // statics destroyed after main may still use curl. The process's end returns the memory.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw TransportError(TransportError::Code::unknown, "The network library could not be initialised.");
    }
  });
}

}  // namespace

CurlHandlePool::CurlHandlePool() {
  initialiseCurlOnce();
  share_ = curl_share_init();
  if (share_ == nullptr) throw TransportError(TransportError::Code::unknown, "The network session could not be created.");
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHandlePool::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHandlePool::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlHandlePool::~CurlHandlePool() {
  // Every lease has ended (leases live inside a call on the transport, which the caller keeps
  // alive), so all handles are idle here; they must go before the share they are attached to.
  idle_.clear();
  curl_share_cleanup(share_);
}

void CurlHandlePool::lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
  static_cast<CurlHandlePool*>(pool)->shareLocks_.at(static_cast<std::size_t>(data)).lock();
}

void CurlHandlePool::unlock(CURL*, curl_lock_data data, void* pool) {
  static_cast<CurlHandlePool*>(pool)->shareLocks_.at(static_cast<std::size_t>(data)).unlock();
}

CurlHandlePool::Lease CurlHandlePool::acquire() {
  {
    MutexLock lock(idleMutex_);
    if (!idle_.empty()) {
      Entry entry = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(entry));
    }
  }
  Entry entry{.easy = std::unique_ptr<CURL, EasyDeleter>(curl_easy_init()),
              .multi = std::unique_ptr<CURLM, MultiDeleter>(curl_multi_init())};
  if (!entry.easy || !entry.multi) {
    throw TransportError(TransportError::Code::unknown, "The network library could not create a request.");
  }
  curl_multi_setopt(entry.multi.get(), CURLMOPT_MAXCONNECTS, kMaxConnections);
  Lease lease(*this, std::move(entry));
  lease.reset();
  return lease;
}

void CurlHandlePool::release(Entry entry) {
  {
    MutexLock lock(idleMutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(entry));
      return;
    }
  }
  // A surplus entry is closed here, outside the lock, when `entry` goes out of scope.
}

void CurlHandlePool::Lease::reset() const {
  curl_easy_reset(entry_.easy.get());
  curl_easy_setopt(entry_.easy.get(), CURLOPT_SHARE, pool_->share_);
}

CurlHandlePool::Lease::~Lease() {
  if (!entry_.easy) return;  // moved from
  // Options point into the finished request's state; clear them before the handle waits idle.
  reset();
  pool_->release(std::move(entry_));
}

}  // namespace qm
