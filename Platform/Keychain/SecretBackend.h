#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Addresses one secret. Items without an access group are the legacy items of the user's private
// store; items with one live in that shared group. The two never match each other.
struct SecretItemKey {
  std::string service;
  std::string account;
  std::optional<std::string> accessGroup;

  bool operator==(const SecretItemKey&) const = default;
};

enum class SecretAccessibility {
  afterFirstUnlock,  // readable once the store has been unlocked since boot
};

// What an item is given when it is created; an update changes only the bytes.
struct SecretItemAttributes {
  std::string label;
  SecretAccessibility accessibility = SecretAccessibility::afterFirstUnlock;

  bool operator==(const SecretItemAttributes&) const = default;
};

struct SecretReadResult {
  std::int32_t status = 0;          // a KeychainStatus code
  std::optional<std::string> data;  // the bytes, on success
};

// Where the keychain keeps its secrets. Every call answers with a KeychainStatus code and never throws.
// Implementations are safe to call from any thread and never ask the user anything.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;

  // Replaces the bytes of an existing item: itemNotFound when there is none.
  virtual std::int32_t update(const SecretItemKey& key, std::string_view data) = 0;
  // Creates an item: duplicateItem when one exists already.
  virtual std::int32_t add(const SecretItemKey& key, std::string_view data, const SecretItemAttributes& attributes) = 0;
  // The item's bytes: itemNotFound when there is none.
  virtual SecretReadResult read(const SecretItemKey& key) = 0;
  // Deletes the item: itemNotFound when there is none.
  virtual std::int32_t remove(const SecretItemKey& key) = 0;
};

}  // namespace qm
