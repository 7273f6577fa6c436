#include "QuillmereKit/Library/ProviderFactory.h"

#include "QuillmereKit/Providers/Dropbox/DropboxProvider.h"
#include "QuillmereKit/Providers/GoogleDrive/GoogleDriveProvider.h"
#include "QuillmereKit/Providers/OneDrive/OneDriveProvider.h"

namespace qm {

std::shared_ptr<CloudProvider> ProviderFactory::make(const CloudAccount& account, std::shared_ptr<TokenManager> tokens) {
  switch (account.provider) {
    case ProviderKind::googleDrive: return std::make_shared<GoogleDriveProvider>(account, std::move(tokens));
    case ProviderKind::dropbox: return std::make_shared<DropboxProvider>(account, std::move(tokens));
    case ProviderKind::oneDrive: return std::make_shared<OneDriveProvider>(account, std::move(tokens));
  }
  return nullptr;
}

}  // namespace qm
