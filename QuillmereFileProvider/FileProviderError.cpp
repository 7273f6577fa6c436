/*
 * Translates whatever exception a provider or registry call threw into an error the system
 * understands. Errors already in the system's form pass through, cancellation comes next, then
 * cloud errors are mapped by kind, and the rest become a refusal with a readable message. The
 * enumerators call this from their catch blocks.
 */
#include "QuillmereFileProvider/FileProviderError.h"

#include "Platform/Logger.h"
#include "QuillmereKit/Model/AppGroup.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

using Code = fp::FileProviderErrorCode;

// The error's case and payload, for the log (never a token: provider errors carry a kind only).
std::string caseDescription(const CloudError& e) {
  const std::string provider = e.provider() ? "(" + std::string(rawValue(*e.provider())) + ")" : "";
  switch (e.kind()) {
    case CloudError::Case::notConfigured: return "notConfigured" + provider;
    case CloudError::Case::reauthenticationRequired: return "reauthenticationRequired" + provider;
    default: return e.errorDescription();
  }
}

fp::Error mapped(const CloudError& e) {
  // The chosen code decides how the system reacts, so kinds calling for the same reaction share
  // one: rate limiting and being offline both become serverUnreachable. Kinds without a
  // counterpart keep their description in a refusal.
  switch (e.kind()) {
    case CloudError::Case::notConfigured:
    case CloudError::Case::reauthenticationRequired:
      Logger(std::string(kAppGroupIdentifierPrefix), "diag").error("reporting notAuthenticated for " + caseDescription(e));
      return fp::Error::fileProvider(Code::notAuthenticated);
    case CloudError::Case::conflict: return fp::Error::fileProvider(Code::filenameCollision);
    case CloudError::Case::invalidName:
      return fp::Error::cocoa(fp::CocoaErrorCode::fileWriteInvalidFileName, e.errorDescription());
    // The same code an undecodable anchor gets, so both cases lead to a fresh enumeration.
    case CloudError::Case::changeTokenExpired: return fp::Error::fileProvider(Code::syncAnchorExpired);
    case CloudError::Case::quotaExceeded: return fp::Error::fileProvider(Code::insufficientQuota);
    case CloudError::Case::rateLimited:
    case CloudError::Case::offline: return fp::Error::fileProvider(Code::serverUnreachable);
    case CloudError::Case::notFound: return fp::Error::fileProvider(Code::noSuchItem);
    default: return refusalError(e.errorDescription());
  }
}

}  // namespace

fp::Error refusalError(const std::string& message) {
  return fp::Error::cocoa(fp::CocoaErrorCode::featureUnsupported, message);
}

fp::Error fileProviderError(const std::exception_ptr& error) {
  try {
    // Rethrowing is the way to inspect the type behind an exception_ptr; the pointer must not be
    // null.
    std::rethrow_exception(error);
  } catch (const fp::Error& e) {
    return e;
  } catch (...) {
  }
  // Tested before the cloud mapping, so a cancelled task is reported as cancelled and not as a
  // failure.
  if (isCancellation(error)) return fp::Error::cocoa(fp::CocoaErrorCode::userCancelled);
  if (const auto cloud = asCloudError(error)) return mapped(*cloud);
  return refusalError(userMessage(error));
}

}  // namespace qm
