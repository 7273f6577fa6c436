#include "QuillmereKit/Model/ServiceDescriptor.h"

#include <array>
#include <cstddef>

namespace qm {
namespace {

constexpr std::array kServices = {
    ServiceDescriptor{.kind = ProviderKind::googleDrive},
    ServiceDescriptor{.kind = ProviderKind::dropbox, .parentsNamedByPath = true, .refetchesItemsBeforeUse = true},
    ServiceDescriptor{.kind = ProviderKind::oneDrive},
};

constexpr bool eachKindAtItsIndex() {
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    if (static_cast<std::size_t>(kServices[i].kind) != i) return false;
  }
  return kServices.size() == kAllProviderKinds.size();
}
static_assert(eachKindAtItsIndex(), "one entry per provider kind, in the order of the enumeration");

}  // namespace

const ServiceDescriptor& ServiceDescriptor::of(ProviderKind kind) { return kServices.at(static_cast<std::size_t>(kind)); }

}  // namespace qm
