#pragma once

#include <optional>
#include <string_view>

#include "Platform/Json.h"

namespace qm {

enum class ProviderKind { googleDrive, dropbox, oneDrive };

std::string_view rawValue(ProviderKind kind);
std::optional<ProviderKind> providerKindFromRawValue(std::string_view raw);
std::string_view displayName(ProviderKind kind);
std::string_view rootFolderName(ProviderKind kind);
std::string_view deletionDescription(ProviderKind kind);

template <>
struct JsonCoder<ProviderKind> {
  static ProviderKind decode(const JsonReader& r);
  static Json encode(ProviderKind v, DateCoding) { return std::string(rawValue(v)); }
};

}  // namespace qm
