#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace qm::fp {

inline constexpr std::string_view kFileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";

// Codes of the file-provider domain.
enum class FileProviderErrorCode : int {
  notAuthenticated = -1000,
  filenameCollision = -1001,
  syncAnchorExpired = -1002,
  insufficientQuota = -1003,
  serverUnreachable = -1004,
  noSuchItem = -1005,
  deletionRejected = -1006,
  directoryNotEmpty = -1007,
  providerNotFound = -2001,
  versionNoLongerAvailable = -2009,
  excludedFromSync = -2010,
};

// Codes of the general domain that the system understands.
enum class CocoaErrorCode : int {
  fileWriteInvalidFileName = 514,
  userCancelled = 3072,
  featureUnsupported = 3328,
};

// An error handed to the system: a domain, a code and, optionally, the one user-info entry we ever
// set, the description shown to the user. Thrown, and passed as a value to completion handlers.
class Error : public std::exception {
 public:
  Error(std::string domain, int code, std::optional<std::string> localizedDescription = std::nullopt);

  static Error fileProvider(FileProviderErrorCode code) { return Error(std::string(kFileProviderErrorDomain), int(code)); }
  static Error cocoa(CocoaErrorCode code, std::optional<std::string> localizedDescription = std::nullopt) {
    return Error(std::string(kCocoaErrorDomain), int(code), std::move(localizedDescription));
  }

  const std::string& domain() const { return domain_; }
  int code() const { return code_; }
  // The user-info description; absent when the user info is empty.
  const std::optional<std::string>& localizedDescription() const { return localizedDescription_; }

  bool isFileProvider(FileProviderErrorCode code) const {
    return domain_ == kFileProviderErrorDomain && code_ == int(code);
  }
  bool isCocoa(CocoaErrorCode code) const { return domain_ == kCocoaErrorDomain && code_ == int(code); }

  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const Error& other) const {
    return domain_ == other.domain_ && code_ == other.code_ && localizedDescription_ == other.localizedDescription_;
  }

 private:
  std::string domain_;
  int code_;
  std::optional<std::string> localizedDescription_;
  std::string what_;
};

}  // namespace qm::fp
