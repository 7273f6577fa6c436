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
  reply(makeVolume_());
}

void QuillmereFileSystem::unloadResource(const fsk::Resource&, const std::vector<std::string>&, fsk::Reply<> reply) {
  logger().info("unloadResource");
  reply();
}

}  // namespace qm::fs
