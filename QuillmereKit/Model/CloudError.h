#pragma once

#include <exception>
#include <optional>
#include <string>

#include "QuillmereKit/Model/ProviderKind.h"

namespace qm {

// The one error type of the providers, the authorised HTTP layer and sign-in. what() is the user
// message (errorDescription).
class CloudError : public std::exception {
 public:
  enum class Case {
    notConfigured,
    authorizationFailed,
    reauthenticationRequired,
    unsupported,
    conflict,
    http,
    invalidResponse,
    authorizationCancelled,
    notFound,
    quotaExceeded,
    rateLimited,
    offline,
    changeTokenExpired,
    // The service refuses the name itself (characters, length, a reserved name); not a conflict with
    // another item.
    invalidName,
  };

  static CloudError notConfigured(ProviderKind provider) { return CloudError(Case::notConfigured, provider); }
  static CloudError authorizationFailed(std::string message) {
    return CloudError(Case::authorizationFailed, std::move(message));
  }
  static CloudError reauthenticationRequired(ProviderKind provider) {
    return CloudError(Case::reauthenticationRequired, provider);
  }
  static CloudError unsupported(std::string message) { return CloudError(Case::unsupported, std::move(message)); }
  static CloudError conflict(std::string message) { return CloudError(Case::conflict, std::move(message)); }
  static CloudError http(int status, std::string message) { return CloudError(status, std::move(message)); }
  static CloudError invalidResponse(std::string message) {
    return CloudError(Case::invalidResponse, std::move(message));
  }
  static CloudError authorizationCancelled() { return CloudError(Case::authorizationCancelled); }
  static CloudError notFound() { return CloudError(Case::notFound); }
  static CloudError quotaExceeded() { return CloudError(Case::quotaExceeded); }
  static CloudError rateLimited() { return CloudError(Case::rateLimited); }
  static CloudError offline() { return CloudError(Case::offline); }
  static CloudError changeTokenExpired() { return CloudError(Case::changeTokenExpired); }
  static CloudError invalidName(std::string message) { return CloudError(Case::invalidName, std::move(message)); }

  Case kind() const { return case_; }
  // The provider of notConfigured and reauthenticationRequired.
  std::optional<ProviderKind> provider() const { return provider_; }
  // The message of authorizationFailed, unsupported, conflict, http, invalidResponse and invalidName.
  const std::string& message() const { return message_; }
  // The status of http; 0 otherwise.
  int status() const { return status_; }

  std::string errorDescription() const { return description_; }
  std::optional<std::string> recoverySuggestion() const;
  bool requiresReauthentication() const { return case_ == Case::reauthenticationRequired; }

  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const CloudError& other) const {
    return case_ == other.case_ && provider_ == other.provider_ && message_ == other.message_ &&
           status_ == other.status_;
  }

 private:
  explicit CloudError(Case c) : case_(c) { describe(); }
  CloudError(Case c, ProviderKind provider) : case_(c), provider_(provider) { describe(); }
  CloudError(Case c, std::string message) : case_(c), message_(std::move(message)) { describe(); }
  CloudError(int status, std::string message) : case_(Case::http), message_(std::move(message)), status_(status) {
    describe();
  }
  void describe();

  Case case_;
  std::optional<ProviderKind> provider_;
  std::string message_;
  int status_ = 0;
  std::string description_;
};

// Classification of any error. A CloudError is itself; a transport error that means the machine is
// offline is `offline`; anything else is not classified.
std::optional<CloudError> asCloudError(const std::exception_ptr& error);
// True for CancellationError, a cancelled transport error and authorizationCancelled.
bool isCancellation(const std::exception_ptr& error);
// The text shown to users: the CloudError message when classified (followed by how to reconnect when
// the sign-in has expired), else the error's own description.
std::string userMessage(const std::exception_ptr& error);

}  // namespace qm
