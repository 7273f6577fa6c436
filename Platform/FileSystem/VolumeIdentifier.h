#pragma once

#include "Platform/Uuid.h"

namespace fsk {

class VolumeIdentifier {
 public:
  VolumeIdentifier() = default;
  explicit VolumeIdentifier(const qm::Uuid& uuid) : uuid_(uuid) {}

  const qm::Uuid& uuid() const { return uuid_; }
  bool operator==(const VolumeIdentifier&) const = default;

 private:
  qm::Uuid uuid_;
};

}  // namespace fsk
