#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's message-digest context, kept out of every includer.
struct evp_md_ctx_st;
struct evp_md_st;

namespace qm {

// One digest (MD5, SHA-256, ...) computed piece by piece over OpenSSL. Throws std::runtime_error when
// the library refuses, which it does only when out of memory.
class Digest {
 public:
  static Digest md5();
  static Digest sha256();

  // The digest of a whole file, in lower-case hex; nothing when the file cannot be read.
  static std::optional<std::string> ofFile(Digest digest, const std::filesystem::path& file);

  void add(std::string_view bytes);
  // The digest of everything added; the digest then starts afresh.
  std::vector<unsigned char> finish();

  static std::string hex(const std::vector<unsigned char>& bytes);

 private:
  explicit Digest(const evp_md_st* algorithm);
  const evp_md_st* algorithm_;
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_;
};

}  // namespace qm
