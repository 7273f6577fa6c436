/*
 * Wraps a UUID in a type of its own, so that a bare UUID converts only explicitly.
 */
#pragma once

#include "Platform/Uuid.h"

namespace fsk {

class ContainerIdentifier {
 public:
  ContainerIdentifier() = default;
  explicit ContainerIdentifier(const qm::Uuid& uuid) : uuid_(uuid) {}

  const qm::Uuid& uuid() const { return uuid_; }
  bool operator==(const ContainerIdentifier&) const = default;

 private:
  qm::Uuid uuid_;
};

}  // namespace fsk
