#pragma once

#include <optional>
#include <string_view>

#include "Platform/Json.h"

namespace qm {

enum class HashAlgorithm { md5, sha1, sha256, quickXor, dropboxContentHash };

std::string_view rawValue(HashAlgorithm algorithm);
std::optional<HashAlgorithm> hashAlgorithmFromRawValue(std::string_view raw);
std::string_view displayName(HashAlgorithm algorithm);

template <>
struct JsonCoder<HashAlgorithm> {
  static HashAlgorithm decode(const JsonReader& r);
  static Json encode(HashAlgorithm v, DateCoding) { return std::string(rawValue(v)); }
};

}  // namespace qm
