#pragma once

#include <cstddef>
#include <memory>

#include "Platform/Executor.h"

namespace qm::fs {

// The volume's executors by role. No job waits on work queued in its own bounded executor, so there
// is no waiting cycle:
// - listing: bounded; runs only folder-listing bodies, which never wait on another listing. It also
//   caps the burst of a watcher that re-lists every listed folder of an account at once.
// - background: bounded; runs the subfolder prefetch (whose members wait on listings) and the quota
//   refresh. Never waited on by listings.
// - requests: the growing TaskPool; volume request work, which may wait on listings.
struct VolumeExecutors {
  static constexpr std::size_t kListingThreads = 8;
  static constexpr std::size_t kBackgroundThreads = 4;

  std::shared_ptr<Executor> listing;
  std::shared_ptr<Executor> background;
  std::shared_ptr<Executor> requests;

  // Two BoundedExecutors of the sizes above and the TaskPool.
  static VolumeExecutors standard();
  // Drops queued work and joins the bounded executors' threads (no-op for other executor types).
  void shutdown() const;
};

}  // namespace qm::fs
