#include "QuillmereFS/Volume/QuillmereFileSystem.h"

#include "QuillmereFS/Tree/VolumeLog.h"
#include "QuillmereFS/Volume/PerUserUUID.h"

namespace qm::fs {

QuillmereFileSystem::QuillmereFileSystem() : QuillmereFileSystem([] { return QuillmereVolume::create(); }) {}

QuillmereFileSystem::QuillmereFileSystem(VolumeMaker makeVolume)
    : containerID_(perUserUUID(kContainerUUIDText)), makeVolume_(std::move(makeVolume)) {}

void QuillmereFileSystem::probeResource(const fsk::Resource&, fsk::Reply<fsk::ProbeResult> reply) {
  reply(fsk::ProbeResult::usable("Quillmere", containerID_));
}

void QuillmereFileSystem::loadResource(const fsk::Resource& resource, const std::vector<std::string>&,
                                       fsk::Reply<std::shared_ptr<fsk::Volume>> reply) {
  logger().info("loadResource " + resource.description());
  setContainerStatus(fsk::ContainerStatus::ready);
  auto volume = makeVolume_();
  {
    MutexLock lock(mutex_);
    loaded_[resource.description()] = volume;
  }
  reply(std::move(volume));
}

void QuillmereFileSystem::unloadResource(const fsk::Resource& resource, const std::vector<std::string>&,
                                         fsk::Reply<> reply) {
  logger().info("unloadResource");
  std::shared_ptr<QuillmereVolume> volume;
  {
    MutexLock lock(mutex_);
    if (const auto it = loaded_.find(resource.description()); it != loaded_.end()) {
      volume = it->second.lock();
      loaded_.erase(it);
    }
  }
  // The host goes on once this answers: quillmere-fs returns from main and destroys its statics, which
  // work of the volume still running would use, and the process would wait in the task pool's
  // destructor for network requests nobody needs any more.
  if (volume) volume->shutdown();
  reply();
}

}  // namespace qm::fs
