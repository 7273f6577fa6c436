#pragma once

// One Dropbox account over the Dropbox API v2.
//
// Dropbox addresses items by path. An item's remoteID is the service's id ("id:..."); its path is the
// display path (beginning with "/"); its parent is named by the parent's display path, the account's
// root being the empty path. Existing items are addressed by id; new paths are built from display paths
// and names.
//
// Every request goes through the provider's AuthorizedHTTPClient: RPC calls carry JSON in the body to the
// API host; content calls (download, upload) carry their argument in the "Dropbox-API-Arg" header to the
// content host. Hosts come from ServiceEndpoints and are read at every request.
//
// The provider holds no mutable state of its own: every operation may run at the same time as any other.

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
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Content/ContentLocationCache.h"
#include "QuillmereKit/Content/RangeReadable.h"
#include "QuillmereKit/Model/CloudProvider.h"

namespace qm {

class DropboxProvider final : public CloudProvider, public RangeReadable {
 public:
  // A file of this size or smaller (or of unknown size) goes in one "files/upload" call; a larger one
  // through an upload session.
  static constexpr std::int64_t kLargestSingleUpload = 134'217'728;  // 128 MiB
  // The most one upload-session request carries.
  static constexpr std::int64_t kUploadChunkSize = 8'388'608;  // 8 MiB
  static constexpr double kRequestTimeoutSeconds = 60;
  // The change feed allows the service longer: a page of a busy account can take a while to build.
  static constexpr double kChangesTimeoutSeconds = 120;
  // A temporary link works for four hours; it is used for three and a half.
  static constexpr double kTemporaryLinkLifetimeSeconds = 12'600;
  static constexpr std::int64_t kListLimit = 2000;
  static constexpr std::int64_t kSearchLimit = 200;

  // What the provider is built on. Empty pointers take the process-wide defaults (the shared curl
  // session, real sleeps, the system clock); tests put in their own.
  struct Options {
    std::shared_ptr<HttpTransport> transport;
    std::shared_ptr<Sleeper> sleeper;
    std::shared_ptr<Clock> clock;
    // Upload sizes; the defaults are the service's. Tests shrink them to exercise sessions cheaply.
    std::int64_t largestSingleUpload = kLargestSingleUpload;
    std::int64_t uploadChunkSize = kUploadChunkSize;
  };

  // --- Wire records, under the service's own key names -------------------------------------------

  // A file, folder or deleted entry.
  struct Metadata {
    std::optional<std::string> tag;  // ".tag": "file", "folder" or "deleted"
    std::optional<std::string> id;
    std::string name;
    std::optional<std::string> path_display;
    std::optional<std::int64_t> size;
    std::optional<std::string> server_modified;
    std::optional<std::string> content_hash;
    std::optional<std::string> rev;
  };
  // "files/list_folder" and "files/list_folder/continue".
  struct ListResult {
    std::vector<Metadata> entries;
    std::string cursor;
    bool has_more = false;
    std::vector<std::string> skipped;  // why each entry that does not decode was left out
  };
  // "files/create_folder_v2", "files/move_v2", "files/copy_v2".
  struct MetadataResult {
    Metadata metadata;
  };
  // The body of a failed response.
  struct ErrorBody {
    std::optional<std::string> error_summary;
  };
  // "users/get_current_account".
  struct Account {
    struct Name {
      std::string display_name;
    };
    std::string account_id;
    std::string email;
    Name name;
  };
  // "users/get_space_usage".
  struct Usage {
    struct Allocation {
      std::string tag;  // ".tag"; not used
      std::optional<std::int64_t> allocated;
    };
    std::int64_t used = 0;
    Allocation allocation;
  };
  // "files/search_v2": the item of a match lies at "metadata" inside "metadata".
  struct SearchResult {
    struct Match {
      struct Wrapper {
        std::optional<Metadata> metadata;
      };
      Wrapper metadata;
    };
    std::vector<Match> matches;
  };
  // "files/upload_session/start".
  struct Start {
    std::string session_id;
  };
  // "files/delete_v2": any JSON is accepted and ignored.
  struct Deleted {};
  // "files/list_folder/get_latest_cursor".
  struct LatestCursor {
    std::string cursor;
  };
  // "files/get_temporary_link".
  struct Link {
    std::string link;
  };
  // The change feed's page read a second time, for each entry's tag and lower-case path.
  struct Entry {
    std::string tag;  // ".tag"
    std::optional<std::string> path_lower;
  };

  // --- Construction ------------------------------------------------------------------------------

  // Makes the HTTP client (with `tokens`, mapError and the transport) and an empty link cache. Sends
  // nothing and cannot fail.
  DropboxProvider(CloudAccount account, std::shared_ptr<TokenManager> tokens);
  DropboxProvider(CloudAccount account, std::shared_ptr<TokenManager> tokens, Options options);

  // --- CloudProvider -----------------------------------------------------------------------------

  const CloudAccount& account() const override { return account_; }
  // copyFiles, copyFolders and contentHashes.
  ProviderCapabilities capabilities() const override;
  // The root: remote id and path both the empty string, named "Dropbox".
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
  // The file's content_hash; nothing when it cannot be read.
  std::optional<ContentHash> newFileAttemptHash(const std::filesystem::path& file) override;
  // Committed with "strict_conflict", so a name taken by any file, even one with the same bytes,
  // gives "a (2).txt", "a (3).txt" ... The name `earlier` claims, when it is one of these, comes
  // first, and the file there is looked at before anything is sent: this file when it holds these
  // bytes or one of the claim's digests, then written (unless it holds these bytes) at the revision
  // looked at; anything else there is passed over. `beforeCreate` gets the content_hash of each
  // request's bytes, taken as they are read.
  CloudItem uploadNewFile(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                          const std::optional<std::string>& remoteID, const std::optional<NewFileClaim>& earlier,
                          const BeforeCreate& beforeCreate, const FractionProgress& progress) override;
  // The file at the folder's path and the claimed name, looked up by path; its rev is its revision.
  std::optional<CloudItem> claimedFile(const CloudItem& folder, const NewFileClaim& claim) override;
  // "files/delete_v2" with the revision as "parent_rev" (without a revision, deleteItem()).
  void deleteIfUnchanged(const CloudItem& item) override;
  std::vector<CloudItem> enumerateAllFiles(const CountProgress& progress) override;
  CloudItem fetchItem(const std::string& remoteID) override;
  // The empty string, without a request.
  std::string rootParentID() override { return ""; }
  CloudItem replaceContents(const CloudItem& item, const std::filesystem::path& file,
                            const FractionProgress& progress) override;
  std::string latestChangeToken() override;
  ChangeBatch changes(const std::string& token) override;
  RangeReadable* asRangeReadable() override { return this; }

  // --- RangeReadable -----------------------------------------------------------------------------

  RangeFetcher rangeFetcher() const override { return RangeFetcher{http_, linkCache_}; }
  // The item's temporary link: pre-authorised (never sent the bearer token), https (or http on a
  // loopback host), usable for 12,600 seconds from the reply.
  ContentLocation contentLocation(const CloudItem& item) override;

  // --- Building blocks ---------------------------------------------------------------------------

  const std::shared_ptr<AuthorizedHTTPClient>& http() const { return http_; }
  const std::shared_ptr<ContentLocationCache>& linkCache() const { return linkCache_; }

  // The base URLs of the RPC and content routes: the configured host followed by "/2/".
  static std::string apiBaseURL();
  static std::string contentBaseURL();

  // The "Dropbox-API-Arg" text of a JSON object: compact, keys sorted, "/" written as "\/", and every
  // UTF-16 unit above 126 written as "\u" and four lower-case hex digits (so a character beyond the
  // Basic Multilingual Plane becomes two escapes). Pure ASCII. Throws DecodingError when a string is
  // not valid UTF-8: nothing is sent in its place.
  static std::string headerArgument(const Json& arguments);

  // The item for a metadata record, assuming `defaultTag` when the record has no ".tag"; nothing
  // unless the tag is "file" or "folder" and the record has an id.
  std::optional<CloudItem> cloudItem(const Metadata& metadata, std::string_view defaultTag) const;

  // The web page of a display path: the home page for a folder, the preview page for a file.
  static std::string webURL(std::string_view path, bool isFolder);

  // The CloudError of a failed response, from the error summary (or the plain-text body).
  static CloudError mapError(std::int64_t status, const std::string& body);

 private:
  // An RPC call: POST of JSON `arguments` (or "null" without any) to apiBaseURL() + route, decoded as T.
  template <class T>
  T rpc(const std::string& route, const std::optional<Json>& arguments) const;
  // A content call's request: POST to contentBaseURL() + route with the header argument.
  static HttpRequest contentRequest(const std::string& route, const Json& arguments);
  // The shared upload routine: one call up to the single-upload limit, a session beyond it.
  // `beforeLastByte`, when set, is told before the request that makes the file sends its last byte.
  CloudItem uploadFile(const std::filesystem::path& file, const Json& commit, const FractionProgress& progress,
                       const BeforeLastByte& beforeLastByte = {});
  CloudItem uploadInSession(const std::filesystem::path& file, std::int64_t size, const Json& commit,
                            const FractionProgress& progress, const BeforeLastByte& beforeLastByte);
  CloudItem uploadedItem(const std::string& replyBody) const;
  // This file at `path`, the name `earlier` claims: the file there taken over, or one made there.
  // Throws conflict when anything else is there.
  CloudItem settleClaimed(const std::filesystem::path& file, const std::string& path, const NewFileClaim& earlier,
                          const BeforeLastByte& beforeLastByte, const FractionProgress& progress);
  // The file at `path`, which `earlier` claims, made to hold these bytes: none when nothing is there.
  // Throws conflict when anything else is there, or it changed since it was looked at.
  std::optional<CloudItem> takeOverClaimed(const std::filesystem::path& file, const std::string& path,
                                           const NewFileClaim& earlier, const BeforeLastByte& beforeLastByte,
                                           const FractionProgress& progress);
  // "files/get_metadata" of a path; none when nothing is there.
  std::optional<Metadata> metadataAt(const std::string& path) const;
  CloudItem changedItem(const MetadataResult& result, bool isFolder, const char* missingMessage) const;

  const CloudAccount account_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<AuthorizedHTTPClient> http_;
  const std::shared_ptr<ContentLocationCache> linkCache_;
  const std::int64_t largestSingleUpload_;
  const std::int64_t uploadChunkSize_;
};

template <>
struct JsonCoder<DropboxProvider::Metadata> {
  static DropboxProvider::Metadata decode(const JsonReader& r);
};
template <>
struct JsonCoder<DropboxProvider::ListResult> {
  static DropboxProvider::ListResult decode(const JsonReader& r);
};
template <>
struct JsonCoder<DropboxProvider::MetadataResult> {
  static DropboxProvider::MetadataResult decode(const JsonReader& r);
};
template <>
struct JsonCoder<DropboxProvider::ErrorBody> {
  static DropboxProvider::ErrorBody decode(const JsonReader& r);
};
template <>
struct JsonCoder<DropboxProvider::Account> {
  static DropboxProvider::Account decode(const JsonReader& r);
};
template <>
struct JsonCoder<DropboxProvider::Usage> {
  static DropboxProvider::Usage decode(const JsonReader& r);
};
template <>
struct JsonCoder<DropboxProvider::SearchResult> {
  static DropboxProvider::SearchResult decode(const JsonReader& r);
};
template <>
struct JsonCoder<DropboxProvider::Start> {
  static DropboxProvider::Start decode(const JsonReader& r);
};
template <>
struct JsonCoder<DropboxProvider::Deleted> {
  static DropboxProvider::Deleted decode(const JsonReader&) { return {}; }
};
template <>
struct JsonCoder<DropboxProvider::LatestCursor> {
  static DropboxProvider::LatestCursor decode(const JsonReader& r);
};
template <>
struct JsonCoder<DropboxProvider::Link> {
  static DropboxProvider::Link decode(const JsonReader& r);
};
template <>
struct JsonCoder<DropboxProvider::Entry> {
  static DropboxProvider::Entry decode(const JsonReader& r);
};

}  // namespace qm
