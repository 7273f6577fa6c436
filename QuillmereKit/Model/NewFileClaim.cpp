#include "QuillmereKit/Model/NewFileClaim.h"

#include <algorithm>

#include "Platform/TextCase.h"

namespace qm {
namespace {

bool sameDigest(const ContentHash& a, const ContentHash& b) {
  return a.algorithm == b.algorithm && asciiLowercased(a.value) == asciiLowercased(b.value);
}

}  // namespace

bool NewFileClaim::holds(const ContentHash& digest) const {
  return std::any_of(hashes.begin(), hashes.end(), [&](const ContentHash& hash) { return sameDigest(hash, digest); });
}

bool holdsDigest(const CloudItem& item, const ContentHash& digest) {
  return std::any_of(item.hashes.begin(), item.hashes.end(),
                     [&](const ContentHash& hash) { return sameDigest(hash, digest); });
}

bool NewFileClaim::names(const CloudItem& item) const {
  if (item.isFolder) return false;
  if (remoteID) return item.remoteID == *remoteID;
  return item.name == name &&
         std::any_of(item.hashes.begin(), item.hashes.end(), [&](const ContentHash& hash) { return holds(hash); });
}

NewFileClaim NewFileClaim::with(const std::string& sentName, const std::optional<std::string>& id,
                                const std::optional<ContentHash>& digest) const {
  NewFileClaim next = sentName == name && id == remoteID ? *this : NewFileClaim{sentName, id, {}};
  if (digest && !next.holds(*digest)) next.hashes.push_back(*digest);
  return next;
}

NewFileClaim JsonCoder<NewFileClaim>::decode(const JsonReader& r) {
  return NewFileClaim{.name = r.required<std::string>("name"),
                      .remoteID = r.optional<std::string>("remoteID"),
                      .hashes = r.optional<std::vector<ContentHash>>("hashes").value_or(std::vector<ContentHash>{})};
}

Json JsonCoder<NewFileClaim>::encode(const NewFileClaim& v, DateCoding dates) {
  JsonWriter w(dates);
  w.set("name", v.name).set("remoteID", v.remoteID);
  if (!v.hashes.empty()) w.set("hashes", v.hashes);
  return w.take();
}

}  // namespace qm
