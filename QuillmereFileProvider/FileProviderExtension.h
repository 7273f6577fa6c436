#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Clock.h"
#include "Platform/FileProvider/Domain.h"
#include "Platform/FileProvider/ReplicatedExtension.h"
#include "QuillmereFileProvider/AccountRegistry.h"
#include "QuillmereFileProvider/FileProviderItem.h"
#include "QuillmereFileProvider/RecentItemCache.h"

namespace qm {

// The replicated-item front end for one domain. Every request that returns a progress runs the same
// way: one progress with a fixed total, one task (cancelled through the progress), and exactly one
// completion, called from the task with no lock of ours held; errors are translated once.
class FileProviderExtension : public fp::ReplicatedExtension, public fp::PartialContentFetching {
 public:
  // What tests replace: how providers are made, the clock of the recent-item cache, and how the
  // content-changed notification is posted.
  struct Environment {
    ProviderFactory::Maker makeProvider = ProviderFactory::defaultMaker();
    std::shared_ptr<Clock> clock = Clock::system();
    std::function<void()> postContentChanged;  // empty: post it to every process of the user
  };

  explicit FileProviderExtension(fp::Domain domain);
  FileProviderExtension(fp::Domain domain, Environment environment);

  void invalidate() override;
  std::shared_ptr<fp::Progress> itemForIdentifier(const fp::ItemIdentifier& identifier,
                                                  ItemCompletion completion) override;
  std::shared_ptr<fp::Enumerator> enumeratorForContainerItemIdentifier(const fp::ItemIdentifier& container) override;
  std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier& identifier,
                                              const std::optional<fp::ItemVersion>& requestedVersion,
                                              ContentsCompletion completion) override;
  std::shared_ptr<fp::Progress> createItem(const fp::Item& itemTemplate, fp::ItemFields::Bits fields,
                                           const std::optional<std::filesystem::path>& contents,
                                           fp::CreateItemOptions::Bits options, ChangeCompletion completion) override;
  std::shared_ptr<fp::Progress> modifyItem(const fp::Item& item, const fp::ItemVersion& baseVersion,
                                           fp::ItemFields::Bits changedFields,
                                           const std::optional<std::filesystem::path>& contents, std::uint32_t options,
                                           ChangeCompletion completion) override;
  std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion,
                                           fp::DeleteItemOptions::Bits options, DeleteCompletion completion) override;
  std::shared_ptr<fp::Progress> fetchPartialContents(const fp::ItemIdentifier& identifier,
                                                     const fp::ItemVersion& version, fp::ByteRange minimalRange,
                                                     std::uint64_t alignment, fp::FetchContentsOptions::Bits options,
                                                     PartialCompletion completion) override;

  // Names never created on a service: clutter the desktop leaves behind.
  static bool isIgnoredFilename(std::string_view name);

  const std::shared_ptr<AccountRegistry>& registry() const { return context_->registry; }
  const std::shared_ptr<RecentItemCache>& recentItems() const { return context_->recentItems; }

  // What the request bodies share; they hold it, not the extension, so that a request still running
  // when the system lets the extension go finishes on its own.
  struct Context {
    fp::Domain domain;
    std::shared_ptr<AccountRegistry> registry;
    std::shared_ptr<RecentItemCache> recentItems;
    std::function<void()> postContentChanged;
  };

 private:
  // Starts `body` as the request's task and returns the request's progress.
  static std::shared_ptr<fp::Progress> start(std::int64_t total,
                                             std::function<void(const std::shared_ptr<fp::Progress>&)> body);

  std::shared_ptr<Context> context_;
};

}  // namespace qm
