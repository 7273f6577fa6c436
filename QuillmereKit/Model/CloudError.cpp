/*
 * Turns failures into text for people and sorts other exceptions into the cases of CloudError.
 * Each constructor calls describe(), so the text is fixed when the error is built and what() can
 * hand out a pointer into it. The free functions take an exception_ptr and rethrow it inside a try
 * block to learn its type; userMessage() asks asCloudError() first and falls back on the
 * exception's own text.
 */
#include "QuillmereKit/Model/CloudError.h"

#include "Platform/Task.h"
#include "Platform/TransportError.h"
#include "QuillmereKit/Model/ServiceDescriptor.h"

namespace qm {

// Runs as the last step of construction, when the other fields are set. The cases that dereference
// provider_ have factories that always pass one; a new case that names the service needs the same.
void CloudError::describe() {
  switch (case_) {
    case Case::notConfigured:
      description_ = std::string(displayName(*provider_)) + " is not set up yet.";
      break;
    case Case::authorizationFailed: description_ = "Sign-in failed: " + message_; break;
    case Case::reauthenticationRequired:
      description_ = "Your " + std::string(displayName(*provider_)) + " sign-in has expired.";
      break;
    case Case::unsupported:
    case Case::conflict:
    case Case::invalidName: description_ = message_; break;
    case Case::http:
      // http(503, "") reads "The server returned an error (503)."; a message, when there is one,
      // replaces the whole text, status included.
      description_ = message_.empty() ? "The server returned an error (" + std::to_string(status_) + ")." : message_;
      break;
    case Case::invalidResponse: description_ = "Unexpected response from the server. " + message_; break;
    case Case::authorizationCancelled: description_ = "Sign-in was cancelled."; break;
    case Case::notFound: description_ = "The item no longer exists."; break;
    case Case::quotaExceeded: description_ = "There isn't enough storage space in this account."; break;
    case Case::rateLimited: description_ = "The provider is limiting requests. Try again in a moment."; break;
    case Case::offline: description_ = "You're offline."; break;
    case Case::changeTokenExpired: description_ = "The list of changes expired and must be reloaded."; break;
  }
}

std::optional<std::string> CloudError::recoverySuggestion() const {
  switch (case_) {
    case Case::notConfigured:
      return "This service isn't available in this version of Quillmere yet. Updating Quillmere may add it.";
    case Case::reauthenticationRequired:
      return "Reconnect the account with: quillmere account add " +
             std::string(ServiceDescriptor::of(*provider_).commandNames.front());
    // front() needs the provider's descriptor to list at least one command name.
    case Case::notFound: return "Refresh the folder to see its current contents.";
    case Case::offline: return "Check your internet connection and try again.";
    default: return std::nullopt;
  }
}

std::optional<CloudError> asCloudError(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const CloudError& e) {
    return e;
  } catch (const TransportError& e) {
    using Code = TransportError::Code;
    switch (e.code()) {
      case Code::notConnectedToInternet:
      case Code::networkConnectionLost:
      case Code::dataNotAllowed:
      case Code::internationalRoamingOff:
      // A failed host lookup counts as offline too, since that is often the first thing a machine
      // without a connection runs into.
      case Code::cannotFindHost:
      case Code::dnsLookupFailed: return CloudError::offline();
      // Other codes, cancelled among them, stay unclassified; isCancellation() looks for that one
      // itself.
      default: return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
}

bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (const TransportError& e) {
    return e.code() == TransportError::Code::cancelled;
  } catch (const CloudError& e) {
    return e.kind() == CloudError::Case::authorizationCancelled;
  } catch (...) {
    return false;
  }
}

std::string userMessage(const std::exception_ptr& error) {
  if (auto cloud = asCloudError(error)) {
    // An expired sign-in is mended only by the person, so the message says how.
    if (cloud->requiresReauthentication()) return cloud->errorDescription() + " " + *cloud->recoverySuggestion();
    return cloud->errorDescription();
  }
  // A null pointer also arrives here, because asCloudError() gives none for it, and
  // std::rethrow_exception must not be called with null.
  if (!error) return "An unknown error occurred.";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "An unknown error occurred.";
  }
}

}  // namespace qm
