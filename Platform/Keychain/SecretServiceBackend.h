#pragma once

#include <memory>
#include <string>

#include "Platform/Keychain/SecretBackend.h"

namespace qm {

// Secrets kept by the desktop Secret Service (GNOME Keyring, KWallet) through libsecret, in the
// default collection, under a schema of our own with the attributes "service", "account" and
// "accessGroup" (empty for legacy items).
//
// Never asks the user anything and never waits for an unlock: a locked collection or item answers
// interactionNotAllowed, a missing session bus or service notAvailable, a missing default collection
// noDefaultKeychain. Calls are serialised inside the backend.
class SecretServiceBackend final : public SecretBackend {
 public:
  explicit SecretServiceBackend(std::string schemaName);
  ~SecretServiceBackend() override;

  std::int32_t update(const SecretItemKey& key, std::string_view data) override;
  std::int32_t add(const SecretItemKey& key, std::string_view data, const SecretItemAttributes& attributes) override;
  SecretReadResult read(const SecretItemKey& key) override;
  std::int32_t remove(const SecretItemKey& key) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm
