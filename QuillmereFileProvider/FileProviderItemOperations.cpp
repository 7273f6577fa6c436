/*
 * Carries out the system's create, modify and delete requests on the cloud service. Each one
 * parses the identifiers and refuses what can't be done, gets the account's provider from the
 * registry, makes the change and then posts the content-changed notification. Create and modify
 * also save the registry's paths and return an item built from what the service answered. Modify
 * and delete drop the item from the recent-item cache, which partial fetches read, even when they
 * fail.
 */
#include "QuillmereFileProvider/FileProviderError.h"
#include "QuillmereFileProvider/FileProviderOperations.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm::operations {
namespace {

// True also for an identifier that can't be parsed. False therefore promises an account or an
// item, which is what lets callers dereference the parent and its `accountID()`.
bool isContainer(const std::optional<ItemID>& id) { return !id || id->isRoot() || id->isTrash() || id->isWorkingSet(); }

// Forgets what partial fetches remembered of an item this request changes, whatever the outcome.
class ForgetRecentItem {
 public:
  // The key is worked out up front, so the destructor has only the removal to do. The context is
  // held by reference and must outlive this object.
  ForgetRecentItem(Context& context, const Uuid& account, const std::string& remoteID)
      : context_(context), key_(RecentItemCache::key(account, remoteID)) {}
  // Runs on a throw too: a failed request may already have moved or renamed the item on the
  // service, and the remembered metadata would then be out of date.
  ~ForgetRecentItem() { context_.recentItems->remove(key_); }
  ForgetRecentItem(const ForgetRecentItem&) = delete;
  ForgetRecentItem& operator=(const ForgetRecentItem&) = delete;

 private:
  Context& context_;
  std::string key_;
};

}  // namespace

FileProviderItem createItem(Context& context, const CreateRequest& request, fp::Progress& progress) {
  if (FileProviderExtension::isIgnoredFilename(request.filename))
    throw fp::Error::fileProvider(fp::FileProviderErrorCode::excludedFromSync);
  if (request.contentType.conforms(fp::UTType::symbolicLink()))
    throw refusalError("Symbolic links can't be uploaded to cloud storage.");
  const bool isFolder = request.contentType == fp::UTType::folder();
  const bool mayAlreadyExist = (request.options & fp::CreateItemOptions::mayAlreadyExist) != 0;
  // The system may offer a folder that already stands for an account. A match by presented name
  // returns that account's folder; without one, the code goes on to the refusal for top-level
  // items below.
  if (request.parentItemIdentifier == fp::kRootContainerItemIdentifier && mayAlreadyExist && isFolder) {
    const auto accounts = context.registry->currentAccounts();
    for (const auto& account : accounts) {
      auto folder = FileProviderItem::accountFolder(account, accounts);
      if (folder.filename == request.filename) return folder;
    }
  }
  const auto parent = ItemID::parse(request.parentItemIdentifier);
  if (isContainer(parent))
    throw refusalError("Items can't be added at the top level of Quillmere. Put them in one of your account folders.");
  const auto provider = context.registry->provider(*parent->accountID());
  const CloudItem folder = context.registry->parentFolder(*parent);
  // Looks for an item of the same name and kind before making a new one, so that something already
  // on the service isn't created twice. The first match is returned as it is and nothing is
  // uploaded; without the flag the listing is skipped.
  if (mayAlreadyExist) {
    for (const auto& existing : provider->listAll(folder)) {
      if (existing.name == request.filename && existing.isFolder == isFolder)
        return *context.registry->makeItem(existing, request.parentItemIdentifier);
    }
  }
  CloudItem created;
  if (isFolder) {
    created = provider->createFolder(request.filename, folder);
  } else {
    if (!request.contents) throw refusalError("No file contents were provided.");
    created = provider->upload(*request.contents, request.filename, folder,
                               [&progress](double fraction) { progress.setFractionCompleted(fraction); });
  }
  // Reached only after the service has created something; the early returns for existing items
  // neither save nor post.
  context.registry->paths().save();
  context.postContentChanged();
  return *context.registry->makeItem(created, request.parentItemIdentifier);
}

// Applies move, rename and new contents in that order, each to the item the step before returned,
// so later steps work with the service's latest answer rather than with what was first fetched.
FileProviderItem modifyItem(Context& context, const ModifyRequest& request, fp::Progress& progress) {
  const auto id = ItemID::parse(request.itemIdentifier);
  if (!id || !id->asItem())
    throw refusalError(
        "Quillmere's top-level folders can't be changed in Finder. Manage accounts in the Quillmere app.");
  const auto& [account, remoteID] = *id->asItem();
  // Declared before the first call to the provider, so it covers every exit from here on.
  ForgetRecentItem forget(context, account, remoteID);
  const auto provider = context.registry->provider(account);
  CloudItem current = provider->fetchItem(remoteID);

  if (request.changedFields & fp::ItemFields::parentItemIdentifier) {
    const auto parent = ItemID::parse(request.parentItemIdentifier);
    if (isContainer(parent)) throw refusalError("Items can't be moved to the top level of Quillmere.");
    // Compared before the destination is looked up, since one provider serves one account and
    // couldn't move the item into another.
    if (*parent->accountID() != account)
      throw refusalError(
          "Moving between different cloud accounts isn't supported. Copy the item instead (hold Option while "
          "dragging), then delete the original.");
    const CloudItem destination = context.registry->parentFolder(*parent);
    current = provider->move(current, destination);
  }
  if (request.changedFields & fp::ItemFields::filename) {
    // The system knows the presented name, so that is what the request is compared with. A file
    // the service calls "a:b" is shown as "a-b"; a request naming "a-b" is then no rename, and the
    // service keeps "a:b". Likewise "Budget.xlsx" for a spreadsheet called "Budget" passes without
    // the refusal below. The parent given here affects only the version, not the name.
    const std::string presented = FileProviderItem(current, request.parentItemIdentifier).filename;
    if (presented != request.filename) {
      if (current.isGoogleWorkspaceDocument())
        throw refusalError("Rename Google Docs, Sheets and Slides in Google Drive.");
      current = provider->rename(current, request.filename);
    }
  }
  // The flag without a file changes nothing and isn't an error.
  if ((request.changedFields & fp::ItemFields::contents) && request.contents) {
    current = provider->replaceContents(current, *request.contents,
                                        [&progress](double fraction) { progress.setFractionCompleted(fraction); });
  }
  context.registry->paths().save();
  context.postContentChanged();
  return *context.registry->makeItem(current, request.parentItemIdentifier);
}

void deleteItem(Context& context, const fp::ItemIdentifier& identifier, fp::DeleteItemOptions::Bits options) {
  const auto id = ItemID::parse(identifier);
  // Root, trash, working set, account folders and unreadable identifiers are all rejected here, so
  // only remote items get further.
  if (!id || !id->asItem()) throw fp::Error::fileProvider(fp::FileProviderErrorCode::deletionRejected);
  const auto& [account, remoteID] = *id->asItem();
  ForgetRecentItem forget(context, account, remoteID);
  const auto provider = context.registry->provider(account);
  try {
    // The services delete folders with everything in them. A deletion the system believes to be of
    // an empty folder must not take children along that the system never saw.
    if ((options & fp::DeleteItemOptions::recursive) == 0) {
      const CloudItem current = provider->fetchItem(remoteID);
      if (current.isFolder && !provider->list(current, std::nullopt).items.empty())
        throw fp::Error::fileProvider(fp::FileProviderErrorCode::directoryNotEmpty);
    }
    // Just the identifying fields are filled in, which spares a recursive deletion the metadata
    // fetch. Providers must therefore delete by these fields alone.
    const CloudItem stub{.accountID = account, .provider = provider->account().provider, .remoteID = remoteID};
    provider->deleteItem(stub);
  } catch (const CloudError& error) {
    // An item that is already gone counts as deleted, whether the fetch, the listing or the
    // deletion found it missing, and the notification is still posted. Other errors, including the
    // refusal for a folder that isn't empty, reach the caller.
    if (error.kind() != CloudError::Case::notFound) throw;
  }
  context.postContentChanged();
}

}  // namespace qm::operations
