#include "QuillmereHost/HostAccounts.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "Platform/TextCase.h"
#include "QuillmereHost/HostError.h"
#include "QuillmereKit/Auth/KeychainStore.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/State/AccountStore.h"
#include "QuillmereKit/State/LocalStore.h"
#include "QuillmereKit/State/SharedEnvironment.h"

namespace qm {
namespace {

const std::string kFileName(AccountStore::fileName);

bool sameEmail(const std::string& a, const std::string& b) {
  try {
    return unicodeLowercased(a) == unicodeLowercased(b);
  } catch (const std::exception&) {
    return a == b;
  }
}

void save(const std::vector<CloudAccount>& accounts) {
  AccountStore::save(accounts);
  // The store logs a failed save and carries on; the host must know.
  if (LocalStore::load<std::vector<CloudAccount>>(kFileName) != accounts) {
    throw HostError("could not save the account list " + LocalStore::url(kFileName).string());
  }
  SharedEnvironment::post(SharedEnvironment::accountsChangedNotification);
}

}  // namespace

std::vector<CloudAccount> HostAccounts::load() {
  auto accounts = AccountStore::loadIfReadable();
  if (accounts) return std::move(*accounts);
  throw HostError("the account list " + LocalStore::url(kFileName).string() + " cannot be read; it was left unchanged");
}

HostAccounts::Stored HostAccounts::store(ProviderKind provider, const AccountConnector::Result& result) {
  auto accounts = load();
  auto existing = std::find_if(accounts.begin(), accounts.end(), [&](const CloudAccount& account) {
    return account.provider == provider && !result.profile.providerUserID.empty() &&
           account.providerUserID == result.profile.providerUserID;
  });
  Stored stored{.reconnected = existing != accounts.end()};
  if (stored.reconnected) {
    stored.account = *existing;
  } else {
    // The list keeps dates in whole seconds.
    stored.account = CloudAccount{.id = Uuid::random(),
                                  .provider = provider,
                                  .addedAt = Date::fromUnixSeconds(std::floor(Date::now().unixSeconds()))};
  }
  stored.account.providerUserID = result.profile.providerUserID;
  stored.account.email = result.profile.email;
  stored.account.displayName = result.profile.displayName;

  try {
    KeychainStore::setValue(result.tokens, TokenManager::keychainKey(stored.account.id));
  } catch (const std::exception& error) {
    throw HostError(std::string("could not store the account's sign-in: ") + error.what());
  }
  if (stored.reconnected) {
    *existing = stored.account;
  } else {
    accounts.push_back(stored.account);
  }
  try {
    save(accounts);
  } catch (const HostError&) {
    if (!stored.reconnected) TokenManager::deleteTokens(stored.account.id);
    throw;
  }
  return stored;
}

CloudAccount HostAccounts::find(const std::string& nameOrID) {
  const auto accounts = load();
  const auto id = Uuid::parse(nameOrID);
  std::vector<CloudAccount> matches;
  for (const auto& account : accounts) {
    if (id ? account.id == *id
           : (!account.email.empty() && sameEmail(account.email, nameOrID)) ||
                 (!account.displayName.empty() && account.displayName == nameOrID)) {
      matches.push_back(account);
    }
  }
  if (matches.empty()) {
    throw HostError("no connected account is called \"" + nameOrID + "\" (see: quillmere account list)");
  }
  if (matches.size() > 1) {
    throw HostError("several accounts are called \"" + nameOrID + "\"; name one by its id (see: quillmere account list)");
  }
  return matches.front();
}

CloudAccount HostAccounts::remove(const std::string& nameOrID) {
  const CloudAccount account = find(nameOrID);
  auto accounts = load();
  std::erase_if(accounts, [&](const CloudAccount& a) { return a.id == account.id; });
  save(accounts);
  TokenManager::deleteTokens(account.id);
  return account;
}

}  // namespace qm
