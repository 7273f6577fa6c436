/*
 * Computes message digests through an OpenSSL context that is initialised on construction, fed by
 * add and read out by finish. A failing OpenSSL call ends in an exception, while an unreadable
 * file gives an empty result.
 */
#include "Platform/Digest.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "Platform/FileIO.h"

namespace qm {
namespace {

[[noreturn]] void fail() { throw std::runtime_error("the digest could not be computed"); }

}  // namespace

Digest::Digest(const evp_md_st* algorithm) : algorithm_(algorithm), context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), algorithm_, nullptr) != 1) fail();
}

Digest Digest::md5() { return Digest(EVP_md5()); }

Digest Digest::sha256() { return Digest(EVP_sha256()); }

// Takes the digest by value, so bytes added before a read error are discarded with it. Anything
// the caller added beforehand counts toward the result.
std::optional<std::string> Digest::ofFile(Digest digest, const std::filesystem::path& file) {
  if (!readInPieces(file, [&](std::string_view piece) { digest.add(piece); })) return std::nullopt;
  return hex(digest.finish());
}

void Digest::add(std::string_view bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) fail();
}

std::vector<unsigned char> Digest::finish() {
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // A finalised context accepts no more data until it is initialised again.
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 ||
      EVP_DigestInit_ex(context_.get(), algorithm_, nullptr) != 1) {
    fail();
  }
  // The buffer was sized for the largest digest; this trims it to the real length, such as 32
  // bytes for SHA-256.
  digest.resize(length);
  return digest;
}

std::string Digest::hex(const std::vector<unsigned char>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

}  // namespace qm
