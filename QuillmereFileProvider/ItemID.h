#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/FileProvider/ItemIdentifier.h"
#include "Platform/Uuid.h"

namespace qm {

// The parsed form of an identifier the system hands us: an account's top-level folder, a remote item
// of an account, or one of the system's three containers.
class ItemID {
 public:
  struct Account {
    Uuid account;
    bool operator==(const Account&) const = default;
  };
  struct Item {
    Uuid account;
    std::string remoteID;
    bool operator==(const Item&) const = default;
  };
  struct Root {
    bool operator==(const Root&) const = default;
  };
  struct Trash {
    bool operator==(const Trash&) const = default;
  };
  struct WorkingSet {
    bool operator==(const WorkingSet&) const = default;
  };

  static ItemID account(const Uuid& id) { return ItemID(Account{id}); }
  static ItemID item(const Uuid& account, std::string remoteID) { return ItemID(Item{account, std::move(remoteID)}); }
  static ItemID root() { return ItemID(Root{}); }
  static ItemID trash() { return ItemID(Trash{}); }
  static ItemID workingSet() { return ItemID(WorkingSet{}); }

  // Nothing for a text that fits no form. Reads bytes: the prefixes, the UUID and the separating colon
  // are ASCII, and the remote id after them is taken whole, whatever it holds.
  static std::optional<ItemID> parse(std::string_view identifier);

  fp::ItemIdentifier identifier() const;

  const Account* asAccount() const { return std::get_if<Account>(&value_); }
  const Item* asItem() const { return std::get_if<Item>(&value_); }
  bool isRoot() const { return std::holds_alternative<Root>(value_); }
  bool isTrash() const { return std::holds_alternative<Trash>(value_); }
  bool isWorkingSet() const { return std::holds_alternative<WorkingSet>(value_); }
  // The account of an account folder or remote item.
  std::optional<Uuid> accountID() const;

  bool operator==(const ItemID&) const = default;

 private:
  using Value = std::variant<Account, Item, Root, Trash, WorkingSet>;
  explicit ItemID(Value value) : value_(std::move(value)) {}
  Value value_;
};

}  // namespace qm
