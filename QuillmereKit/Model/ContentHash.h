#pragma once

#include <string>

#include "Platform/Json.h"
#include "QuillmereKit/Model/HashAlgorithm.h"

namespace qm {

// One digest of a file's content as the service reports it. make() lower-cases the digest; decoding
// and assignment keep the text as it is.
struct ContentHash {
  HashAlgorithm algorithm = HashAlgorithm::md5;
  std::string value;

  static ContentHash make(HashAlgorithm algorithm, std::string_view value);

  bool operator==(const ContentHash&) const = default;
};

template <>
struct JsonCoder<ContentHash> {
  static ContentHash decode(const JsonReader& r);
  static Json encode(const ContentHash& v, DateCoding dates);
};

}  // namespace qm
