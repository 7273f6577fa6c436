/*
 * Reports what changed since an anchor that carries every account's feed position. The anchor is
 * decoded first, then a task compares its accounts with the current ones, drains each account's
 * queued removals, picks and change feed, and encodes the new positions into the next anchor. Each
 * feed batch passes through report, which also keeps the registry's path index up to date. An
 * exception that leaves the loop ends the enumeration with an error and no new anchor.
 */
#include "QuillmereFileProvider/Enumerators/WorkingSetEnumerator.h"

#include <algorithm>
#include <set>

#include "Platform/Json.h"
#include "Platform/TextCase.h"
#include "QuillmereFileProvider/FileProviderError.h"
#include "QuillmereKit/Model/ServiceDescriptor.h"
#include "QuillmereKit/State/HiddenItems.h"
#include "QuillmereKit/State/PendingPicks.h"

namespace qm {

std::optional<fp::SyncAnchor> WorkingSetEnumerator::encode(const Anchor& anchor) {
  Json accounts = Json::array();
  for (const auto& id : anchor.accounts) accounts.push_back(id.uuidString());
  Json tokens = Json::object();
  for (const auto& [id, token] : anchor.tokens) tokens[id.uuidString()] = token;
  try {
    // Serialising is the step that throws when a token holds bytes that are not UTF-8;
    // currentSyncAnchor then passes on nothing, and enumerateChanges reports an error.
    return fp::bytesOf(dumpJson(Json{{"accounts", std::move(accounts)}, {"tokens", std::move(tokens)}}));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<WorkingSetEnumerator::Anchor> WorkingSetEnumerator::decode(const fp::SyncAnchor& bytes) {
  const std::string text = fp::textOf(bytes);
  if (!isValidUtf8(text)) return std::nullopt;
  Json document;
  try {
    document = parseJson(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!document.is_object() || !document.contains("accounts") || !document.contains("tokens")) return std::nullopt;
  const Json& accounts = document["accounts"];
  const Json& tokens = document["tokens"];
  if (!accounts.is_array() || !tokens.is_object()) return std::nullopt;
  Anchor anchor;
  for (const auto& id : accounts) {
    // One bad entry rejects the whole anchor, since skipping it would silently lose an account's
    // position or its removal.
    const auto uuid = id.is_string() ? Uuid::parse(id.get<std::string>()) : std::nullopt;
    if (!uuid) return std::nullopt;
    anchor.accounts.push_back(*uuid);
  }
  for (const auto& [key, token] : tokens.items()) {
    const auto uuid = Uuid::parse(key);
    if (!uuid || !token.is_string()) return std::nullopt;
    anchor.tokens[*uuid] = token.get<std::string>();
  }
  return anchor;
}

void WorkingSetEnumerator::sortFoldersFirst(std::vector<CloudItem>& items) {
  // The comparison is true only for a folder against a file, so equal kinds tie and the stable
  // sort keeps their order: file1, dirA, file2, dirB becomes dirA, dirB, file1, file2.
  std::stable_sort(items.begin(), items.end(), [](const CloudItem& a, const CloudItem& b) { return a.isFolder && !b.isFolder; });
}

void WorkingSetEnumerator::store(TaskHandle<void> task) {
  MutexLock lock(mutex_);
  // Only the newest handle is kept, so invalidate reaches the task started last, whether it
  // computes an anchor or reports changes.
  task_ = std::move(task);
}

void WorkingSetEnumerator::invalidate() {
  MutexLock lock(mutex_);
  if (task_.valid()) task_.cancel();
}

void WorkingSetEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) {
  const auto accounts = registry_->currentAccounts();
  std::vector<fp::Item> items;
  for (const auto& account : accounts) items.push_back(FileProviderItem::accountFolder(account, accounts));
  observer->didEnumerateItems(std::move(items));
  observer->finishEnumeratingUpToPage(std::nullopt);
}

WorkingSetEnumerator::Anchor WorkingSetEnumerator::currentAnchor(AccountRegistry& registry) {
  Anchor anchor;
  for (const auto& account : registry.currentAccounts()) {
    // The account is listed even if its token fails below; a later enumeration can then still
    // notice that the account has gone.
    anchor.accounts.push_back(account.id);
    try {
      anchor.tokens[account.id] = registry.provider(account.id)->latestChangeToken();
    } catch (...) {
      // Without a token the account's changes start at the next enumeration.
    }
  }
  return anchor;
}

void WorkingSetEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) {
  store(runTask([registry = registry_, completion = std::move(completion)] {
    completion(encode(currentAnchor(*registry)));
  }));
}

void WorkingSetEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor bytes) {
  // Decoded before any task starts; the expired code makes the system drop its anchor and
  // enumerate afresh.
  auto old = decode(bytes);
  if (!old) {
    observer->finishEnumeratingWithError(fp::Error::fileProvider(fp::FileProviderErrorCode::syncAnchorExpired));
    return;
  }
  store(runTask([registry = registry_, old = std::move(*old), observer = std::move(observer)] {
    try {
      enumerateChanges(*registry, old, *observer);
    } catch (...) {
      observer->finishEnumeratingWithError(fileProviderError(std::current_exception()));
    }
  }));
}

void WorkingSetEnumerator::enumerateChanges(AccountRegistry& registry, const Anchor& old, fp::ChangeObserver& observer) {
  const auto current = registry.currentAccounts();
  std::map<Uuid, std::string> tokens = old.tokens;
  std::vector<fp::ItemIdentifier> vanished;
  // Accounts in the old anchor but not in the current list were disconnected. With old {A, B} and
  // current {B, C}, A is reported deleted here, while C has no token yet and gets one in the loop
  // below.
  for (const auto& id : old.accounts) {
    if (std::none_of(current.begin(), current.end(), [&](const CloudAccount& a) { return a.id == id; }))
      vanished.push_back(ItemID::account(id).identifier());
  }
  if (!vanished.empty()) {
    observer.didDeleteItemsWithIdentifiers(vanished);
    for (const auto& id : old.accounts) {
      if (std::any_of(current.begin(), current.end(), [&](const CloudAccount& a) { return a.id == id; })) continue;
      registry.paths().removeAccount(id);
      // Without this the next anchor would go on carrying the token of an account that no longer
      // exists.
      tokens.erase(id);
    }
  }
  std::vector<fp::Item> folders;
  for (const auto& account : current) folders.push_back(FileProviderItem::accountFolder(account, current));
  // Account folders are sent every time, ahead of their contents, so new or altered accounts show
  // up without any comparison.
  observer.didUpdateItems(std::move(folders));

  Anchor next;
  for (const auto& account : current) next.accounts.push_back(account.id);
  bool moreComing = false;

  for (const auto& account : current) {
    const Uuid& a = account.id;
    const auto provider = registry.provider(a);
    const auto known = tokens.find(a);
    // No known position means no feed to read: the account only gets a starting token now, and its
    // queued removals and picks are not taken this round.
    if (known == tokens.end()) {
      try {
        tokens[a] = provider->latestChangeToken();
      } catch (...) {
        // Tried again at the next enumeration.
      }
      continue;
    }
    const auto removals = HiddenItems::takePendingRemovals(a);
    if (!removals.empty()) {
      std::vector<fp::ItemIdentifier> ids;
      for (const auto& r : removals) ids.push_back(ItemID::item(a, r).identifier());
      observer.didDeleteItemsWithIdentifiers(std::move(ids));
    }
    if (ServiceDescriptor::of(account.provider).itemsPickedInHost) {
      const auto picks = PendingPicks::take(a);
      if (!picks.empty()) {
        provider->prepareToFetchPickedItems();
        std::vector<CloudItem> fetched;
        for (const auto& id : picks) {
          try {
            fetched.push_back(provider->fetchItem(id));
          } catch (...) {
            // A pick that cannot be fetched is dropped.
          }
        }
        // A picked folder should be reported before picked files that may lie inside it.
        sortFoldersFirst(fetched);
        report(registry, fetched, {}, {}, a, observer);
      }
    }
    std::string token = known->second;
    for (int calls = 1;; ++calls) {
      // Checked before every feed call, so a cancelled enumeration stops between batches.
      Task::checkCancellation();
      const ChangeBatch batch = provider->changes(token);
      report(registry, batch.updated, batch.deletedIDs, batch.deletedPaths, a, observer);
      token = batch.nextToken;
      if (!batch.hasMore) break;
      // Tested after hasMore: a feed that ends exactly on the tenth call is complete, while one
      // with more left stops there. Its token from the tenth batch goes into the anchor, and
      // moreComing makes the system ask again from that point.
      if (calls == kMaxFeedCallsPerAccount) {
        moreComing = true;
        break;
      }
    }
    tokens[a] = token;
  }
  // Written once, after all accounts, to cover both the removed accounts and the paths recorded or
  // dropped by report.
  registry.paths().save();
  next.tokens = tokens;
  const auto encoded = encode(next);
  if (!encoded) {
    observer.finishEnumeratingWithError(refusalError("The change position could not be recorded."));
    return;
  }
  observer.finishEnumeratingChangesUpToSyncAnchor(*encoded, moreComing);
}

void WorkingSetEnumerator::report(AccountRegistry& registry, const std::vector<CloudItem>& updated,
                                  const std::vector<std::string>& deletedIDs,
                                  const std::vector<std::string>& deletedPaths, const Uuid& a,
                                  fp::ChangeObserver& observer) {
  std::vector<fp::Item> items;
  std::set<std::string> reported, unplaced;
  for (const auto& c : updated) {
    // Updates are recorded before deleted paths are removed, because the containsID test below
    // must already see an item's new path.
    registry.paths().record(c);
    const auto parent = registry.parentIdentifier(c);
    if (!parent) {
      // An item without a nameable parent cannot be handed over, but its id is remembered for the
      // deletion step.
      unplaced.insert(c.remoteID);
      continue;
    }
    items.push_back(FileProviderItem(c, *parent));
    reported.insert(c.remoteID);
  }
  std::vector<fp::ItemIdentifier> deleted;
  for (const auto& id : deletedIDs) deleted.push_back(ItemID::item(a, id).identifier());
  for (const auto& path : deletedPaths) {
    // One deleted folder path yields the ids of everything recorded beneath it. If x moves from /a
    // to /b in one batch, /b is recorded above, removing /a returns x, and x counts as reported,
    // so no deletion is sent.
    for (const auto& id : registry.paths().removeSubtree(a, path)) {
      // A move arrives as the item at its new path plus the deletion of its old path: the item
      // lives on. So does one the index already knows under another path (moved in an earlier batch),
      // unless this report could not place it, in which case the system must let go of it.
      if (reported.contains(id)) continue;
      if (!unplaced.contains(id) && registry.paths().containsID(a, id)) continue;
      deleted.push_back(ItemID::item(a, id).identifier());
    }
  }
  if (!items.empty()) observer.didUpdateItems(std::move(items));
  if (!deleted.empty()) observer.didDeleteItemsWithIdentifiers(std::move(deleted));
}

}  // namespace qm
