#pragma once

#include <string>
#include <vector>

#include "QuillmereKit/Library/AccountConnector.h"
#include "QuillmereKit/Model/CloudAccount.h"

namespace qm {

// The host's side of the account list: what it stores after a sign-in and what it removes. The
// volume reads "accounts.json" and the keychain item "tokens.<ID>" of each account; this keeps the
// two in step, tokens first, so the volume never meets an account without tokens.
//
// Errors are HostError with a message for the person at the terminal.
class HostAccounts {
 public:
  struct Stored {
    CloudAccount account;
    bool reconnected = false;  // the service's user was connected already: its tokens were replaced
  };

  // Every stored account; a HostError when "accounts.json" exists but cannot be read, so that a
  // damaged list is never overwritten by a change.
  static std::vector<CloudAccount> load();

  // Stores a signed-in account: a new record appended to the list, or, when an account of the same
  // service and user exists, that record updated and its tokens replaced.
  static Stored store(ProviderKind provider, const AccountConnector::Result& result);

  // The one account whose UUID, e-mail or display name is `nameOrID` (UUID in either case; e-mail
  // without regard to case). HostError when none or several match.
  static CloudAccount find(const std::string& nameOrID);

  // Removes the account's record, then its keychain item. Returns what was removed.
  static CloudAccount remove(const std::string& nameOrID);
};

}  // namespace qm
