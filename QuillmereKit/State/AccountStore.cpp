#include "QuillmereKit/State/AccountStore.h"

#include "QuillmereKit/State/LocalStore.h"

namespace qm {

std::vector<CloudAccount> AccountStore::load() {
  return LocalStore::load<std::vector<CloudAccount>>(std::string(fileName)).value_or(std::vector<CloudAccount>{});
}

void AccountStore::save(const std::vector<CloudAccount>& accounts) { LocalStore::save(accounts, std::string(fileName)); }

}  // namespace qm
