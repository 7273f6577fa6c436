#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FileSystem/ProbeResult.h"
#include "Platform/FileSystem/Reply.h"
#include "Platform/FileSystem/Volume.h"

namespace fsk {

enum class ContainerStatus { notReady, ready, active, blocked };

// What a file system is asked to examine or load; here, the mount point.
class Resource {
 public:
  explicit Resource(std::string description) : description_(std::move(description)) {}
  const std::string& description() const { return description_; }

 private:
  std::string description_;
};

// A file system that serves one volume per resource. The host probes a resource, loads it (which
// makes the volume), and unloads it after the volume is unmounted.
class UnaryFileSystem {
 public:
  UnaryFileSystem() = default;
  virtual ~UnaryFileSystem() = default;
  UnaryFileSystem(const UnaryFileSystem&) = delete;
  UnaryFileSystem& operator=(const UnaryFileSystem&) = delete;

  ContainerStatus containerStatus() const { return containerStatus_.load(); }
  void setContainerStatus(ContainerStatus status) { containerStatus_.store(status); }

  virtual void probeResource(const Resource& resource, Reply<ProbeResult> reply) = 0;
  virtual void loadResource(const Resource& resource, const std::vector<std::string>& options,
                            Reply<std::shared_ptr<Volume>> reply) = 0;
  virtual void unloadResource(const Resource& resource, const std::vector<std::string>& options,
                              Reply<> reply) = 0;

 private:
  std::atomic<ContainerStatus> containerStatus_{ContainerStatus::notReady};
};

}  // namespace fsk
