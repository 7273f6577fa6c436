#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/Item.h"
#include "QuillmereKit/Model/CloudAccount.h"
#include "QuillmereKit/Model/CloudItem.h"

namespace qm {

// How a Google Workspace document is presented as a file: the extension and type of its export.
struct GoogleExportFormat {
  std::string fileExtension;
  fp::UTType type;
};
std::optional<GoogleExportFormat> googleExportFormat(std::string_view mimeType);

// The item handed to the system for a remote file or folder, an account's top-level folder or the
// root container. Made only by these three constructors and never changed.
class FileProviderItem : public fp::Item {
 public:
  FileProviderItem(const CloudItem& cloudItem, const fp::ItemIdentifier& parent);
  static FileProviderItem accountFolder(const CloudAccount& account, const std::vector<CloudAccount>& among);
  static FileProviderItem rootItem();

  // "firstHash|size|modificationTime" of a remote file.
  static std::string fileContentVersion(const CloudItem& cloudItem);

 private:
  FileProviderItem() = default;
};

}  // namespace qm
