#pragma once

namespace fsk {

enum class CaseFormat {
  sensitive = 0,
  insensitive = 1,
  insensitiveCasePreserving = 2,
};

// What a volume supports. Descriptive only: the FUSE host has no place to report it.
struct VolumeCapabilities {
  bool supportsPersistentObjectIDs = false;
  bool supports64BitObjectIDs = false;
  bool supportsFastStatFS = false;
  bool supports2TBFiles = false;
  bool supportsHiddenFiles = false;
  bool doesNotSupportSettingFilePermissions = false;
  CaseFormat caseFormat = CaseFormat::sensitive;

  bool operator==(const VolumeCapabilities&) const = default;
};

}  // namespace fsk
