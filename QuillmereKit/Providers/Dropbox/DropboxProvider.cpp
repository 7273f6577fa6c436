#include "QuillmereKit/Providers/Dropbox/DropboxProvider.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "Platform/Digest.h"
#include "Platform/FileIO.h"
#include "Platform/Http/BodyWatcher.h"
#include "Platform/Http/CurlTransport.h"
#include "Platform/Http/RequestChecks.h"
#include "Platform/Task.h"
#include "Platform/TextCase.h"
#include "QuillmereKit/Auth/RequestEncoding.h"
#include "QuillmereKit/Auth/ServiceEndpoints.h"

namespace qm {
namespace {

using Body = AuthorizedHTTPClient::Body;

constexpr const char* kNameNotAllowed = "That name isn't allowed by Dropbox.";
constexpr const char* kDestinationPathUnknown = "The destination folder's Dropbox path is unknown.";
constexpr const char* kItemPathUnknown = "The item's Dropbox path is unknown.";
constexpr const char* kUploadMetadataUnreadable = "Upload finished but the file metadata couldn't be read.";
constexpr const char* kNameTaken = "An item with that name already exists.";

// The service reads "/" and "\/" alike; writing the escaped form keeps the text identical to what the
// other clients of the account send.
std::string escapingSlashes(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// Compact JSON of a request body. Throws DecodingError for a string that is not valid UTF-8.
std::string jsonText(const Json& value) { return escapingSlashes(dumpJson(value)); }

void appendUnitEscape(std::string& out, unsigned unit) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit & 0xFFFFu);
  out += buffer;
}

// New Dropbox paths are built from names: a name that is empty, "." or "..", or holds "/" or NUL would
// silently name another place (a Google Drive folder "2024/25" would become two nested folders).
void checkName(const std::string& name) {
  if (!isSafePathComponent(name) || !isValidUtf8(name)) throw CloudError::invalidName(kNameNotAllowed);
}

// The path without its last component, as a path-string operation gives it (a trailing "/" ignored);
// the root's "/" is the empty path.
std::string parentOfPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "";
  return std::string(path.substr(0, slash));
}

std::string webPrefix(bool isFolder) {
  return ServiceEndpoints::baseURL(ServiceHost::dropboxWeb) + (isFolder ? "/home/" : "/preview/");
}

std::string readChunk(int fd, std::int64_t maxBytes) {
  std::string chunk(static_cast<std::size_t>(maxBytes), '\0');
  std::size_t filled = 0;
  while (filled < chunk.size()) {
    const ssize_t n = ::read(fd, chunk.data() + filled, chunk.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read the file to upload");
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  chunk.resize(filled);
  return chunk;
}

// The service's plain-text answer to a malformed Authorization header quotes the header's value
// ("Invalid authorization value in HTTP header \"Authorization\": \"Bearer sl.…\"."). The text goes
// into an error that may be shown or logged, so the value after each "Bearer" is cut out; the rest of
// the text stays. A quoted value (which may hold blanks) runs to the quote that closes it. One pass
// over the text, so a long error body costs time in proportion to its length. (The HTTP client also
// removes the exact tokens it sent, however they are quoted.)
std::string withoutBearerValues(const std::string& text) {
  constexpr std::string_view kScheme = "bearer";
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const std::string lowered = asciiLowercased(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this has been written to `out`
  std::size_t from = 0;
  for (;;) {
    const auto found = lowered.find(kScheme, from);
    if (found == std::string::npos) break;
    const bool quoted = found > 0 && text[found - 1] == '"';
    std::size_t start = found + kScheme.size();
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    if (start == found + kScheme.size()) {
      from = start;
      continue;
    }
    std::size_t end = start;
    if (quoted) {
      while (end < text.size() && !(text[end] == '"' && (end + 1 == text.size() || text[end + 1] == '.' ||
                                                           isBlank(text[end + 1])))) {
        ++end;
      }
    } else {
      while (end < text.size() && text[end] != '"' && !isBlank(text[end])) ++end;
    }
    // "<oauth2-access-token>" in the same message is the service's own placeholder.
    const std::string_view value = std::string_view(text).substr(start, end - start);
    if (!value.empty() && value != "<oauth2-access-token>") {
      out.append(text, copied, start - copied).append("<redacted>");
      copied = end;
    }
    from = std::max(end, start + 1);
  }
  out.append(text, copied);
  return out;
}

Json sessionCursor(const std::string& sessionID, std::int64_t offset) {
  return Json{{"session_id", sessionID}, {"offset", offset}};
}

void report(const FractionProgress& progress, double fraction) {
  if (progress) progress(fraction);
}

// The service's content_hash, taken piece by piece: the SHA-256 of the SHA-256 digests of the
// bytes' 4 MiB blocks, in lower-case hex.
class ContentHasher {
 public:
  void add(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), kBlockSize - inBlock_);
      block_.add(bytes.substr(0, take));
      bytes.remove_prefix(take);
      inBlock_ += take;
      if (inBlock_ == kBlockSize) endBlock();
    }
  }
  ContentHash finish() {
    if (inBlock_ > 0) endBlock();
    return ContentHash::make(HashAlgorithm::dropboxContentHash, Digest::hex(blocks_.finish()));
  }

 private:
  static constexpr std::size_t kBlockSize = 4 * 1024 * 1024;

  void endBlock() {
    const auto digest = block_.finish();
    blocks_.add(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    inBlock_ = 0;
  }

  Digest blocks_ = Digest::sha256();
  Digest block_ = Digest::sha256();
  std::size_t inBlock_ = 0;
};

// The content_hash of a file as it is now; nothing when it cannot be read.
std::optional<ContentHash> contentHashOf(const std::filesystem::path& file) {
  ContentHasher hasher;
  if (!readInPieces(file, [&](std::string_view piece) { hasher.add(piece); })) return std::nullopt;
  return hasher.finish();
}

// Whether the item holds the file's bytes; the file is read only when the sizes agree.
bool holdsBytesOf(const CloudItem& item, const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error || item.size != static_cast<std::int64_t>(size)) return false;
  const std::optional<ContentHash> ours = contentHashOf(file);
  return ours && std::find(item.hashes.begin(), item.hashes.end(), *ours) != item.hashes.end();
}

// The content_hash of the bytes one request sends, taken while curl reads them, handed over before
// the last of them leaves. A body sent again from its start is hashed afresh; one resumed elsewhere
// has no digest to give.
class DigestWatcher final : public BodyWatcher {
 public:
  explicit DigestWatcher(DropboxProvider::BeforeLastByte beforeLastByte) : beforeLastByte_(std::move(beforeLastByte)) {}

  void startsAt(std::int64_t offset) override {
    hasher_ = ContentHasher();
    whole_ = offset == 0;
  }
  void read(std::string_view piece) override {
    if (whole_) hasher_.add(piece);
  }
  void beforeLastPiece() override { beforeLastByte_(whole_ ? std::optional(hasher_.finish()) : std::nullopt); }

 private:
  const DropboxProvider::BeforeLastByte beforeLastByte_;
  ContentHasher hasher_;
  bool whole_ = false;
};

// The commit of a new file's bytes: never renamed by the service, and never taken as done because
// the path holds the same bytes already (that may be another device's file).
Json newFileCommit(const std::string& path, const Json& mode) {
  return Json{{"path", path}, {"mode", mode}, {"autorename", false}, {"mute", false}, {"strict_conflict", true}};
}

}  // namespace

// --- Construction and the contract's constants ----------------------------------------------------

DropboxProvider::DropboxProvider(CloudAccount account, std::shared_ptr<TokenManager> tokens)
    : DropboxProvider(std::move(account), std::move(tokens), Options{}) {}

DropboxProvider::DropboxProvider(CloudAccount account, std::shared_ptr<TokenManager> tokens, Options options)
    : account_(std::move(account)),
      clock_(options.clock ? std::move(options.clock) : Clock::system()),
      http_(std::make_shared<AuthorizedHTTPClient>(
          std::move(tokens), &DropboxProvider::mapError,
          options.transport ? std::move(options.transport) : CurlTransport::shared(),
          options.sleeper ? std::move(options.sleeper) : Sleeper::real())),
      linkCache_(ContentLocationCache::create(clock_)),
      largestSingleUpload_(options.largestSingleUpload),
      uploadChunkSize_(options.uploadChunkSize > 0 ? options.uploadChunkSize : kUploadChunkSize) {}

ProviderCapabilities DropboxProvider::capabilities() const {
  return ProviderCapabilities{ProviderCapabilities::copyFiles | ProviderCapabilities::copyFolders |
                              ProviderCapabilities::contentHashes};
}

CloudItem DropboxProvider::rootFolder() const {
  return CloudItem{.accountID = account_.id,
                   .provider = ProviderKind::dropbox,
                   .remoteID = "",
                   .name = "Dropbox",
                   .isFolder = true,
                   .path = std::string()};
}

std::string DropboxProvider::apiBaseURL() { return ServiceEndpoints::baseURL(ServiceHost::dropboxAPI) + "/2/"; }

std::string DropboxProvider::contentBaseURL() { return ServiceEndpoints::baseURL(ServiceHost::dropboxContent) + "/2/"; }

// --- Requests -------------------------------------------------------------------------------------

template <class T>
T DropboxProvider::rpc(const std::string& route, const std::optional<Json>& arguments) const {
  // An RPC reply is small: a server that trickles it must not hold the caller for longer than this.
  HttpRequest request{.method = "POST",
                      .url = apiBaseURL() + route,
                      .idleTimeoutSeconds = kRequestTimeoutSeconds,
                      .deadlineSeconds = kRequestTimeoutSeconds};
  request.headers.set("Content-Type", "application/json");
  const std::string body = arguments ? jsonText(*arguments) : std::string("null");
  return http_->sendAndDecode<T>(request, Body::data(body));
}

HttpRequest DropboxProvider::contentRequest(const std::string& route, const Json& arguments) {
  // A file's contents take as long as the link allows; only an idle transfer fails.
  HttpRequest request{.method = "POST", .url = contentBaseURL() + route, .idleTimeoutSeconds = kRequestTimeoutSeconds};
  request.headers.set("Dropbox-API-Arg", headerArgument(arguments));
  return request;
}

std::string DropboxProvider::headerArgument(const Json& arguments) {
  // nlohmann keeps object keys sorted, so the text is the same for the same arguments.
  const std::string text = jsonText(arguments);
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned lead = bytes[i];
    if (lead <= 0x7E) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // The text is valid UTF-8 (dumpJson refuses anything else): decode one code point.
    unsigned codePoint = 0;
    std::size_t length = 1;
    if (lead >= 0xF0) {
      codePoint = lead & 0x07u;
      length = 4;
    } else if (lead >= 0xE0) {
      codePoint = lead & 0x0Fu;
      length = 3;
    } else if (lead >= 0xC0) {
      codePoint = lead & 0x1Fu;
      length = 2;
    } else {
      codePoint = lead;  // 0x7F
    }
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      codePoint = (codePoint << 6) | (bytes[i + k] & 0x3Fu);
    i += length;
    if (codePoint >= 0x10000) {
      const unsigned v = codePoint - 0x10000;
      appendUnitEscape(out, 0xD800 + (v >> 10));
      appendUnitEscape(out, 0xDC00 + (v & 0x3FF));
    } else {
      appendUnitEscape(out, codePoint);
    }
  }
  return out;
}

// --- Items and errors -----------------------------------------------------------------------------

std::optional<CloudItem> DropboxProvider::cloudItem(const Metadata& metadata, std::string_view defaultTag) const {
  const std::string tag = metadata.tag.value_or(std::string(defaultTag));
  if ((tag != "file" && tag != "folder") || !metadata.id) return std::nullopt;
  const bool isFolder = tag == "folder";
  CloudItem item{.accountID = account_.id,
                 .provider = ProviderKind::dropbox,
                 .remoteID = *metadata.id,
                 .name = metadata.name,
                 .isFolder = isFolder,
                 .size = metadata.size,
                 .modifiedAt = parseISO8601Date(metadata.server_modified)};
  if (!isFolder) item.revision = metadata.rev;
  if (metadata.path_display) {
    item.parentIDs = {parentOfPath(*metadata.path_display)};
    item.path = metadata.path_display;
    item.webURL = webURL(*metadata.path_display, isFolder);
  }
  if (metadata.content_hash) {
    item.hashes = {ContentHash::make(HashAlgorithm::dropboxContentHash, *metadata.content_hash)};
  }
  return item;
}

std::string DropboxProvider::webURL(std::string_view path, bool isFolder) {
  std::string joined;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) {
      if (!joined.empty()) joined += '/';
      joined += percentEncoded(piece);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return webPrefix(isFolder) + joined;
}

CloudError DropboxProvider::mapError(std::int64_t status, const std::string& fullBody) {
  // Error replies are short; only their start is looked at, however much a server sends.
  constexpr std::size_t kLookedAtBytes = 64 * 1024;
  const std::string body = fullBody.substr(0, kLookedAtBytes);
  std::optional<std::string> summary;
  try {
    summary = decodeJson<ErrorBody>(std::string_view(body)).error_summary;
  } catch (const DecodingError&) {
  }
  if (!summary) summary = isValidUtf8(body) ? body : std::string();
  summary = withoutBearerValues(*summary);

  // An id or path argument the service can't take as one (say, an id of another service) names no
  // item. The reply is plain text, and its wording is all there is to go by.
  if (status == 400 && summary->find("did not match pattern") != std::string::npos &&
      summary->find("path: '") != std::string::npos) {
    return CloudError::notFound();
  }

  struct Row {
    const char* text;
    CloudError (*make)();
  };
  static const Row kRows[] = {
      {"not_found", [] { return CloudError::notFound(); }},
      {"insufficient_space", [] { return CloudError::quotaExceeded(); }},
      // What moves and copies answer for a full account.
      {"insufficient_quota", [] { return CloudError::quotaExceeded(); }},
      {"conflict", [] { return CloudError::conflict(kNameTaken); }},
      {"too_many_write_operations", [] { return CloudError::rateLimited(); }},
      {"too_many_requests", [] { return CloudError::rateLimited(); }},
      {"disallowed_name", [] { return CloudError::invalidName(kNameNotAllowed); }},
      {"malformed_path", [] { return CloudError::invalidName(kNameNotAllowed); }},
      {"cant_copy_shared_folder",
       [] { return CloudError::unsupported("Dropbox doesn't allow this operation on shared folders."); }},
      {"cant_move_shared_folder",
       [] { return CloudError::unsupported("Dropbox doesn't allow this operation on shared folders."); }},
      {"expired_access_token", [] { return CloudError::reauthenticationRequired(ProviderKind::dropbox); }},
      {"invalid_access_token", [] { return CloudError::reauthenticationRequired(ProviderKind::dropbox); }},
  };
  for (const auto& row : kRows) {
    if (summary->find(row.text) != std::string::npos) return row.make();
  }
  const int code = static_cast<int>(status);
  return summary->empty() ? CloudError::http(code, "") : CloudError::http(code, "Dropbox: " + *summary);
}

// --- Browsing ---------------------------------------------------------------------------------------

AccountProfile DropboxProvider::fetchProfile() {
  const auto account = rpc<Account>("users/get_current_account", std::nullopt);
  return AccountProfile{
      .providerUserID = account.account_id, .email = account.email, .displayName = account.name.display_name};
}

StorageQuota DropboxProvider::fetchQuota() {
  const auto usage = rpc<Usage>("users/get_space_usage", std::nullopt);
  return StorageQuota{.used = usage.used, .total = usage.allocation.allocated};
}

CloudPage DropboxProvider::list(const CloudItem& folder, const std::optional<std::string>& pageToken) {
  const ListResult result =
      pageToken ? rpc<ListResult>("files/list_folder/continue", Json{{"cursor", *pageToken}})
                : rpc<ListResult>(
                      "files/list_folder",
                      Json{{"path", folder.remoteID}, {"limit", kListLimit}, {"include_non_downloadable_files", true}});
  std::vector<std::string> skipped = result.skipped;
  // The folder's path as the service knows it, lower-cased. The item may be older than a rename on
  // the service: the path is fetched afresh before an entry is taken to lie elsewhere.
  std::optional<std::string> folderPath;
  if (folder.path) folderPath = unicodeLowercased(*folder.path);
  bool fetchedPath = folder.remoteID.empty();  // the root's path never changes
  const auto inFolder = [&](const std::string& path) {
    const std::string parent = unicodeLowercased(parentOfPath(path));
    if (parent == folderPath) return true;
    if (fetchedPath) return false;
    fetchedPath = true;
    const std::optional<std::string> current = fetchItem(folder.remoteID).path;
    folderPath = current ? std::optional(unicodeLowercased(*current)) : std::nullopt;
    return parent == folderPath;
  };
  CloudPage page;
  for (const auto& entry : result.entries) {
    auto item = cloudItem(entry, "file");
    if (!item) continue;
    if (entry.path_display && !inFolder(*entry.path_display)) {
      skipped.push_back("its path lies outside the folder listed");
      continue;
    }
    page.items.push_back(std::move(*item));
  }
  logSkippedEntries(folder.name, skipped);
  if (result.has_more) page.nextPageToken = result.cursor;
  return page;
}

std::vector<CloudItem> DropboxProvider::search(const std::string& query) {
  const auto result = rpc<SearchResult>(
      "files/search_v2",
      Json{{"query", query}, {"options", Json{{"max_results", kSearchLimit}, {"file_status", "active"}}}});
  std::vector<CloudItem> items;
  for (const auto& match : result.matches) {
    if (!match.metadata.metadata) continue;
    if (auto item = cloudItem(*match.metadata.metadata, "file")) items.push_back(std::move(*item));
  }
  return items;
}

std::vector<CloudItem> DropboxProvider::enumerateAllFiles(const CountProgress& progress) {
  std::vector<CloudItem> files;
  ListResult page =
      rpc<ListResult>("files/list_folder", Json{{"path", ""}, {"recursive", true}, {"limit", kListLimit}});
  for (;;) {
    Task::checkCancellation();
    for (const auto& entry : page.entries) {
      auto item = cloudItem(entry, "file");
      if (item && !item->isFolder) files.push_back(std::move(*item));
    }
    if (progress) progress(static_cast<int>(files.size()));
    if (!page.has_more) return files;
    page = rpc<ListResult>("files/list_folder/continue", Json{{"cursor", page.cursor}});
  }
}

CloudItem DropboxProvider::changedItem(const MetadataResult& result, bool isFolder, const char* missingMessage) const {
  auto item = cloudItem(result.metadata, isFolder ? "folder" : "file");
  if (!item) throw CloudError::invalidResponse(missingMessage);
  return std::move(*item);
}

CloudItem DropboxProvider::createFolder(const std::string& name, const CloudItem& parent) {
  if (!parent.path) throw CloudError::invalidResponse(kDestinationPathUnknown);
  checkName(name);
  const auto result =
      rpc<MetadataResult>("files/create_folder_v2", Json{{"path", *parent.path + "/" + name}, {"autorename", false}});
  return changedItem(result, true, "Missing folder metadata.");
}

CloudItem DropboxProvider::rename(const CloudItem& item, const std::string& newName) {
  if (!item.path) throw CloudError::invalidResponse(kItemPathUnknown);
  checkName(newName);
  const auto result = rpc<MetadataResult>(
      "files/move_v2",
      Json{{"from_path", item.remoteID}, {"to_path", parentOfPath(*item.path) + "/" + newName}, {"autorename", false}});
  return changedItem(result, item.isFolder, "Missing metadata.");
}

CloudItem DropboxProvider::move(const CloudItem& item, const CloudItem& destination) {
  if (!destination.path) throw CloudError::invalidResponse(kDestinationPathUnknown);
  checkName(item.name);
  const auto result = rpc<MetadataResult>(
      "files/move_v2",
      Json{{"from_path", item.remoteID}, {"to_path", *destination.path + "/" + item.name}, {"autorename", false}});
  return changedItem(result, item.isFolder, "Missing metadata.");
}

std::optional<CloudItem> DropboxProvider::copy(const CloudItem& item, const CloudItem& destination) {
  if (!destination.path) throw CloudError::invalidResponse(kDestinationPathUnknown);
  checkName(item.name);
  const auto result = rpc<MetadataResult>(
      "files/copy_v2",
      Json{{"from_path", item.remoteID}, {"to_path", *destination.path + "/" + item.name}, {"autorename", false}});
  return changedItem(result, item.isFolder, "Missing metadata.");
}

void DropboxProvider::deleteItem(const CloudItem& item) {
  rpc<Deleted>("files/delete_v2", Json{{"path", item.remoteID}});
}

void DropboxProvider::deleteIfUnchanged(const CloudItem& item) {
  if (!item.revision) return deleteItem(item);
  rpc<Deleted>("files/delete_v2", Json{{"path", item.remoteID}, {"parent_rev", *item.revision}});
}

// --- Download ---------------------------------------------------------------------------------------

std::filesystem::path DropboxProvider::download(const CloudItem& item, const std::filesystem::path& folder, bool,
                                                const FractionProgress& progress) {
  if (item.isFolder) throw CloudError::unsupported("Folders are downloaded item by item.");
  // Without a Content-Type: the service refuses one on downloads.
  const HttpRequest request = contentRequest("files/download", Json{{"path", item.remoteID}});
  // Named only once its bytes are in, never over a file that appeared in the folder meanwhile.
  return http_->downloadToNewFile(request, folder, item.name, true, progress);
}

// --- Upload -----------------------------------------------------------------------------------------

CloudItem DropboxProvider::upload(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                                  const FractionProgress& progress) {
  if (!parent.path) throw CloudError::invalidResponse(kDestinationPathUnknown);
  checkName(name);
  const Json commit{{"path", *parent.path + "/" + name}, {"mode", "add"}, {"autorename", true}, {"mute", false}};
  return uploadFile(file, commit, progress);
}

std::optional<ContentHash> DropboxProvider::newFileAttemptHash(const std::filesystem::path& file) {
  return contentHashOf(file);
}

CloudItem DropboxProvider::uploadNewFile(const std::filesystem::path& file, const std::string& name,
                                         const CloudItem& parent, const std::optional<std::string>&,
                                         const std::optional<NewFileClaim>& earlier, const BeforeCreate& beforeCreate,
                                         const FractionProgress& progress) {
  if (!parent.path) throw CloudError::invalidResponse(kDestinationPathUnknown);
  checkName(name);
  const std::string folder = *parent.path + "/";
  return createInSeries(
      NameSeries{.name = [&](int n) { return n == 1 ? name : markedName(name, "(" + std::to_string(n) + ")"); },
                 .settleClaimed =
                     [&](const std::string& sent, const BeforeLastByte& beforeLastByte) {
                       return settleClaimed(file, folder + sent, *earlier, beforeLastByte, progress);
                     },
                 .create =
                     [&](const std::string& sent, const BeforeLastByte& beforeLastByte) {
                       return uploadFile(file, newFileCommit(folder + sent, "add"), progress, beforeLastByte);
                     }},
      earlier, beforeCreate);
}

CloudItem DropboxProvider::settleClaimed(const std::filesystem::path& file, const std::string& path,
                                         const NewFileClaim& earlier, const BeforeLastByte& beforeLastByte,
                                         const FractionProgress& progress) {
  if (auto item = takeOverClaimed(file, path, earlier, beforeLastByte, progress)) return std::move(*item);
  try {
    return uploadFile(file, newFileCommit(path, "add"), progress, beforeLastByte);
  } catch (const CloudError& error) {
    if (error.kind() != CloudError::Case::conflict) throw;
  }
  // Taken since it was looked at: by the earlier attempt's request, landing late, perhaps.
  if (auto item = takeOverClaimed(file, path, earlier, beforeLastByte, progress)) return std::move(*item);
  throw CloudError::conflict(kNameTaken);
}

std::optional<CloudItem> DropboxProvider::takeOverClaimed(const std::filesystem::path& file, const std::string& path,
                                                          const NewFileClaim& earlier,
                                                          const BeforeLastByte& beforeLastByte,
                                                          const FractionProgress& progress) {
  const std::optional<Metadata> there = metadataAt(path);
  if (!there) return std::nullopt;
  std::optional<CloudItem> item = cloudItem(*there, "file");
  // Only what the claim names is this file: another file is not taken for holding these bytes.
  if (!item || item->isFolder || !earlier.names(*item)) throw CloudError::conflict(kNameTaken);
  if (holdsBytesOf(*item, file)) return item;
  if (!item->revision) throw CloudError::conflict(kNameTaken);
  // Written at the revision looked at only: a file changed since then is no longer ours.
  return uploadFile(file, newFileCommit(path, Json{{".tag", "update"}, {"update", *item->revision}}), progress,
                    beforeLastByte);
}

std::optional<DropboxProvider::Metadata> DropboxProvider::metadataAt(const std::string& path) const {
  try {
    return rpc<Metadata>("files/get_metadata", Json{{"path", path}});
  } catch (const CloudError& error) {
    if (error.kind() != CloudError::Case::notFound) throw;
    return std::nullopt;
  }
}

std::optional<CloudItem> DropboxProvider::claimedFile(const CloudItem& folder, const NewFileClaim& claim) {
  if (!folder.path) throw CloudError::invalidResponse(kDestinationPathUnknown);
  // A name that could not have been sent names no file here.
  if (!isSafePathComponent(claim.name) || !isValidUtf8(claim.name)) return std::nullopt;
  const std::optional<Metadata> there = metadataAt(*folder.path + "/" + claim.name);
  std::optional<CloudItem> item = there ? cloudItem(*there, "file") : std::nullopt;
  if (!item || !claim.names(*item)) return std::nullopt;
  return item;
}

CloudItem DropboxProvider::replaceContents(const CloudItem& item, const std::filesystem::path& file,
                                           const FractionProgress& progress) {
  if (!item.path) throw CloudError::invalidResponse(kItemPathUnknown);
  // With the revision known, the write lands only on that file: if another file took the path
  // meanwhile the service answers a conflict, and if the path is empty (the file was renamed or moved)
  // it creates a new file, which the caller sees by its id.
  const Json mode = item.revision ? Json{{".tag", "update"}, {"update", *item.revision}} : Json("overwrite");
  const Json commit{{"path", *item.path}, {"mode", mode}, {"autorename", false}, {"mute", false}};
  return uploadFile(file, commit, progress);
}

CloudItem DropboxProvider::uploadedItem(const std::string& replyBody) const {
  std::optional<CloudItem> item;
  try {
    item = cloudItem(AuthorizedHTTPClient::decodeReply<Metadata>(replyBody), "file");
  } catch (const CloudError&) {
  }
  if (!item) throw CloudError::invalidResponse(kUploadMetadataUnreadable);
  return std::move(*item);
}

CloudItem DropboxProvider::uploadFile(const std::filesystem::path& file, const Json& commit,
                                      const FractionProgress& progress, const BeforeLastByte& beforeLastByte) {
  // The size is read once: a file that changes size later does not switch paths.
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (!error && static_cast<std::int64_t>(size) > largestSingleUpload_) {
    return uploadInSession(file, static_cast<std::int64_t>(size), commit, progress, beforeLastByte);
  }
  HttpRequest request = contentRequest("files/upload", commit);
  request.headers.set("Content-Type", "application/octet-stream");
  const Body body = beforeLastByte ? Body::file(file, std::make_shared<DigestWatcher>(beforeLastByte)) : Body::file(file);
  const auto reply = http_->send(request, body, true, progress);
  return uploadedItem(reply.body);
}

CloudItem DropboxProvider::uploadInSession(const std::filesystem::path& file, std::int64_t size, const Json& commit,
                                           const FractionProgress& progress, const BeforeLastByte& beforeLastByte) {
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "cannot open the file to upload");

  const auto sendChunk = [&](const std::string& route, const Json& arguments, std::string chunk) {
    HttpRequest request = contentRequest(route, arguments);
    request.headers.set("Content-Type", "application/octet-stream");
    return http_->send(request, Body::data(std::move(chunk)), true, {});
  };

  // The session's bytes are hashed as they are read, so a digest costs the upload no read of its own.
  std::optional<ContentHasher> hasher;
  if (beforeLastByte) hasher.emplace();
  const auto nextChunk = [&] {
    std::string read = readChunk(fd.get(), uploadChunkSize_);
    if (hasher) hasher->add(read);
    return read;
  };

  std::string chunk = nextChunk();
  std::int64_t offset = static_cast<std::int64_t>(chunk.size());
  const auto started = sendChunk("files/upload_session/start", Json{{"close", false}}, std::move(chunk));
  std::string sessionID;
  try {
    sessionID = AuthorizedHTTPClient::decodeReply<Start>(started.body).session_id;
  } catch (const CloudError&) {
    throw CloudError::invalidResponse("Dropbox didn't start an upload session.");
  }
  report(progress, static_cast<double>(offset) / static_cast<double>(size));

  while (offset < size) {
    Task::checkCancellation();
    chunk = nextChunk();
    if (chunk.empty()) break;
    const std::int64_t end = offset + static_cast<std::int64_t>(chunk.size());
    if (end < size) {
      sendChunk("files/upload_session/append_v2", Json{{"cursor", sessionCursor(sessionID, offset)}, {"close", false}},
                std::move(chunk));
      offset = end;
      report(progress, static_cast<double>(offset) / static_cast<double>(size));
      continue;
    }
    // The chunk that reaches (or, for a file that grew, passes) the recorded size finishes the session;
    // anything after it is not uploaded. Only the finish makes the file.
    if (beforeLastByte) beforeLastByte(hasher->finish());
    const auto finished =
        sendChunk("files/upload_session/finish", Json{{"cursor", sessionCursor(sessionID, offset)}, {"commit", commit}},
                  std::move(chunk));
    report(progress, 1.0);
    return uploadedItem(finished.body);
  }
  throw CloudError::invalidResponse("The file changed size while uploading.");
}

// --- Item refresh, change feed, temporary links -----------------------------------------------------

CloudItem DropboxProvider::fetchItem(const std::string& remoteID) {
  const auto metadata = rpc<Metadata>("files/get_metadata", Json{{"path", remoteID}});
  auto item = cloudItem(metadata, "file");
  if (!item) throw CloudError::notFound();
  return std::move(*item);
}

std::string DropboxProvider::latestChangeToken() {
  return rpc<LatestCursor>("files/list_folder/get_latest_cursor",
                           Json{{"path", ""}, {"recursive", true}, {"include_deleted", true}})
      .cursor;
}

ChangeBatch DropboxProvider::changes(const std::string& token) {
  HttpRequest request{.method = "POST",
                      .url = apiBaseURL() + "files/list_folder/continue",
                      .idleTimeoutSeconds = kChangesTimeoutSeconds,
                      .deadlineSeconds = kChangesTimeoutSeconds};
  request.headers.set("Content-Type", "application/json");
  AuthorizedHTTPClient::Reply reply;
  try {
    reply = http_->send(request, Body::data(jsonText(Json{{"cursor", token}})), true, {});
  } catch (const CloudError& error) {
    if (error.kind() == CloudError::Case::http && error.status() == 409 &&
        error.message().find("reset") != std::string::npos) {
      throw CloudError::changeTokenExpired();
    }
    throw;
  }

  // A page that does not decode is a DecodingError, not a CloudError: the reply came, but it is not
  // what the service sends.
  const Json document = parseServiceJson(reply.body);
  const JsonReader root(document);
  ChangeBatch batch{.nextToken = root.required<std::string>("cursor"), .hasMore = root.required<bool>("has_more")};
  // Each entry read twice, as metadata and for its tag; one that does not read either way is left out.
  std::vector<std::string> skipped;
  for (const JsonReader& element : root.member("entries").elements()) {
    std::optional<Metadata> entry;
    std::optional<Entry> tag;
    try {
      entry = element.as<Metadata>();
      tag = element.as<Entry>();
    } catch (const DecodingError& e) {
      skipped.emplace_back(e.what());
      continue;
    }
    if (tag->tag == "deleted") {
      if (tag->path_lower) {
        batch.deletedPaths.push_back(*tag->path_lower);
      } else if (entry->path_display) {
        batch.deletedPaths.push_back(unicodeLowercased(*entry->path_display));
      }
    } else if (auto item = cloudItem(*entry, "file")) {
      batch.updated.push_back(std::move(*item));
    }
  }
  logSkippedEntries("the change feed", skipped);
  return batch;
}

ContentLocation DropboxProvider::contentLocation(const CloudItem& item) {
  const auto link = rpc<Link>("files/get_temporary_link", Json{{"path", item.remoteID}}).link;
  // A pre-authorised link: https only (plain http only to a loopback host), and never with the token.
  if (!isAllowedURL(link)) throw CloudError::invalidResponse("Dropbox returned an invalid link.");
  return ContentLocation{
      .url = link, .authorize = false, .expires = clock_->now().addingSeconds(kTemporaryLinkLifetimeSeconds)};
}

// --- Wire records -----------------------------------------------------------------------------------

DropboxProvider::Metadata JsonCoder<DropboxProvider::Metadata>::decode(const JsonReader& r) {
  return DropboxProvider::Metadata{.tag = r.optional<std::string>(".tag"),
                                   .id = r.optional<std::string>("id"),
                                   .name = r.required<std::string>("name"),
                                   .path_display = r.optional<std::string>("path_display"),
                                   .size = r.optional<std::int64_t>("size"),
                                   .server_modified = r.optional<std::string>("server_modified"),
                                   .content_hash = r.optional<std::string>("content_hash"),
                                   .rev = r.optional<std::string>("rev")};
}

DropboxProvider::ListResult JsonCoder<DropboxProvider::ListResult>::decode(const JsonReader& r) {
  DropboxProvider::ListResult result{.cursor = r.required<std::string>("cursor"),
                                     .has_more = r.required<bool>("has_more")};
  result.entries = r.decodableElements<DropboxProvider::Metadata>("entries", result.skipped);
  return result;
}

DropboxProvider::MetadataResult JsonCoder<DropboxProvider::MetadataResult>::decode(const JsonReader& r) {
  return DropboxProvider::MetadataResult{.metadata = r.required<DropboxProvider::Metadata>("metadata")};
}

DropboxProvider::ErrorBody JsonCoder<DropboxProvider::ErrorBody>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return DropboxProvider::ErrorBody{.error_summary = r.optional<std::string>("error_summary")};
}

DropboxProvider::Account JsonCoder<DropboxProvider::Account>::decode(const JsonReader& r) {
  const JsonReader name = r.member("name");
  return DropboxProvider::Account{.account_id = r.required<std::string>("account_id"),
                                  .email = r.required<std::string>("email"),
                                  .name = {.display_name = name.required<std::string>("display_name")}};
}

DropboxProvider::Usage JsonCoder<DropboxProvider::Usage>::decode(const JsonReader& r) {
  const JsonReader allocation = r.member("allocation");
  return DropboxProvider::Usage{.used = r.required<std::int64_t>("used"),
                                .allocation = {.tag = allocation.required<std::string>(".tag"),
                                               .allocated = allocation.optional<std::int64_t>("allocated")}};
}

DropboxProvider::SearchResult JsonCoder<DropboxProvider::SearchResult>::decode(const JsonReader& r) {
  DropboxProvider::SearchResult result;
  for (const auto& match : r.member("matches").elements()) {
    const JsonReader wrapper = match.member("metadata");
    if (!wrapper.value().is_object()) wrapper.fail("an object");
    result.matches.push_back({.metadata = {.metadata = wrapper.optional<DropboxProvider::Metadata>("metadata")}});
  }
  return result;
}

DropboxProvider::Start JsonCoder<DropboxProvider::Start>::decode(const JsonReader& r) {
  return DropboxProvider::Start{.session_id = r.required<std::string>("session_id")};
}

DropboxProvider::LatestCursor JsonCoder<DropboxProvider::LatestCursor>::decode(const JsonReader& r) {
  return DropboxProvider::LatestCursor{.cursor = r.required<std::string>("cursor")};
}

DropboxProvider::Link JsonCoder<DropboxProvider::Link>::decode(const JsonReader& r) {
  return DropboxProvider::Link{.link = r.required<std::string>("link")};
}

DropboxProvider::Entry JsonCoder<DropboxProvider::Entry>::decode(const JsonReader& r) {
  return DropboxProvider::Entry{.tag = r.required<std::string>(".tag"),
                                .path_lower = r.optional<std::string>("path_lower")};
}

}  // namespace qm
