#include "QuillmereKit/State/AccountStore.h"

#include <sys/stat.h>

#include "QuillmereKit/State/LocalStore.h"

namespace qm {

std::vector<CloudAccount> AccountStore::load() {
  return LocalStore::load<std::vector<CloudAccount>>(std::string(fileName)).value_or(std::vector<CloudAccount>{});
}

std::optional<std::vector<CloudAccount>> AccountStore::loadIfReadable() {
  if (auto accounts = LocalStore::load<std::vector<CloudAccount>>(std::string(fileName))) return accounts;
  // A dangling link or a folder in its place counts as a file that cannot be read.
  struct stat info {};
  if (::lstat(LocalStore::url(std::string(fileName)).c_str(), &info) == 0) return std::nullopt;
  return std::vector<CloudAccount>{};
}

void AccountStore::save(const std::vector<CloudAccount>& accounts) { LocalStore::save(accounts, std::string(fileName)); }

}  // namespace qm
