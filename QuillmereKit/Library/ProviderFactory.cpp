/*
 * Picks the provider class from the account's kind and hands it the account, the shared token
 * manager and an optional transport. The short overload forwards to the long one, so the choice is
 * made in one place.
 */
#include "QuillmereKit/Library/ProviderFactory.h"

#include "QuillmereKit/Providers/Dropbox/DropboxProvider.h"
#include "QuillmereKit/Providers/GoogleDrive/GoogleDriveProvider.h"
#include "QuillmereKit/Providers/OneDrive/OneDriveProvider.h"

namespace qm {

std::shared_ptr<CloudProvider> ProviderFactory::make(const CloudAccount& account, std::shared_ptr<TokenManager> tokens) {
  // A null transport stands for the process-wide session.
  return make(account, std::move(tokens), nullptr);
}

std::shared_ptr<CloudProvider> ProviderFactory::make(const CloudAccount& account, std::shared_ptr<TokenManager> tokens,
                                                     std::shared_ptr<HttpTransport> transport) {
  // Just one case runs, so tokens and transport are each moved once. A new kind needs its own case
  // here.
  switch (account.provider) {
    case ProviderKind::googleDrive:
      return std::make_shared<GoogleDriveProvider>(account, std::move(tokens),
                                                   GoogleDriveProvider::Options{.transport = std::move(transport)});
    case ProviderKind::dropbox:
      return std::make_shared<DropboxProvider>(account, std::move(tokens),
                                               DropboxProvider::Options{.transport = std::move(transport)});
    case ProviderKind::oneDrive:
      return std::make_shared<OneDriveProvider>(account, std::move(tokens),
                                                OneDriveProvider::Options{.transport = std::move(transport)});
  }
  // Reached only when the value is none of the three kinds above; the caller then gets a null
  // pointer.
  return nullptr;
}

}  // namespace qm
