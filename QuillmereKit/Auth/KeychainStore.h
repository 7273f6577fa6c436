#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json.h"
#include "Platform/Keychain/KeychainStatus.h"
#include "Platform/Keychain/SecretBackend.h"

namespace qm {

// A keychain failure with the status the keychain reported (KeychainStatus codes).
class KeychainError : public std::exception {
 public:
  explicit KeychainError(std::int32_t status);

  std::int32_t status() const { return status_; }
  // "Keychain error: " and the status's message, or "Keychain error: OSStatus <n>" without one.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  // The short form used in log lines: "status(-25300)".
  std::string caseDescription() const;

 private:
  std::int32_t status_;
  std::string description_;
};

// Small secrets of the system (OAuth tokens, client credentials), one item per account name, all under
// one service name and, when the bundle names a keychain access group, in that shared group. Items
// written before a group was configured are moved into it the first time they are read.
//
// The secrets go to the backend named by the bundle's info key "QMKeychainBackend": "secret-service"
// for the desktop Secret Service, anything else (or nothing) for the owner-only file store under the
// user's data folder. Stateless; safe from any thread.
class KeychainStore {
 public:
  using KeychainError = qm::KeychainError;

  static constexpr std::string_view kBackendInfoKey = "QMKeychainBackend";
  static constexpr std::string_view kSecretServiceBackend = "secret-service";

  // The prefix and ".Quillmere".
  static std::string service();

  // Stores `data` as the account's item, replacing the bytes of an existing item or creating it.
  // Throws KeychainError.
  static void set(std::string_view data, const std::string& account);
  // The account's bytes, or nothing when there is no item. Throws KeychainError for a failed read.
  static std::optional<std::string> data(const std::string& account);
  // Deletes the account's item (and its legacy item). Never throws; failures other than "not found"
  // are logged.
  static void remove(const std::string& account);

  // JSON forms (compact, dates as seconds since 2001). An encoding or decoding error is thrown as is.
  template <class T>
  static void setValue(const T& value, const std::string& account) {
    set(dumpJson(encodeJson(value, DateCoding::secondsSinceReferenceDate)), account);
  }
  template <class T>
  static std::optional<T> value(const std::string& account) {
    const auto bytes = data(account);
    if (!bytes) return std::nullopt;
    return decodeJson<T>(std::string_view(*bytes), DateCoding::secondsSinceReferenceDate);
  }

  // The backend in use: the injected one, else the one the bundle info chooses.
  static std::shared_ptr<SecretBackend> backend();
  // Replaces the backend (tests); null restores the choice by bundle info.
  static void setBackendForTesting(std::shared_ptr<SecretBackend> backend);
};

}  // namespace qm
