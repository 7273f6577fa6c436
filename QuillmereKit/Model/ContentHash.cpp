/*
 * Builds digests and converts them to and from JSON. Comparison is by exact text, so a decoded
 * digest matches one from make() only if it was stored in lower case.
 */
#include "QuillmereKit/Model/ContentHash.h"

#include "Platform/TextCase.h"

namespace qm {

ContentHash ContentHash::make(HashAlgorithm algorithm, std::string_view value) {
  return ContentHash{algorithm, unicodeLowercased(value)};
}

ContentHash JsonCoder<ContentHash>::decode(const JsonReader& r) {
  return ContentHash{r.required<HashAlgorithm>("algorithm"), r.required<std::string>("value")};
}

Json JsonCoder<ContentHash>::encode(const ContentHash& v, DateCoding dates) {
  return JsonWriter(dates).set("algorithm", v.algorithm).set("value", v.value).take();
}

}  // namespace qm
