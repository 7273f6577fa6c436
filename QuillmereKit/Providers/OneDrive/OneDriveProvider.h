#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Json.h"
#include "Platform/Sleeper.h"
#include "QuillmereKit/Auth/AuthorizedHTTPClient.h"
#include "QuillmereKit/Auth/RequestEncoding.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Content/ContentLocationCache.h"
#include "QuillmereKit/Content/RangeReadable.h"
#include "QuillmereKit/Model/CloudProvider.h"
#include "QuillmereKit/Providers/OneDrive/GraphWire.h"
#include "QuillmereKit/Providers/OneDrive/RootIDCache.h"

namespace qm {

// OneDrive over Microsoft Graph v1.0, for the signed-in user's own drive ("/me/drive").
//
// Items are addressed by id; the drive root by the pseudo id "root", which is the remoteID of
// rootFolder(). Graph reports the root under its real id, the parent id of every top-level item;
// rootParentID() looks it up once and keeps it.
//
// The bearer token goes only to URLs under the configured Graph base URL. Links that Graph hands out
// (next-page and delta links, which callers also keep as page and change tokens) are requested with
// it only when they lie there too; download links, upload-session URLs and copy monitors carry their
// own authorisation and are requested without it. None of them is ever logged or put in an error.
//
// One provider per account, shared by every task that uses the account; all operations may run at once.
class OneDriveProvider final : public CloudProvider, public RangeReadable {
 public:
  static constexpr std::int64_t kCapabilities = ProviderCapabilities::copyFiles | ProviderCapabilities::copyFolders |
                                                ProviderCapabilities::contentHashes;
  // Fields named by item requests.
  static constexpr std::string_view kItemFields =
      "id,name,size,lastModifiedDateTime,folder,file,parentReference,webUrl,package";
  static constexpr int kPageSize = 200;
  static constexpr double kRequestTimeoutSeconds = 60;
  // Files up to this size go up in one request; larger ones through an upload session.
  static constexpr std::int64_t kSimpleUploadLimit = 4'194'304;
  // A multiple of the 320 KiB the service requires of every fragment but the last.
  static constexpr std::int64_t kUploadChunkSize = 10'485'760;
  // How long a download link is trusted for range reads.
  static constexpr double kDownloadLinkLifetimeSeconds = 2700;
  static constexpr double kCopyPollIntervalSeconds = 1;
  static constexpr int kMaxCopyPolls = 600;

  // What the provider is built on. Empty pointers take the process-wide defaults (the shared curl
  // session, real sleeps, the system clock); tests put in their own. The sleeper paces the copy
  // monitor and the client's waits on busy replies; the clock dates download links.
  struct Options {
    std::shared_ptr<HttpTransport> transport;
    std::shared_ptr<Sleeper> sleeper;
    std::shared_ptr<Clock> clock;
    // Upload sizes; the defaults are the service's. Tests shrink them to exercise sessions cheaply.
    std::int64_t simpleUploadLimit = kSimpleUploadLimit;
    std::int64_t uploadChunkSize = kUploadChunkSize;
  };

  // Sends nothing.
  OneDriveProvider(CloudAccount account, std::shared_ptr<TokenManager> tokens);
  OneDriveProvider(CloudAccount account, std::shared_ptr<TokenManager> tokens, Options options);

  // "https://graph.microsoft.com/v1.0", or the configured Graph host with "/v1.0". Read at every use.
  static std::string graphBaseURL();
  // The provider's translation of a Graph error reply.
  static CloudError mapError(std::int64_t status, const std::string& body);

  // --- CloudProvider ---
  const CloudAccount& account() const override { return account_; }
  ProviderCapabilities capabilities() const override { return {kCapabilities}; }
  CloudItem rootFolder() const override;
  AccountProfile fetchProfile() override;
  StorageQuota fetchQuota() override;
  CloudPage list(const CloudItem& folder, const std::optional<std::string>& pageToken) override;
  std::vector<CloudItem> search(const std::string& query) override;
  CloudItem createFolder(const std::string& name, const CloudItem& parent) override;
  CloudItem rename(const CloudItem& item, const std::string& newName) override;
  CloudItem move(const CloudItem& item, const CloudItem& destination) override;
  std::optional<CloudItem> copy(const CloudItem& item, const CloudItem& destination) override;
  void deleteItem(const CloudItem& item) override;
  std::filesystem::path download(const CloudItem& item, const std::filesystem::path& folder, bool forPreview,
                                 const FractionProgress& progress) override;
  CloudItem upload(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                   const FractionProgress& progress) override;
  // The file's quickXorHash, in Base64 as the service reports it (not lower-cased); nothing when the
  // file cannot be read.
  std::optional<ContentHash> newFileAttemptHash(const std::filesystem::path& file) override;
  // Never renamed by the service ("fail" on a taken name): a name taken by any file, even one with
  // the same bytes, gives "a 1.txt", "a 2.txt" ... The name `earlier` claims, when it is one of
  // these, comes first, and the file there is looked at before anything is sent: this file when it
  // holds these bytes or one of the claim's digests, then written (unless it holds these bytes) with
  // an If-Match of the eTag looked at; anything else there is passed over. `beforeCreate` gets the
  // quickXorHash of each request's bytes, taken as they are read.
  CloudItem uploadNewFile(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                          const std::optional<std::string>& remoteID, const std::optional<NewFileClaim>& earlier,
                          const BeforeCreate& beforeCreate, const FractionProgress& progress) override;
  // The file at the claimed name in the folder, looked up by path; its eTag is its revision (set on no
  // other item of this provider).
  std::optional<CloudItem> claimedFile(const CloudItem& folder, const NewFileClaim& claim) override;
  // A DELETE with an If-Match of the revision, when the item has one.
  void deleteIfUnchanged(const CloudItem& item) override;
  std::vector<CloudItem> enumerateAllFiles(const CountProgress& progress) override;
  CloudItem fetchItem(const std::string& remoteID) override;
  std::string rootParentID() override;
  // With an If-Match of the revision, when the item has one.
  CloudItem replaceContents(const CloudItem& item, const std::filesystem::path& file,
                            const FractionProgress& progress) override;
  std::string latestChangeToken() override;
  ChangeBatch changes(const std::string& token) override;
  RangeReadable* asRangeReadable() override { return this; }

  // --- RangeReadable ---
  RangeFetcher rangeFetcher() const override { return RangeFetcher{http_, linkCache_}; }
  // The item's pre-authenticated download link, trusted for 45 minutes, requested without the token.
  ContentLocation contentLocation(const CloudItem& item) override;

  // --- Internals shared by the operations (public for their tests) ---
  // The CloudItem of a Graph item; nothing for a deleted or nameless one.
  std::optional<CloudItem> cloudItem(const GraphWire::Item& item) const;
  // "/me/drive/root" for "root", else "/me/drive/items/" + the id as one path segment.
  static std::string itemPath(const std::string& remoteID);
  // The item's Graph id: its remoteID, or the real root id for the root (one request the first time).
  std::string resolvedID(const CloudItem& item);
  // The pre-authenticated download link of a file.
  std::string downloadURL(const CloudItem& item);

  const std::shared_ptr<AuthorizedHTTPClient>& http() const { return http_; }
  const std::shared_ptr<ContentLocationCache>& linkCache() const { return linkCache_; }

 private:
  // Graph and link requests carry an overall deadline, except those that transferOnly() marks.
  HttpRequest graphRequest(std::string_view path, const QueryParameters& query = {}, std::string method = "GET",
                           const std::optional<Json>& json = std::nullopt) const;
  // Sends a Graph request with the body it carries (authorised).
  AuthorizedHTTPClient::Reply send(const HttpRequest& request) const {
    return http_->send(request, ownBody(request));
  }
  template <class T>
  T sendAndDecode(const HttpRequest& request) const {
    return http_->sendAndDecode<T>(request, ownBody(request));
  }
  static AuthorizedHTTPClient::Body ownBody(const HttpRequest& request);
  // A GET of a URL the service handed out, unchanged.
  static HttpRequest linkRequest(const std::string& url, std::string method = "GET");
  // The request without its deadline: a download or upload of a file's contents, which takes as long
  // as the link allows and fails only when idle.
  static HttpRequest transferOnly(HttpRequest request);
  // True when the bearer token may go to `url` (see GraphLink).
  static bool isGraphLink(const std::string& url);
  // A link received from Graph that the token may follow, or invalidResponse.
  static const std::string& checkedGraphLink(const std::string& link);

  CloudItem requireItem(const GraphWire::Item& item, const char* message) const;
  std::vector<CloudItem> items(const std::vector<GraphWire::Item>& entries) const;
  CloudItem patch(const CloudItem& item, Json body);
  // One write of a file's contents: where, what the service does with a name taken, the eTag the item
  // must still have, and who is told of the bytes before the last of them leaves.
  struct ContentWrite {
    std::string targetPath;
    std::string conflictBehavior;
    std::optional<std::string> ifMatch;
    BeforeLastByte beforeLastByte;
  };
  CloudItem sendContents(const std::filesystem::path& file, const ContentWrite& write,
                         const FractionProgress& progress);
  CloudItem uploadInSession(const std::filesystem::path& file, std::int64_t size, const ContentWrite& write,
                            const FractionProgress& progress);
  // This file at `target`, the name `earlier` claims: the file there taken over, or one made there.
  // Throws conflict when anything else is there.
  CloudItem settleClaimed(const std::filesystem::path& file, const std::string& target, const NewFileClaim& earlier,
                          const BeforeLastByte& beforeLastByte, const FractionProgress& progress);
  // The file at `target`, which `earlier` claims, made to hold these bytes: none when nothing is there.
  // Throws conflict when anything else is there, or it changed since it was looked at.
  std::optional<CloudItem> takeOverClaimed(const std::filesystem::path& file, const std::string& target,
                                           const NewFileClaim& earlier, const BeforeLastByte& beforeLastByte,
                                           const FractionProgress& progress);
  // The item at a Graph path; none when nothing is there.
  std::optional<GraphWire::Item> itemAt(const std::string& target) const;
  // The path of the folder's child of that name.
  static std::string childPath(const CloudItem& folder, const std::string& name);
  void discardSession(const std::string& uploadURL) const;
  GraphWire::DownloadLinks lookUpLinks(const CloudItem& item, bool selectFields);

  CloudAccount account_;
  std::shared_ptr<Sleeper> sleeper_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<AuthorizedHTTPClient> http_;
  std::shared_ptr<ContentLocationCache> linkCache_;
  RootIDCache rootIDCache_;
  std::int64_t simpleUploadLimit_;
  std::int64_t uploadChunkSize_;
};

}  // namespace qm
