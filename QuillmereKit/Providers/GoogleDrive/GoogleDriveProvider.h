#pragma once

// One Google Drive account over the Drive REST API v3.
//
// Drive addresses every item by id. "root" is the service's alias of the account's root folder ("My
// Drive"), whose real id is another string (rootParentID()). The account is signed in with the per-file
// scope, so the provider sees only the items this system created or the user picked; an item whose
// first parent it cannot see (or that has none) is shown at the root (ReachableFolders). Items the user
// hid in the host application are left out of every listing and of the change feed.
//
// Every request goes through the provider's AuthorizedHTTPClient with the account's bearer token. The
// API host comes from ServiceEndpoints (googleAPI) and is read at every request; ids are written into
// paths as one percent-encoded segment each.
//
// Apart from its ReachableFolders (which has its own lock) the provider holds only constants: every
// operation may run at the same time as any other.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Json.h"
#include "Platform/Mutex.h"
#include "Platform/Sleeper.h"
#include "QuillmereKit/Auth/AuthorizedHTTPClient.h"
#include "QuillmereKit/Auth/RequestEncoding.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Content/ContentLocationCache.h"
#include "QuillmereKit/Content/RangeReadable.h"
#include "QuillmereKit/Model/CloudProvider.h"
#include "QuillmereKit/Providers/GoogleDrive/ReachableFolders.h"

namespace qm {

class GoogleDriveProvider final : public CloudProvider, public RangeReadable {
 public:
  static constexpr double kRequestTimeoutSeconds = 60;
  static constexpr std::string_view kFolderMimeType = "application/vnd.google-apps.folder";
  // The file fields every request asks for, and the same inside a files.list page.
  static constexpr std::string_view fileFields =
      "id,name,mimeType,size,modifiedTime,parents,md5Checksum,sha1Checksum,sha256Checksum,starred,webViewLink";
  static constexpr std::string_view listFields =
      "nextPageToken,files(id,name,mimeType,size,modifiedTime,parents,md5Checksum,sha1Checksum,sha256Checksum,"
      "starred,webViewLink)";
  // The change feed's selector: fileFields and "trashed" for each changed file.
  static constexpr std::string_view changeFields =
      "nextPageToken,newStartPageToken,changes(fileId,removed,file(id,name,mimeType,size,modifiedTime,parents,"
      "md5Checksum,sha1Checksum,sha256Checksum,starred,webViewLink,trashed))";

  // What the provider is built on. Empty pointers take the process-wide defaults (the shared curl
  // session, real sleeps, the system clock); tests put in their own.
  struct Options {
    std::shared_ptr<HttpTransport> transport;
    std::shared_ptr<Sleeper> sleeper;
    std::shared_ptr<Clock> clock;
  };

  // --- Wire records, under the service's own key names -------------------------------------------

  // A Drive file resource: files and folders alike.
  struct GFile {
    // The reply of a request for an item's parents only.
    struct Parents {
      std::optional<std::vector<std::string>> parents;
    };

    std::string id;
    std::string name;
    std::optional<std::string> mimeType;
    std::optional<std::string> size;  // a decimal number written as text
    std::optional<std::string> modifiedTime;
    std::optional<std::vector<std::string>> parents;  // the first is the one that counts
    std::optional<std::string> md5Checksum;
    std::optional<std::string> sha1Checksum;
    std::optional<std::string> sha256Checksum;
    std::optional<bool> starred;
    std::optional<std::string> webViewLink;
    std::optional<bool> trashed;  // asked for by the change feed, currentItem() and replaceContents() only
  };
  // files.list.
  struct GFileList {
    std::vector<GFile> files;
    std::optional<std::string> nextPageToken;
    std::vector<std::string> skipped;  // why each file that does not decode was left out
  };
  // The body of a failed response.
  struct GErrorEnvelope {
    struct R {
      std::optional<std::string> reason;
    };
    struct E {
      std::optional<std::int64_t> code;
      std::optional<std::string> message;
      std::optional<std::vector<R>> errors;  // only the first entry is looked at
    };
    E error;
  };
  // about.get for fetchProfile().
  struct AboutUser {
    struct User {
      std::optional<std::string> displayName;
      std::optional<std::string> emailAddress;
      std::optional<std::string> permissionId;
    };
    User user;
  };
  // about.get for fetchQuota().
  struct AboutQuota {
    struct Q {
      std::optional<std::string> limit;
      std::optional<std::string> usage;
    };
    Q storageQuota;
  };
  // files.get of "root" with the field "id".
  struct RootID {
    std::string id;
  };
  // changes.getStartPageToken.
  struct StartPageToken {
    std::string startPageToken;
  };
  // One entry of the changes feed.
  struct Change {
    std::optional<std::string> fileId;
    std::optional<bool> removed;
    std::optional<GFile> file;
  };
  // changes.list.
  struct ChangeList {
    std::vector<Change> changes;
    std::optional<std::string> nextPageToken;
    std::optional<std::string> newStartPageToken;
    std::vector<std::string> skipped;  // why each change that does not decode was left out
  };

  // --- Construction ------------------------------------------------------------------------------

  // Makes the HTTP client (with `tokens`, mapError and the transport), an empty link cache and an
  // unloaded ReachableFolders. Sends nothing and cannot fail.
  GoogleDriveProvider(CloudAccount account, std::shared_ptr<TokenManager> tokens, Options options = {});

  // --- CloudProvider -----------------------------------------------------------------------------

  const CloudAccount& account() const override { return account_; }
  // copyFiles, nativeStar, recentFiles and contentHashes (29); not copyFolders.
  ProviderCapabilities capabilities() const override;
  // The root: remote id "root", named "My Drive".
  CloudItem rootFolder() const override;
  AccountProfile fetchProfile() override;
  StorageQuota fetchQuota() override;
  // The root ("root") is listed whole on one page, every other folder page by page.
  CloudPage list(const CloudItem& folder, const std::optional<std::string>& pageToken) override;
  std::vector<CloudItem> search(const std::string& query) override;
  CloudItem createFolder(const std::string& name, const CloudItem& parent) override;
  CloudItem rename(const CloudItem& item, const std::string& newName) override;
  // Asks the service for the item's parents first and removes those: the item's parentIDs may be the
  // re-homed ["root"] or out of date, and Drive refuses a second parent.
  CloudItem move(const CloudItem& item, const CloudItem& destination) override;
  std::optional<CloudItem> copy(const CloudItem& item, const CloudItem& destination) override;
  // Moves the item to the trash.
  void deleteItem(const CloudItem& item) override;
  void setStarred(const CloudItem& item, bool starred) override;
  std::filesystem::path download(const CloudItem& item, const std::filesystem::path& folder, bool forPreview,
                                 const FractionProgress& progress) override;
  CloudItem upload(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                   const FractionProgress& progress) override;
  // An id of files.generateIds, which are asked for a few at a time; one never used is simply dropped.
  static constexpr int kFileIDsAskedAtOnce = 20;
  std::optional<std::string> newFileID() override;
  // With an id, the file is created under it; the service refuses a second file with that id (409),
  // which is then the file: its content is replaced unless its size and MD5 are the file's already.
  // The id alone tells the attempts' file, so `earlier` is not looked at, and `beforeCreate` gets no
  // digest. Without an id, upload().
  CloudItem uploadNewFile(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                          const std::optional<std::string>& remoteID, const std::optional<NewFileClaim>& earlier,
                          const BeforeCreate& beforeCreate, const FractionProgress& progress) override;
  std::vector<CloudItem> enumerateAllFiles(const CountProgress& progress) override;
  std::vector<CloudItem> recentFiles(int limit) override;
  std::vector<CloudItem> remotelyStarredItems() override;
  CloudItem fetchItem(const std::string& remoteID) override;
  // A trashed file is fetched like any other; here it is gone.
  std::optional<CloudItem> currentItem(const CloudItem& item) override;
  // The real id of the root folder, or "root" when the service refuses it (403) or does not find it.
  std::string rootParentID() override;
  // A file in the trash is gone (notFound), though it took the bytes.
  CloudItem replaceContents(const CloudItem& item, const std::filesystem::path& file,
                            const FractionProgress& progress) override;
  std::string latestChangeToken() override;
  // 400 and 404 (an expired or unknown token) give changeTokenExpired.
  ChangeBatch changes(const std::string& token) override;
  RangeReadable* asRangeReadable() override { return this; }
  // Loads the reachable folders afresh: a picked item may lie in a folder the last scan did not see.
  void prepareToFetchPickedItems() override { loadReachableFolders(true); }

  // --- RangeReadable -----------------------------------------------------------------------------

  RangeFetcher rangeFetcher() const override { return RangeFetcher{http_, linkCache_}; }
  // The file's media URL on the Drive API, built without a request; carries the bearer token and never
  // expires.
  ContentLocation contentLocation(const CloudItem& item) override;

  // --- Google Drive only -------------------------------------------------------------------------

  // Scans the account's visible folders into ReachableFolders unless they are loaded and `force` is
  // false.
  void loadReachableFolders(bool force);
  // Walks up from the given items and makes the hidden folders above them visible again (only as long
  // as every folder on the way up is hidden). Returns the folders unhidden, in the order found. Never
  // fails: a parent lookup that fails ends that branch.
  std::vector<std::string> unhideFolders(const std::vector<std::string>& ids);

  // --- Building blocks ---------------------------------------------------------------------------

  const std::shared_ptr<AuthorizedHTTPClient>& http() const { return http_; }
  const std::shared_ptr<ContentLocationCache>& linkCache() const { return linkCache_; }
  ReachableFolders& reachable() { return reachable_; }

  // The configured API host followed by "/drive/v3", and by "/upload/drive/v3/files".
  static std::string apiBaseURL();
  static std::string uploadBaseURL();
  // One path segment: the id percent-encoded, so "/", "?" or "#" in it cannot change the endpoint.
  static std::string pathSegment(std::string_view id);

  // apiBaseURL() + "/" + `path` (already encoded) + the query, with "supportsAllDrives=true" added for
  // paths that begin with "files" unless the caller named it.
  static std::string url(std::string_view path, QueryParameters query);

  // One files.list page.
  GFileList listFiles(const std::string& query, const std::optional<std::string>& pageToken,
                      const std::optional<std::string>& orderBy, int pageSize) const;

  // The text to put between single quotes in a "q" expression: "\" doubled, then "'" as "\'".
  static std::string escapedQueryValue(std::string_view value);

  // The item for a file record, with its parents passed through ReachableFolders. Never fails.
  CloudItem cloudItem(const GFile& file) const;

  // The records that the user did not hide (by their own id or their first parent's), in order.
  std::vector<GFile> removingHidden(std::vector<GFile> files) const;

  // The export MIME type and file-name extension of a Google Workspace type, or nothing.
  static std::optional<std::pair<std::string, std::string>> exportFormat(std::string_view mimeType,
                                                                          bool forPreview);

  // The CloudError of a failed response.
  static CloudError mapError(std::int64_t status, const std::string& body);

 private:
  // An API request, with an overall deadline.
  static HttpRequest request(std::string method, std::string url);
  // A download or upload of a file's contents: an idle limit only.
  static HttpRequest transferRequest(std::string method, std::string url);
  // A request with a JSON body; throws (sending nothing) when the object cannot be written, such as a
  // name that is not valid UTF-8.
  static std::pair<HttpRequest, AuthorizedHTTPClient::Body> jsonRequest(std::string method, std::string url,
                                                                       const Json& body);
  CloudItem patch(const CloudItem& item, QueryParameters query, const Json& body);
  std::vector<std::string> realParents(const std::string& remoteID) const;
  CloudPage listRoot();
  std::vector<CloudItem> mappedVisible(std::vector<GFile> files) const;
  std::set<std::string> hiddenIDs() const;
  // Opens an upload session and sends the file to it; `beforeContent`, when set, runs before the
  // content request, the one that makes the file.
  CloudItem uploadContent(const HttpRequest& sessionRequest, const AuthorizedHTTPClient::Body& sessionBody,
                          const std::filesystem::path& file, const FractionProgress& progress,
                          const std::function<void()>& beforeContent = {});
  // New content for the file; with `trashedIsGone`, a file in the trash is gone (notFound), though it
  // took the bytes.
  CloudItem replaceContent(const CloudItem& item, const std::filesystem::path& file, const FractionProgress& progress,
                           bool trashedIsGone);

  const CloudAccount account_;
  const std::shared_ptr<AuthorizedHTTPClient> http_;
  const std::shared_ptr<ContentLocationCache> linkCache_;
  ReachableFolders reachable_;
  Mutex spareIDsMutex_;
  std::vector<std::string> spareIDs_ QM_GUARDED_BY(spareIDsMutex_);
};

template <>
struct JsonCoder<GoogleDriveProvider::GFile> {
  static GoogleDriveProvider::GFile decode(const JsonReader& r);
};
template <>
struct JsonCoder<GoogleDriveProvider::GFile::Parents> {
  static GoogleDriveProvider::GFile::Parents decode(const JsonReader& r);
};
template <>
struct JsonCoder<GoogleDriveProvider::GFileList> {
  static GoogleDriveProvider::GFileList decode(const JsonReader& r);
};
template <>
struct JsonCoder<GoogleDriveProvider::GErrorEnvelope> {
  static GoogleDriveProvider::GErrorEnvelope decode(const JsonReader& r);
};
template <>
struct JsonCoder<GoogleDriveProvider::GErrorEnvelope::R> {
  static GoogleDriveProvider::GErrorEnvelope::R decode(const JsonReader& r);
};
template <>
struct JsonCoder<GoogleDriveProvider::AboutUser> {
  static GoogleDriveProvider::AboutUser decode(const JsonReader& r);
};
template <>
struct JsonCoder<GoogleDriveProvider::AboutQuota> {
  static GoogleDriveProvider::AboutQuota decode(const JsonReader& r);
};
template <>
struct JsonCoder<GoogleDriveProvider::RootID> {
  static GoogleDriveProvider::RootID decode(const JsonReader& r);
};
template <>
struct JsonCoder<GoogleDriveProvider::StartPageToken> {
  static GoogleDriveProvider::StartPageToken decode(const JsonReader& r);
};
template <>
struct JsonCoder<GoogleDriveProvider::Change> {
  static GoogleDriveProvider::Change decode(const JsonReader& r);
};
template <>
struct JsonCoder<GoogleDriveProvider::ChangeList> {
  static GoogleDriveProvider::ChangeList decode(const JsonReader& r);
};

}  // namespace qm
