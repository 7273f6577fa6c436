/*
 * Builds the volume's default executors and stops the bounded ones, leaving the process-wide
 * request pool running.
 */
#include "QuillmereFS/Tree/VolumeExecutors.h"

#include "Platform/BoundedExecutor.h"
#include "Platform/TaskPoolExecutor.h"

namespace qm::fs {

VolumeExecutors VolumeExecutors::standard() {
  return VolumeExecutors{
      .listing = std::make_shared<BoundedExecutor>("listing", kListingThreads),
      .background = std::make_shared<BoundedExecutor>("background", kBackgroundThreads),
      .requests = std::make_shared<TaskPoolExecutor>(),
  };
}

void VolumeExecutors::shutdown() const {
  for (const auto& executor : {listing, background}) {
    // The cast also gives null for an empty pointer, so an unset executor is skipped.
    if (auto* bounded = dynamic_cast<BoundedExecutor*>(executor.get())) bounded->shutdown();
  }
}

}  // namespace qm::fs
