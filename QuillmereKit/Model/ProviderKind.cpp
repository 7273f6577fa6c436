#include "QuillmereKit/Model/ProviderKind.h"

namespace qm {

std::string_view rawValue(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::googleDrive: return "googleDrive";
    case ProviderKind::dropbox: return "dropbox";
    case ProviderKind::oneDrive: return "oneDrive";
  }
  return "";
}

std::optional<ProviderKind> providerKindFromRawValue(std::string_view raw) {
  for (auto kind : kAllProviderKinds) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

std::string_view displayName(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::googleDrive: return "Google Drive";
    case ProviderKind::dropbox: return "Dropbox";
    case ProviderKind::oneDrive: return "OneDrive";
  }
  return "";
}

std::string_view rootFolderName(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::googleDrive: return "My Drive";
    case ProviderKind::dropbox: return "Dropbox";
    case ProviderKind::oneDrive: return "OneDrive";
  }
  return "";
}

std::string_view deletionDescription(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::googleDrive: return "Items will be moved to the Google Drive trash.";
    case ProviderKind::dropbox: return "Deleted items can be restored from Dropbox for a limited time.";
    case ProviderKind::oneDrive: return "Items will be moved to the OneDrive recycle bin.";
  }
  return "";
}

ProviderKind JsonCoder<ProviderKind>::decode(const JsonReader& r) {
  const auto kind = providerKindFromRawValue(r.as<std::string>());
  if (!kind) r.fail("a provider kind");
  return *kind;
}

}  // namespace qm
