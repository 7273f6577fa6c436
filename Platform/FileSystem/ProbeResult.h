#pragma once

#include <string>

#include "Platform/FileSystem/ContainerIdentifier.h"

namespace fsk {

// What a file system says about a resource it was asked to examine.
struct ProbeResult {
  enum class Kind { notRecognized, recognized, usableButLimited, usable };

  Kind kind = Kind::notRecognized;
  std::string name;
  ContainerIdentifier containerID;

  static ProbeResult usable(std::string name, const ContainerIdentifier& containerID) {
    return ProbeResult{Kind::usable, std::move(name), containerID};
  }
  static ProbeResult notRecognized() { return ProbeResult{}; }
  bool operator==(const ProbeResult&) const = default;
};

}  // namespace fsk
