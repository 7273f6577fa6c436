#pragma once

#include <filesystem>

#include "Platform/Keychain/SecretBackend.h"

namespace qm {

// Secrets kept as files that only their owner can read: one 0600 file per item in a 0700 folder.
// Protection comes from file permissions alone (nothing is encrypted), so the folder must sit in the
// user's private data folder, never in a folder shared with other programs or users.
//
// File names are the hex encoding of the access group, service and account, so no name that came from
// a caller is ever used as a path. Every file is written beside its final name and moved into place,
// so a reader sees the old or the new item, never a part. Changes take a lock on the folder, so two
// processes never interleave a check and the write it decides.
class FileSecretBackend final : public SecretBackend {
 public:
  explicit FileSecretBackend(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }

  std::int32_t update(const SecretItemKey& key, std::string_view data) override;
  std::int32_t add(const SecretItemKey& key, std::string_view data, const SecretItemAttributes& attributes) override;
  SecretReadResult read(const SecretItemKey& key) override;
  std::int32_t remove(const SecretItemKey& key) override;

 private:
  std::filesystem::path folder_;
};

}  // namespace qm
