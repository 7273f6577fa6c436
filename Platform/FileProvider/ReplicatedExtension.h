#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/FileProvider/Enumerator.h"
#include "Platform/FileProvider/Error.h"
#include "Platform/FileProvider/Item.h"
#include "Platform/FileProvider/Progress.h"

namespace qm::fp {

// The requests the system sends an extension for its domain. Every request that returns a progress
// calls its completion exactly once, from any thread, holding none of the extension's locks.
// Failures carry an Error and no value.
class ReplicatedExtension {
 public:
  using ItemCompletion = std::function<void(std::optional<Item>, std::optional<Error>)>;
  using ContentsCompletion =
      std::function<void(std::optional<std::filesystem::path>, std::optional<Item>, std::optional<Error>)>;
  // (item, fields still pending, whether the system should fetch the contents again, error)
  using ChangeCompletion =
      std::function<void(std::optional<Item>, ItemFields::Bits, bool, std::optional<Error>)>;
  using DeleteCompletion = std::function<void(std::optional<Error>)>;

  virtual ~ReplicatedExtension() = default;

  // The system is done with the extension.
  virtual void invalidate() = 0;

  virtual std::shared_ptr<Progress> itemForIdentifier(const ItemIdentifier& identifier, ItemCompletion completion) = 0;

  // Throws Error when no enumerator can be made.
  virtual std::shared_ptr<Enumerator> enumeratorForContainerItemIdentifier(const ItemIdentifier& container) = 0;

  // The file handed over belongs to the system from the completion on.
  virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                  const std::optional<ItemVersion>& requestedVersion,
                                                  ContentsCompletion completion) = 0;

  // `contents` is a file of the system: read it, never move or delete it.
  virtual std::shared_ptr<Progress> createItem(const Item& itemTemplate, ItemFields::Bits fields,
                                               const std::optional<std::filesystem::path>& contents,
                                               CreateItemOptions::Bits options, ChangeCompletion completion) = 0;

  virtual std::shared_ptr<Progress> modifyItem(const Item& item, const ItemVersion& baseVersion,
                                               ItemFields::Bits changedFields,
                                               const std::optional<std::filesystem::path>& contents,
                                               std::uint32_t options, ChangeCompletion completion) = 0;

  virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                                               DeleteItemOptions::Bits options, DeleteCompletion completion) = 0;
};

// What an extension implements to hand over part of a file.
class PartialContentFetching {
 public:
  // (file, item, the range of the file the file holds, materialisation flags, error)
  using PartialCompletion = std::function<void(std::optional<std::filesystem::path>, std::optional<Item>, ByteRange,
                                               std::uint32_t, std::optional<Error>)>;

  virtual ~PartialContentFetching() = default;
  virtual std::shared_ptr<Progress> fetchPartialContents(const ItemIdentifier& identifier, const ItemVersion& version,
                                                         ByteRange minimalRange, std::uint64_t alignment,
                                                         FetchContentsOptions::Bits options,
                                                         PartialCompletion completion) = 0;
};

}  // namespace qm::fp
