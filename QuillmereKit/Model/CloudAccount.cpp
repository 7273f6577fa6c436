/*
 * Converts an account to and from JSON. Both directions use the same six keys, so a key changed in
 * one must change in the other, and accounts already stored under the old key would no longer
 * match.
 */
#include "QuillmereKit/Model/CloudAccount.h"

namespace qm {

// All six fields are read as required, none with a default.
CloudAccount JsonCoder<CloudAccount>::decode(const JsonReader& r) {
  return CloudAccount{
      .id = r.required<Uuid>("id"),
      .provider = r.required<ProviderKind>("provider"),
      .providerUserID = r.required<std::string>("providerUserID"),
      .email = r.required<std::string>("email"),
      .displayName = r.required<std::string>("displayName"),
      .addedAt = r.required<Date>("addedAt"),
  };
}

// The caller's date coding determines how addedAt is written.
Json JsonCoder<CloudAccount>::encode(const CloudAccount& v, DateCoding dates) {
  return JsonWriter(dates)
      .set("id", v.id)
      .set("provider", v.provider)
      .set("providerUserID", v.providerUserID)
      .set("email", v.email)
      .set("displayName", v.displayName)
      .set("addedAt", v.addedAt)
      .take();
}

}  // namespace qm
