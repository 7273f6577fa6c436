#pragma once

// Internal to the curl transport: the shared curl state of one session and its pool of handles.
//
// Every easy handle is attached to one CURLSH that shares the connection cache, the DNS cache and
// TLS sessions, so a connection opened by one request is reused by the next, whichever thread sends
// it. Each pooled entry pairs an easy handle with a multi handle of its own: the transfer runs through
// the multi handle so that a cancellation can wake its wait at once (curl_multi_wakeup). The shared
// cache is held to the size that the multi handle of each transfer ending allows, by default four
// connections per easy handle in it: four for the whole session here, so that a burst of concurrent
// transfers would close all but four of its connections as they end and the next burst open them
// again. Every multi handle is given the session's size instead.

#include <curl/curl.h>

#include <array>
#include <memory>
#include <vector>

#include "Platform/Mutex.h"

namespace qm {

class CurlHandlePool {
  struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };
  struct Entry {
    // The multi handle is declared last so that it is destroyed first.
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<CURLM, MultiDeleter> multi;
  };

 public:
  // One pair of handles, returned to the pool (reset) when the lease ends.
  class Lease {
   public:
    Lease(CurlHandlePool& pool, Entry entry) : pool_(&pool), entry_(std::move(entry)) {}
    ~Lease();
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    CURL* easy() const { return entry_.easy.get(); }
    CURLM* multi() const { return entry_.multi.get(); }
    // Clears every option of the easy handle and attaches it to the pool's share again.
    void reset() const;

   private:
    CurlHandlePool* pool_;
    Entry entry_;
  };

  CurlHandlePool();
  ~CurlHandlePool();
  CurlHandlePool(const CurlHandlePool&) = delete;
  CurlHandlePool& operator=(const CurlHandlePool&) = delete;

  // An idle pair from the pool, or a new one. Throws TransportError when curl cannot make one.
  Lease acquire() QM_EXCLUDES(idleMutex_);

 private:
  // curl takes a share lock in one call and releases it in another, which the analysis cannot follow.
  static void lock(CURL* easy, curl_lock_data data, curl_lock_access access, void* pool) QM_NO_THREAD_SAFETY_ANALYSIS;
  static void unlock(CURL* easy, curl_lock_data data, void* pool) QM_NO_THREAD_SAFETY_ANALYSIS;
  void release(Entry entry) QM_EXCLUDES(idleMutex_);

  // Idle handles beyond this many are closed rather than kept, and connections (in use or idle,
  // to every host) beyond this many are closed as transfers end, the longest idle first.
  static constexpr std::size_t kMaxIdle = 32;
  static constexpr long kMaxConnections = kMaxIdle;

  CURLSH* share_ = nullptr;
  // Taken and released by curl through lock() and unlock(), for data inside the share.
  std::array<Mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  Mutex idleMutex_;
  std::vector<Entry> idle_ QM_GUARDED_BY(idleMutex_);
};

}  // namespace qm
