#include "QuillmereKit/Model/ProviderKind.h"

#include "QuillmereKit/Model/ServiceDescriptor.h"

namespace qm {

std::string_view rawValue(ProviderKind kind) { return ServiceDescriptor::of(kind).rawValue; }

std::optional<ProviderKind> providerKindFromRawValue(std::string_view raw) {
  for (const ServiceDescriptor& service : ServiceDescriptor::all()) {
    if (service.rawValue == raw) return service.kind;
  }
  return std::nullopt;
}

std::string_view displayName(ProviderKind kind) { return ServiceDescriptor::of(kind).displayName; }

std::string_view rootFolderName(ProviderKind kind) { return ServiceDescriptor::of(kind).rootFolderName; }

std::string_view deletionDescription(ProviderKind kind) { return ServiceDescriptor::of(kind).deletionDescription; }

ProviderKind JsonCoder<ProviderKind>::decode(const JsonReader& r) {
  const auto kind = providerKindFromRawValue(r.as<std::string>());
  if (!kind) r.fail("a provider kind");
  return *kind;
}

}  // namespace qm
