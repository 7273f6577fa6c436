#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Platform/FileProvider/Progress.h"
#include "QuillmereFileProvider/FileProviderExtension.h"

// The bodies of the extension's requests. Each runs inside its request's task and throws what fails;
// the extension translates the error and completes the request.
namespace qm::operations {

using Context = FileProviderExtension::Context;

FileProviderItem lookUpItem(Context& context, const fp::ItemIdentifier& identifier);

std::pair<std::filesystem::path, FileProviderItem> downloadContents(Context& context,
                                                                     const fp::ItemIdentifier& identifier,
                                                                     fp::Progress& progress);

struct CreateRequest {
  std::string filename;
  fp::ItemIdentifier parentItemIdentifier;
  fp::UTType contentType;
  std::optional<std::filesystem::path> contents;
  fp::CreateItemOptions::Bits options = 0;
};
FileProviderItem createItem(Context& context, const CreateRequest& request, fp::Progress& progress);

struct ModifyRequest {
  fp::ItemIdentifier itemIdentifier;
  std::string filename;
  fp::ItemIdentifier parentItemIdentifier;
  fp::ItemFields::Bits changedFields = 0;
  std::optional<std::filesystem::path> contents;
};
FileProviderItem modifyItem(Context& context, const ModifyRequest& request, fp::Progress& progress);

void deleteItem(Context& context, const fp::ItemIdentifier& identifier, fp::DeleteItemOptions::Bits options);

struct PartialRequest {
  fp::ItemIdentifier identifier;
  fp::ItemVersion version;
  fp::ByteRange range;
  std::uint64_t alignment = 0;
  fp::FetchContentsOptions::Bits options = 0;
};
// Completes the request itself: the extent road hands the file over before closing it.
void fetchPartialContents(Context& context, const PartialRequest& request,
                          const std::shared_ptr<fp::Progress>& progress,
                          const fp::PartialContentFetching::PartialCompletion& completion);

// Files larger than this are fetched by extents when their provider reads ranges.
inline constexpr std::int64_t kWholeFileLimit = 16 * 1024 * 1024;
inline constexpr std::int64_t kMinimumExtent = 8 * 1024 * 1024;

}  // namespace qm::operations
