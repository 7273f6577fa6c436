#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FileSystem/ContainerIdentifier.h"
#include "Platform/FileSystem/UnaryFileSystem.h"
#include "Platform/Mutex.h"
#include "QuillmereFS/Volume/QuillmereVolume.h"

namespace qm::fs {

// The file system that serves the one Quillmere volume: every resource is usable, each load makes a
// new volume with its own tree, cache, write-back and watcher, and the unload of the resource ends that
// volume's work before it answers.
class QuillmereFileSystem final : public fsk::UnaryFileSystem {
 public:
  // Makes the volume of a load; tests hand in their own seams.
  using VolumeMaker = std::function<std::shared_ptr<QuillmereVolume>()>;

  QuillmereFileSystem();
  explicit QuillmereFileSystem(VolumeMaker makeVolume);

  const fsk::ContainerIdentifier& containerID() const { return containerID_; }

  void probeResource(const fsk::Resource& resource, fsk::Reply<fsk::ProbeResult> reply) override;
  void loadResource(const fsk::Resource& resource, const std::vector<std::string>& options,
                    fsk::Reply<std::shared_ptr<fsk::Volume>> reply) override;
  void unloadResource(const fsk::Resource& resource, const std::vector<std::string>& options,
                      fsk::Reply<> reply) override;

 private:
  const fsk::ContainerIdentifier containerID_;
  const VolumeMaker makeVolume_;
  Mutex mutex_;
  // The volumes loaded and not unloaded yet, by resource; held weakly, as their hosts own them.
  std::map<std::string, std::weak_ptr<QuillmereVolume>> loaded_ QM_GUARDED_BY(mutex_);
};

}  // namespace qm::fs
