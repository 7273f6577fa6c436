#pragma once

#include <optional>
#include <string>

#include "Platform/Date.h"
#include "Platform/Json.h"

namespace qm {

// What a sign-in or a refresh yields for one account, and what the keychain keeps for every
// connected account ("tokens." + the account UUID, see TokenManager).
struct OAuthTokens {
  std::string accessToken;
  // Absent when the service issued none.
  std::optional<std::string> refreshToken;
  // Absent when the service gave no lifetime.
  std::optional<Date> expiresAt;

  // All three fields; dates compare exactly (a double since 2001), so tokens saved to the keychain and
  // read back compare equal to the ones held in memory.
  bool operator==(const OAuthTokens&) const = default;
};

// JSON form: {"accessToken": "...", "refreshToken": "...", "expiresAt": <date>}. "accessToken" is
// required; the other two are optional and left out when absent; unknown keys are ignored. The date
// form is the document's (the keychain uses DateCoding::secondsSinceReferenceDate).
template <>
struct JsonCoder<OAuthTokens> {
  static OAuthTokens decode(const JsonReader& r);
  static Json encode(const OAuthTokens& v, DateCoding dates);
};

}  // namespace qm
