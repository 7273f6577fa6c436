#include "QuillmereKit/Model/HashAlgorithm.h"

#include <array>
#include <utility>

namespace qm {
namespace {

struct Entry {
  HashAlgorithm algorithm;
  std::string_view raw;
  std::string_view display;
};

constexpr std::array<Entry, 5> kTable = {{
    {HashAlgorithm::md5, "md5", "MD5"},
    {HashAlgorithm::sha1, "sha1", "SHA-1"},
    {HashAlgorithm::sha256, "sha256", "SHA-256"},
    {HashAlgorithm::quickXor, "quickXor", "QuickXorHash"},
    {HashAlgorithm::dropboxContentHash, "dropboxContentHash", "Dropbox content hash"},
}};

const Entry& entry(HashAlgorithm algorithm) { return kTable[static_cast<size_t>(algorithm)]; }

}  // namespace

std::string_view rawValue(HashAlgorithm algorithm) { return entry(algorithm).raw; }
std::string_view displayName(HashAlgorithm algorithm) { return entry(algorithm).display; }

std::optional<HashAlgorithm> hashAlgorithmFromRawValue(std::string_view raw) {
  for (const auto& e : kTable) {
    if (e.raw == raw) return e.algorithm;
  }
  return std::nullopt;
}

HashAlgorithm JsonCoder<HashAlgorithm>::decode(const JsonReader& r) {
  const auto algorithm = hashAlgorithmFromRawValue(r.as<std::string>());
  if (!algorithm) r.fail("a hash algorithm");
  return *algorithm;
}

}  // namespace qm
