#include "QuillmereFS/Volume/AccountListPreflight.h"

#include "QuillmereKit/Model/ServiceDescriptor.h"
#include "QuillmereKit/State/AccountStore.h"
#include "QuillmereKit/State/LocalStore.h"

namespace qm::fs {

std::optional<std::string> AccountListPreflight::problem() {
  const auto accounts = AccountStore::loadIfReadable();
  if (!accounts) {
    return "the account list " + LocalStore::url(std::string(AccountStore::fileName)).string() + " cannot be read";
  }
  if (accounts->empty()) {
    return "no accounts yet; add one with: quillmere account add " + ServiceDescriptor::commandNameChoices("|", "|");
  }
  return std::nullopt;
}

}  // namespace qm::fs
