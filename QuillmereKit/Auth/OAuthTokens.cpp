/*
 * Converts the token struct to and from a JSON object; decoding and encoding must keep the same
 * three key strings, or tokens saved earlier would no longer read back.
 */
#include "QuillmereKit/Auth/OAuthTokens.h"

namespace qm {

OAuthTokens JsonCoder<OAuthTokens>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return OAuthTokens{
      .accessToken = r.required<std::string>("accessToken"),
      .refreshToken = r.optional<std::string>("refreshToken"),
      .expiresAt = r.optional<Date>("expiresAt"),
  };
}

Json JsonCoder<OAuthTokens>::encode(const OAuthTokens& v, DateCoding dates) {
  return JsonWriter(dates)
      .set("accessToken", v.accessToken)
      .set("refreshToken", v.refreshToken)
      .set("expiresAt", v.expiresAt)
      .take();
}

}  // namespace qm
