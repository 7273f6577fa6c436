#include "QuillmereFileProvider/ItemID.h"

namespace qm {
namespace {

constexpr std::string_view kAccountPrefix = "acct:";
constexpr std::string_view kItemPrefix = "item:";
constexpr std::size_t kUuidLength = 36;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Exactly 8-4-4-4-12 hexadecimal digits of either case; nothing else, not even surrounding braces.
std::optional<Uuid> strictUuid(std::string_view text) {
  if (text.size() != kUuidLength) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isHexDigit(text[i])) return std::nullopt;
  }
  return Uuid::parse(text);
}

}  // namespace

std::optional<ItemID> ItemID::parse(std::string_view identifier) {
  if (identifier == fp::kRootContainerItemIdentifier) return root();
  if (identifier == fp::kTrashContainerItemIdentifier) return trash();
  if (identifier == fp::kWorkingSetContainerItemIdentifier) return workingSet();
  if (identifier.starts_with(kAccountPrefix)) {
    if (auto uuid = strictUuid(identifier.substr(kAccountPrefix.size()))) return account(*uuid);
    return std::nullopt;
  }
  constexpr std::size_t colon = kItemPrefix.size() + kUuidLength;
  if (identifier.starts_with(kItemPrefix) && identifier.size() > colon + 1 && identifier[colon] == ':') {
    if (auto uuid = strictUuid(identifier.substr(kItemPrefix.size(), kUuidLength)))
      return item(*uuid, std::string(identifier.substr(colon + 1)));
  }
  return std::nullopt;
}

fp::ItemIdentifier ItemID::identifier() const {
  struct Visitor {
    fp::ItemIdentifier operator()(const Account& a) const { return std::string(kAccountPrefix) + a.account.uuidString(); }
    fp::ItemIdentifier operator()(const Item& i) const {
      return std::string(kItemPrefix) + i.account.uuidString() + ":" + i.remoteID;
    }
    fp::ItemIdentifier operator()(const Root&) const { return std::string(fp::kRootContainerItemIdentifier); }
    fp::ItemIdentifier operator()(const Trash&) const { return std::string(fp::kTrashContainerItemIdentifier); }
    fp::ItemIdentifier operator()(const WorkingSet&) const {
      return std::string(fp::kWorkingSetContainerItemIdentifier);
    }
  };
  return std::visit(Visitor{}, value_);
}

std::optional<Uuid> ItemID::accountID() const {
  if (const auto* a = asAccount()) return a->account;
  if (const auto* i = asItem()) return i->account;
  return std::nullopt;
}

}  // namespace qm
