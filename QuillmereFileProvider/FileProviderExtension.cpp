/*
 * Turns requests from the system into calls of the operations layer. A request copies what it
 * needs out of its arguments, starts a task through `start` and returns that task's progress at
 * once; the operation's result, or its translated error, later goes to the completion from the
 * task. Enumerators are the exception: they are chosen and returned directly, without a task or a
 * progress. The constructor builds one context, and the tasks and most enumerators share the
 * account registry in it.
 */
#include "QuillmereFileProvider/FileProviderExtension.h"

#include "Platform/Task.h"
#include "QuillmereFileProvider/Enumerators/EmptyEnumerator.h"
#include "QuillmereFileProvider/Enumerators/FolderEnumerator.h"
#include "QuillmereFileProvider/Enumerators/RootEnumerator.h"
#include "QuillmereFileProvider/Enumerators/WorkingSetEnumerator.h"
#include "QuillmereFileProvider/FileProviderError.h"
#include "QuillmereFileProvider/FileProviderOperations.h"
#include "QuillmereKit/State/SharedEnvironment.h"

namespace qm {

FileProviderExtension::FileProviderExtension(fp::Domain domain) : FileProviderExtension(std::move(domain), Environment()) {}

FileProviderExtension::FileProviderExtension(fp::Domain domain, Environment environment) {
  // An empty hook is replaced here, once, so the operations can call `postContentChanged` without
  // testing it; calling an empty std::function would throw after the service had already made the
  // change.
  auto post = environment.postContentChanged;
  if (!post) post = [] { SharedEnvironment::post(SharedEnvironment::contentChangedNotification); };
  context_ = std::make_shared<Context>(Context{
      .domain = std::move(domain),
      .registry = std::make_shared<AccountRegistry>(std::move(environment.makeProvider)),
      .recentItems = std::make_shared<RecentItemCache>(std::move(environment.clock)),
      .postContentChanged = std::move(post),
  });
}

// Only writes the registry's paths out. The context is left intact, because tasks still running
// hold it and go on using its registry and cache.
void FileProviderExtension::invalidate() { context_->registry->paths().save(); }

// `body` is moved into the task and runs after this returns, so it must own or share everything it
// uses; a reference to an argument of the request would dangle.
std::shared_ptr<fp::Progress> FileProviderExtension::start(
    std::int64_t total, std::function<void(const std::shared_ptr<fp::Progress>&)> body) {
  auto progress = fp::Progress::withTotalUnitCount(total);
  // The task holds the progress; the progress' handler holds only the task's stop handle.
  auto task = runTask([progress, body = std::move(body)] { body(progress); });
  // Set after the task has started, since the stop handle exists only once `runTask` has returned.
  // Capturing the body or the progress here instead would make the progress own itself and never
  // be freed.
  progress->setCancellationHandler([task] { task.cancel(); });
  return progress;
}

std::shared_ptr<fp::Progress> FileProviderExtension::itemForIdentifier(const fp::ItemIdentifier& identifier,
                                                                       ItemCompletion completion) {
  return start(1, [context = context_, identifier, completion = std::move(completion)](const auto& progress) {
    std::optional<fp::Item> item;
    std::optional<fp::Error> error;
    try {
      // Assigning to an fp::Item keeps only the base part of the FileProviderItem, which loses
      // nothing as long as that class adds no data members of its own.
      item = operations::lookUpItem(*context, identifier);
    } catch (...) {
      error = fileProviderError(std::current_exception());
    }
    // Called outside the try block, so that an exception from the completion itself isn't caught
    // above and reported through a second completion. The other requests here that complete after
    // a try block keep the same order.
    completion(std::move(item), std::move(error));
    progress->setCompletedUnitCount(1);
  });
}

// Reports failure by throwing to the caller, as there is no completion to carry an error. Once
// root, trash and working set are handled, only an account or an item identifier is left for the
// folder enumerator; whether an item really is a folder isn't checked here.
std::shared_ptr<fp::Enumerator> FileProviderExtension::enumeratorForContainerItemIdentifier(
    const fp::ItemIdentifier& container) {
  const auto id = ItemID::parse(container);
  if (!id) throw fp::Error::fileProvider(fp::FileProviderErrorCode::noSuchItem);
  if (id->isRoot()) return std::make_shared<RootEnumerator>(context_->registry);
  if (id->isTrash()) return std::make_shared<EmptyEnumerator>();
  if (id->isWorkingSet()) return std::make_shared<WorkingSetEnumerator>(context_->registry);
  return std::make_shared<FolderEnumerator>(context_->registry, *id);
}

// The requested version is ignored: the operation fetches the item's current metadata and
// downloads that. The result is a path and an item together, so the completion gets either both or
// just an error.
std::shared_ptr<fp::Progress> FileProviderExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                                                   const std::optional<fp::ItemVersion>&,
                                                                   ContentsCompletion completion) {
  return start(100, [context = context_, identifier, completion = std::move(completion)](const auto& progress) {
    std::optional<std::pair<std::filesystem::path, FileProviderItem>> result;
    std::optional<fp::Error> error;
    try {
      result = operations::downloadContents(*context, identifier, *progress);
    } catch (...) {
      error = fileProviderError(std::current_exception());
    }
    if (result) completion(result->first, result->second, std::nullopt);
    else completion(std::nullopt, std::nullopt, std::move(error));
  });
}

std::shared_ptr<fp::Progress> FileProviderExtension::createItem(const fp::Item& itemTemplate, fp::ItemFields::Bits,
                                                                const std::optional<std::filesystem::path>& contents,
                                                                fp::CreateItemOptions::Bits options,
                                                                ChangeCompletion completion) {
  // Only these parts of the template are used, and they are copied now because the references are
  // good only during this call. The field mask isn't passed on.
  operations::CreateRequest request{itemTemplate.filename, itemTemplate.parentItemIdentifier, itemTemplate.contentType,
                                    contents, options};
  return start(100, [context = context_, request = std::move(request),
                     completion = std::move(completion)](const auto& progress) {
    std::optional<fp::Item> item;
    std::optional<fp::Error> error;
    try {
      item = operations::createItem(*context, request, *progress);
    } catch (...) {
      error = fileProviderError(std::current_exception());
    }
    // In the File Provider API, 0 and false say that no fields are still pending and that the
    // system needn't fetch the contents again.
    completion(std::move(item), 0, false, std::move(error));
  });
}

std::shared_ptr<fp::Progress> FileProviderExtension::modifyItem(const fp::Item& item, const fp::ItemVersion&,
                                                                fp::ItemFields::Bits changedFields,
                                                                const std::optional<std::filesystem::path>& contents,
                                                                std::uint32_t, ChangeCompletion completion) {
  // The base version and the options are left out of the request, so the operation starts from
  // what the service holds now. `changedFields` decides which of the copied values are acted on;
  // the others may be unchanged.
  operations::ModifyRequest request{item.itemIdentifier, item.filename, item.parentItemIdentifier, changedFields,
                                    contents};
  return start(100, [context = context_, request = std::move(request),
                     completion = std::move(completion)](const auto& progress) {
    std::optional<fp::Item> result;
    std::optional<fp::Error> error;
    try {
      result = operations::modifyItem(*context, request, *progress);
    } catch (...) {
      error = fileProviderError(std::current_exception());
    }
    completion(std::move(result), 0, false, std::move(error));
  });
}

std::shared_ptr<fp::Progress> FileProviderExtension::deleteItem(const fp::ItemIdentifier& identifier,
                                                                const fp::ItemVersion&,
                                                                fp::DeleteItemOptions::Bits options,
                                                                DeleteCompletion completion) {
  // A total of one unit, completed after the completion has run, because a deletion has no
  // fraction to report.
  return start(1, [context = context_, identifier, options, completion = std::move(completion)](const auto& progress) {
    std::optional<fp::Error> error;
    try {
      operations::deleteItem(*context, identifier, options);
    } catch (...) {
      error = fileProviderError(std::current_exception());
    }
    completion(std::move(error));
    progress->setCompletedUnitCount(1);
  });
}

std::shared_ptr<fp::Progress> FileProviderExtension::fetchPartialContents(
    const fp::ItemIdentifier& identifier, const fp::ItemVersion& version, fp::ByteRange minimalRange,
    std::uint64_t alignment, fp::FetchContentsOptions::Bits options, PartialCompletion completion) {
  operations::PartialRequest request{identifier, version, minimalRange, alignment, options};
  // No try block here: the operation calls the completion itself, for success and failure alike,
  // so completing here as well would do it twice. It gets the shared progress rather than a
  // reference because its copy callbacks hold on to it.
  return start(100, [context = context_, request = std::move(request),
                     completion = std::move(completion)](const auto& progress) {
    operations::fetchPartialContents(*context, request, progress, completion);
  });
}

// Compares exact names except for the two prefixes: "._Report.docx" and ".~lock.Report.odt#" are
// ignored, while "DS_Store" and "Icon" without the carriage return are not. `createItem` tests
// this before it contacts a service.
bool FileProviderExtension::isIgnoredFilename(std::string_view name) {
  return name == ".DS_Store" || name.starts_with("._") || name == ".localized" || name.starts_with(".~lock.") ||
         name == "Icon\r";
}

}  // namespace qm
