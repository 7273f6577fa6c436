#pragma once

namespace qm {

// Every host the system talks to: the services' APIs and their OAuth servers. Each belongs to one
// service, whose entry in the service table (ServiceDescriptor) gives its override key and its
// published base URL.
enum class ServiceHost {
  googleAccounts,  // the Google authorize page
  googleOAuth,     // the Google token endpoint
  googleAPI,       // Drive v3 metadata, media and uploads
  dropboxWeb,      // the Dropbox authorize page and the links to its web site
  dropboxAPI,      // RPC routes and the token endpoint
  dropboxContent,  // upload and download routes
  microsoftLogin,  // Microsoft identity platform
  microsoftGraph,  // Microsoft Graph (OneDrive)
};

}  // namespace qm
