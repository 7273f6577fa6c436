#include "QuillmereFS/Volume/PosixError.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include "Platform/FileSystem/ErrorNumbers.h"
#include "QuillmereFS/Tree/VolumeLog.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm::fs {
namespace {

const char* caseName(CloudError::Case c) {
  using Case = CloudError::Case;
  switch (c) {
    case Case::notConfigured: return "notConfigured";
    case Case::authorizationFailed: return "authorizationFailed";
    case Case::reauthenticationRequired: return "reauthenticationRequired";
    case Case::unsupported: return "unsupported";
    case Case::conflict: return "conflict";
    case Case::http: return "http";
    case Case::invalidResponse: return "invalidResponse";
    case Case::authorizationCancelled: return "authorizationCancelled";
    case Case::notFound: return "notFound";
    case Case::quotaExceeded: return "quotaExceeded";
    case Case::rateLimited: return "rateLimited";
    case Case::offline: return "offline";
    case Case::changeTokenExpired: return "changeTokenExpired";
    case Case::invalidName: return "invalidName";
  }
  return "unknown";
}

std::string describeCloudError(const CloudError& e) {
  using Case = CloudError::Case;
  std::string text = caseName(e.kind());
  switch (e.kind()) {
    case Case::notConfigured:
    case Case::reauthenticationRequired:
      if (e.provider()) text += "(" + std::string(rawValue(*e.provider())) + ")";
      break;
    case Case::http: text += "(" + std::to_string(e.status()) + ", \"" + e.message() + "\")"; break;
    case Case::authorizationFailed:
    case Case::unsupported:
    case Case::conflict:
    case Case::invalidResponse:
    case Case::invalidName: text += "(\"" + e.message() + "\")"; break;
    default: break;
  }
  return text;
}

// A POSIX error raised by the volume's own checks, the tree or write-back.
std::optional<int> posixNumber(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    const auto& category = e.code().category();
    if (category == std::generic_category() || category == std::system_category()) {
      return e.code().value() != 0 ? e.code().value() : EIO;
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

int mappedNumber(const std::exception_ptr& error) {
  if (const auto cloud = asCloudError(error)) {
    using Case = CloudError::Case;
    switch (cloud->kind()) {
      case Case::notConfigured:
      case Case::reauthenticationRequired: return fsk::kEAUTH;
      case Case::unsupported: return ENOTSUP;
      case Case::conflict: return EEXIST;
      case Case::invalidName: return EINVAL;
      case Case::notFound: return ENOENT;
      case Case::rateLimited: return EAGAIN;
      // A full account is a full disk to the programs that write to it.
      case Case::quotaExceeded: return ENOSPC;
      case Case::offline: return ENETDOWN;
      default: break;
    }
  }
  if (isCancellation(error)) return ECANCELED;
  return EIO;
}

}  // namespace

std::string errorLogDescription(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const CloudError& e) {
    return describeCloudError(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

int posixError(const std::exception_ptr& error, std::string_view context) {
  if (!error) return EIO;
  if (const auto number = posixNumber(error)) return *number;
  const int number = mappedNumber(error);
  std::string line = std::string(context) + " failed (" + std::to_string(number) + "): " + errorLogDescription(error);
  // The log is where a person using the mount sees that a sign-in expired, so it says how to mend it.
  if (const auto cloud = asCloudError(error); cloud && cloud->requiresReauthentication()) {
    line += ". " + *cloud->recoverySuggestion();
  }
  logger().error(line);
  return number;
}

}  // namespace qm::fs
