/*
 * Describes one connected account, with its JSON coder and a hash for unordered containers.
 */
#pragma once

#include <string>

#include "Platform/Date.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"
#include "QuillmereKit/Model/ProviderKind.h"

namespace qm {

// One connected account.
struct CloudAccount {
  Uuid id;
  ProviderKind provider = ProviderKind::googleDrive;
  std::string providerUserID;
  std::string email;
  std::string displayName;
  Date addedAt;

  // The e-mail when it is not empty, else the display name.
  const std::string& label() const { return email.empty() ? displayName : email; }

  bool operator==(const CloudAccount&) const = default;
};

template <>
struct JsonCoder<CloudAccount> {
  static CloudAccount decode(const JsonReader& r);
  static Json encode(const CloudAccount& v, DateCoding dates);
};

}  // namespace qm

template <>
struct std::hash<qm::CloudAccount> {
  // Equality compares every field but the hash reads only the id: equal accounts still hash alike,
  // while two copies of one account with different e-mails compare unequal and can both sit in one
  // set.
  size_t operator()(const qm::CloudAccount& a) const noexcept { return std::hash<qm::Uuid>()(a.id); }
};
