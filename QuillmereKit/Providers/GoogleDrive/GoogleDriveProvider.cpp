#include "QuillmereKit/Providers/GoogleDrive/GoogleDriveProvider.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <system_error>

#include "Platform/Digest.h"
#include "Platform/Http/CurlTransport.h"
#include "Platform/Task.h"
#include "Platform/TextCase.h"
#include "QuillmereKit/Auth/ServiceEndpoints.h"
#include "QuillmereKit/Model/FileNaming.h"
#include "QuillmereKit/Model/PageTokenGuard.h"
#include "QuillmereKit/State/HiddenItems.h"

namespace qm {

namespace {

using GFile = GoogleDriveProvider::GFile;

constexpr ProviderCapabilities kCapabilities{ProviderCapabilities::copyFiles | ProviderCapabilities::nativeStar |
                                             ProviderCapabilities::recentFiles |
                                             ProviderCapabilities::contentHashes};
constexpr int kListPageSize = 1000;
constexpr int kSearchPageSize = 200;
constexpr int kStarredPageSize = 500;
constexpr const char* kFolderQuery = "mimeType = 'application/vnd.google-apps.folder' and trashed = false";
constexpr const char* kNameOrder = "folder,name_natural";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A byte count sent as text: digits with an optional leading "+". Anything else, a value that does not
// fit in 64 bits, and a negative count (which no file has) give nothing.
std::optional<std::int64_t> parseByteCount(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A signed decimal 64-bit number (an optional "+" or "-", then digits), as the quota fields are read.
std::optional<std::int64_t> parseSignedNumber(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || negative) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string normalized = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(normalized.data(), normalized.data() + normalized.size(), value);
  if (ec != std::errc() || end != normalized.data() + normalized.size()) return std::nullopt;
  return value;
}

// An absolute URL: a scheme, ":", then only characters a URL may hold.
bool isURL(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto schemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  if (!std::isalpha(static_cast<unsigned char>(text[0])) ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), schemeChar)) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) return false;
    if (c == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(text[i + 2])))) {
      return false;
    }
  }
  return true;
}

// Statuses that say a change token is no longer accepted.
bool isExpiredToken(const CloudError& error) {
  return error.kind() == CloudError::Case::notFound ||
         (error.kind() == CloudError::Case::http && error.status() == 400);
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Wire records

GFile JsonCoder<GFile>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return GFile{
      .id = r.required<std::string>("id"),
      .name = r.required<std::string>("name"),
      .mimeType = r.optional<std::string>("mimeType"),
      .size = r.optional<std::string>("size"),
      .modifiedTime = r.optional<std::string>("modifiedTime"),
      .parents = r.optional<std::vector<std::string>>("parents"),
      .md5Checksum = r.optional<std::string>("md5Checksum"),
      .sha1Checksum = r.optional<std::string>("sha1Checksum"),
      .sha256Checksum = r.optional<std::string>("sha256Checksum"),
      .starred = r.optional<bool>("starred"),
      .webViewLink = r.optional<std::string>("webViewLink"),
      .trashed = r.optional<bool>("trashed"),
  };
}

GFile::Parents JsonCoder<GFile::Parents>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return GFile::Parents{.parents = r.optional<std::vector<std::string>>("parents")};
}

GoogleDriveProvider::GFileList JsonCoder<GoogleDriveProvider::GFileList>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  GoogleDriveProvider::GFileList list{.nextPageToken = r.optional<std::string>("nextPageToken")};
  list.files = r.decodableElements<GFile>("files", list.skipped);
  return list;
}

GoogleDriveProvider::GErrorEnvelope::R JsonCoder<GoogleDriveProvider::GErrorEnvelope::R>::decode(
    const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {.reason = r.optional<std::string>("reason")};
}

GoogleDriveProvider::GErrorEnvelope JsonCoder<GoogleDriveProvider::GErrorEnvelope>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  const JsonReader e = r.member("error");
  if (!e.value().is_object()) e.fail("an object");
  return GoogleDriveProvider::GErrorEnvelope{.error = {
                                                 .code = e.optional<std::int64_t>("code"),
                                                 .message = e.optional<std::string>("message"),
                                                 .errors = e.optional<std::vector<GoogleDriveProvider::GErrorEnvelope::R>>(
                                                     "errors"),
                                             }};
}

GoogleDriveProvider::AboutUser JsonCoder<GoogleDriveProvider::AboutUser>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  const JsonReader user = r.member("user");
  if (!user.value().is_object()) user.fail("an object");
  return {.user = {
              .displayName = user.optional<std::string>("displayName"),
              .emailAddress = user.optional<std::string>("emailAddress"),
              .permissionId = user.optional<std::string>("permissionId"),
          }};
}

GoogleDriveProvider::AboutQuota JsonCoder<GoogleDriveProvider::AboutQuota>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  const JsonReader quota = r.member("storageQuota");
  if (!quota.value().is_object()) quota.fail("an object");
  return {.storageQuota = {
              .limit = quota.optional<std::string>("limit"),
              .usage = quota.optional<std::string>("usage"),
          }};
}

GoogleDriveProvider::RootID JsonCoder<GoogleDriveProvider::RootID>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {.id = r.required<std::string>("id")};
}

GoogleDriveProvider::StartPageToken JsonCoder<GoogleDriveProvider::StartPageToken>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {.startPageToken = r.required<std::string>("startPageToken")};
}

GoogleDriveProvider::Change JsonCoder<GoogleDriveProvider::Change>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {
      .fileId = r.optional<std::string>("fileId"),
      .removed = r.optional<bool>("removed"),
      .file = r.optional<GFile>("file"),
  };
}

GoogleDriveProvider::ChangeList JsonCoder<GoogleDriveProvider::ChangeList>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  GoogleDriveProvider::ChangeList list{
      .nextPageToken = r.optional<std::string>("nextPageToken"),
      .newStartPageToken = r.optional<std::string>("newStartPageToken"),
  };
  list.changes = r.decodableElements<GoogleDriveProvider::Change>("changes", list.skipped);
  return list;
}

// -----------------------------------------------------------------------------------------------
// Construction and building blocks

GoogleDriveProvider::GoogleDriveProvider(CloudAccount account, std::shared_ptr<TokenManager> tokens,
                                         Options options)
    : account_(std::move(account)),
      http_(std::make_shared<AuthorizedHTTPClient>(
          std::move(tokens), &GoogleDriveProvider::mapError,
          options.transport ? std::move(options.transport) : CurlTransport::shared(),
          options.sleeper ? std::move(options.sleeper) : Sleeper::real())),
      linkCache_(ContentLocationCache::create(options.clock ? std::move(options.clock) : Clock::system())) {}

ProviderCapabilities GoogleDriveProvider::capabilities() const { return kCapabilities; }

CloudItem GoogleDriveProvider::rootFolder() const {
  return CloudItem{
      .accountID = account_.id,
      .provider = ProviderKind::googleDrive,
      .remoteID = "root",
      .name = "My Drive",
      .isFolder = true,
      .mimeType = std::string(kFolderMimeType),
  };
}

std::string GoogleDriveProvider::apiBaseURL() { return ServiceEndpoints::url(ServiceHost::googleAPI, "/drive/v3"); }

std::string GoogleDriveProvider::uploadBaseURL() {
  return ServiceEndpoints::url(ServiceHost::googleAPI, "/upload/drive/v3/files");
}

std::string GoogleDriveProvider::pathSegment(std::string_view id) { return percentEncoded(id); }

std::string GoogleDriveProvider::url(std::string_view path, QueryParameters query) {
  if (startsWith(path, "files") && query.count("supportsAllDrives") == 0) query["supportsAllDrives"] = "true";
  return appendingQuery(apiBaseURL() + "/" + std::string(path), query);
}

HttpRequest GoogleDriveProvider::request(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.idleTimeoutSeconds = kRequestTimeoutSeconds;
  // An API reply is small: a server that trickles it must not hold the caller for longer than this.
  request.deadlineSeconds = kRequestTimeoutSeconds;
  return request;
}

HttpRequest GoogleDriveProvider::transferRequest(std::string method, std::string url) {
  // A file's contents take as long as the link allows; only an idle transfer fails.
  HttpRequest request = GoogleDriveProvider::request(std::move(method), std::move(url));
  request.deadlineSeconds = 0;
  return request;
}

std::pair<HttpRequest, AuthorizedHTTPClient::Body> GoogleDriveProvider::jsonRequest(std::string method,
                                                                                  std::string url,
                                                                                  const Json& body) {
  std::string text;
  try {
    text = dumpJson(body);
  } catch (const DecodingError&) {
    // Sent without its body the request would still do something (an "Untitled" item, a "Copy of"
    // copy, a rename that keeps the old name), so nothing is sent at all.
    throw CloudError::unsupported("The name can't be sent to Google Drive because it isn't valid UTF-8.");
  }
  HttpRequest request = GoogleDriveProvider::request(std::move(method), std::move(url));
  request.headers.set("Content-Type", "application/json");
  return {std::move(request), AuthorizedHTTPClient::Body::data(std::move(text))};
}

GoogleDriveProvider::GFileList GoogleDriveProvider::listFiles(const std::string& query,
                                                              const std::optional<std::string>& pageToken,
                                                              const std::optional<std::string>& orderBy,
                                                              int pageSize) const {
  const std::string target = url("files", {
                                              {"q", query},
                                              {"fields", std::string(listFields)},
                                              {"pageSize", std::to_string(pageSize)},
                                              {"pageToken", pageToken},
                                              {"orderBy", orderBy},
                                              {"spaces", "drive"},
                                              {"includeItemsFromAllDrives", "true"},
                                          });
  GFileList page = http_->sendAndDecode<GFileList>(request("GET", target));
  logSkippedEntries("a listing", page.skipped);
  return page;
}

std::string GoogleDriveProvider::escapedQueryValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return out;
}

CloudItem GoogleDriveProvider::cloudItem(const GFile& file) const {
  CloudItem item{
      .accountID = account_.id,
      .provider = ProviderKind::googleDrive,
      .remoteID = file.id,
      .name = file.name,
      .isFolder = file.mimeType && *file.mimeType == kFolderMimeType,
      .size = parseByteCount(file.size),
      .modifiedAt = parseISO8601Date(file.modifiedTime),
      .mimeType = file.mimeType,
      .parentIDs = reachable_.reachableParents(file.parents.value_or(std::vector<std::string>{})),
      .isStarredRemotely = file.starred.value_or(false),
  };
  if (file.md5Checksum) item.hashes.push_back(ContentHash::make(HashAlgorithm::md5, *file.md5Checksum));
  if (file.sha1Checksum) item.hashes.push_back(ContentHash::make(HashAlgorithm::sha1, *file.sha1Checksum));
  if (file.sha256Checksum) item.hashes.push_back(ContentHash::make(HashAlgorithm::sha256, *file.sha256Checksum));
  if (file.webViewLink && isURL(*file.webViewLink)) item.webURL = *file.webViewLink;
  return item;
}

std::set<std::string> GoogleDriveProvider::hiddenIDs() const { return HiddenItems::ids(account_.id); }

std::vector<GFile> GoogleDriveProvider::removingHidden(std::vector<GFile> files) const {
  const std::set<std::string> hidden = hiddenIDs();
  if (hidden.empty()) return files;
  std::erase_if(files, [&hidden](const GFile& file) {
    if (hidden.count(file.id)) return true;
    return file.parents && !file.parents->empty() && hidden.count(file.parents->front()) > 0;
  });
  return files;
}

std::vector<CloudItem> GoogleDriveProvider::mappedVisible(std::vector<GFile> files) const {
  std::vector<CloudItem> items;
  for (const GFile& file : removingHidden(std::move(files))) items.push_back(cloudItem(file));
  return items;
}

CloudError GoogleDriveProvider::mapError(std::int64_t status, const std::string& body) {
  std::optional<std::string> reason;
  std::string message;
  try {
    const GErrorEnvelope envelope = decodeJson<GErrorEnvelope>(parseJson(body));
    if (envelope.error.errors && !envelope.error.errors->empty()) reason = envelope.error.errors->front().reason;
    message = envelope.error.message.value_or("");
  } catch (const std::exception&) {
    // Not a Drive error record: no reason and no message.
  }
  if (status == 404) return CloudError::notFound();
  if (reason == "storageQuotaExceeded" || reason == "quotaExceeded") return CloudError::quotaExceeded();
  if (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded") return CloudError::rateLimited();
  if (status == 403 && reason == "insufficientFilePermissions") {
    return CloudError::http(403, "You don't have permission to change this item.");
  }
  return CloudError::http(static_cast<int>(status), message);
}

std::optional<std::pair<std::string, std::string>> GoogleDriveProvider::exportFormat(std::string_view mimeType,
                                                                                     bool forPreview) {
  std::pair<std::string, std::string> format;
  if (mimeType == "application/vnd.google-apps.document") {
    format = {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"};
  } else if (mimeType == "application/vnd.google-apps.spreadsheet") {
    format = {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"};
  } else if (mimeType == "application/vnd.google-apps.presentation") {
    format = {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"};
  } else if (mimeType == "application/vnd.google-apps.drawing") {
    format = {"image/png", "png"};
  } else {
    return std::nullopt;
  }
  if (forPreview) format = {"application/pdf", "pdf"};
  return format;
}

// -----------------------------------------------------------------------------------------------
// Root folder id, reachable folders, hidden items

std::string GoogleDriveProvider::rootParentID() {
  const std::string target = appendingQuery(apiBaseURL() + "/files/root", {{"fields", "id"}});
  try {
    return http_->sendAndDecode<RootID>(request("GET", target)).id;
  } catch (const CloudError& error) {
    const bool refused = error.kind() == CloudError::Case::http && error.status() == 403;
    if (refused || error.kind() == CloudError::Case::notFound) return "root";
    throw;
  }
}

void GoogleDriveProvider::loadReachableFolders(bool force) {
  if (!force && reachable_.isLoaded()) return;
  ReachableFolders::Scan scan = reachable_.beginScan();
  const std::string rootID = rootParentID();
  std::set<std::string> folders;
  std::optional<std::string> pageToken;
  PageTokenGuard tokens;
  do {
    GFileList page = listFiles(kFolderQuery, pageToken, std::nullopt, kListPageSize);
    for (const GFile& file : page.files) folders.insert(file.id);
    pageToken = std::move(page.nextPageToken);
    tokens.next(pageToken);
  } while (pageToken);
  scan.store(std::move(folders), rootID);
}

std::vector<std::string> GoogleDriveProvider::unhideFolders(const std::vector<std::string>& ids) {
  std::set<std::string> hidden = hiddenIDs();
  if (hidden.empty()) return {};
  std::vector<std::string> stack(ids.begin(), ids.end());
  std::set<std::string> visited;
  std::vector<std::string> found;
  while (!stack.empty()) {
    const std::string id = stack.back();
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    std::vector<std::string> parents;
    try {
      parents = realParents(id);
    } catch (...) {
      continue;
    }
    if (parents.empty()) continue;
    const std::string& parent = parents.front();
    if (hidden.erase(parent) > 0) {
      found.push_back(parent);
      stack.push_back(parent);
    }
  }
  if (!found.empty()) HiddenItems::unhide(found, account_.id);
  return found;
}

std::vector<std::string> GoogleDriveProvider::realParents(const std::string& remoteID) const {
  const std::string target = appendingQuery(apiBaseURL() + "/files/" + pathSegment(remoteID),
                                            {{"fields", "parents"}, {"supportsAllDrives", "true"}});
  return http_->sendAndDecode<GFile::Parents>(request("GET", target)).parents.value_or(std::vector<std::string>{});
}

// -----------------------------------------------------------------------------------------------
// Browsing

AccountProfile GoogleDriveProvider::fetchProfile() {
  const auto about = http_->sendAndDecode<AboutUser>(
      request("GET", url("about", {{"fields", "user(displayName,emailAddress,permissionId)"}})));
  const auto& user = about.user;
  return AccountProfile{
      .providerUserID = user.permissionId.value_or(user.emailAddress.value_or("")),
      .email = user.emailAddress.value_or(""),
      .displayName = user.displayName.value_or(user.emailAddress.value_or("")),
  };
}

StorageQuota GoogleDriveProvider::fetchQuota() {
  const auto about = http_->sendAndDecode<AboutQuota>(request("GET", url("about", {{"fields", "storageQuota"}})));
  return StorageQuota{
      .used = parseSignedNumber(about.storageQuota.usage).value_or(0),
      .total = parseSignedNumber(about.storageQuota.limit),
  };
}

CloudPage GoogleDriveProvider::list(const CloudItem& folder, const std::optional<std::string>& pageToken) {
  if (folder.remoteID == "root") return listRoot();
  const std::string query = "'" + escapedQueryValue(folder.remoteID) + "' in parents and trashed = false";
  loadReachableFolders(false);
  GFileList page = listFiles(query, pageToken, std::string(kNameOrder), kListPageSize);
  // The service lists a folder that doesn't exist as empty; only an empty folder costs the look-up
  // that tells the two apart.
  if (!pageToken && page.files.empty() && page.skipped.empty() && !page.nextPageToken) fetchItem(folder.remoteID);
  // A next page that is this page would make the caller list it for ever.
  if (pageToken && page.nextPageToken == pageToken) PageTokenGuard(*pageToken).next(*page.nextPageToken);
  return CloudPage{.items = mappedVisible(std::move(page.files)), .nextPageToken = std::move(page.nextPageToken)};
}

CloudPage GoogleDriveProvider::listRoot() {
  loadReachableFolders(true);
  CloudPage result;
  std::optional<std::string> pageToken;
  PageTokenGuard tokens;
  do {
    GFileList page = listFiles("trashed = false", pageToken, std::string(kNameOrder), kListPageSize);
    const std::optional<std::string> rootID = reachable_.rootID();
    for (CloudItem& item : mappedVisible(std::move(page.files))) {
      const std::string& first = item.parentIDs.empty() ? std::string() : item.parentIDs.front();
      if (first == "root" || (rootID && first == *rootID)) result.items.push_back(std::move(item));
    }
    pageToken = std::move(page.nextPageToken);
    tokens.next(pageToken);
  } while (pageToken);
  return result;
}

std::vector<CloudItem> GoogleDriveProvider::search(const std::string& text) {
  const std::string query = "name contains '" + escapedQueryValue(text) + "' and trashed = false";
  loadReachableFolders(false);
  return mappedVisible(listFiles(query, std::nullopt, std::nullopt, kSearchPageSize).files);
}

std::vector<CloudItem> GoogleDriveProvider::enumerateAllFiles(const CountProgress& progress) {
  const std::string query =
      "trashed = false and mimeType != '" + std::string(kFolderMimeType) + "' and 'me' in owners";
  std::vector<CloudItem> result;
  std::optional<std::string> pageToken;
  PageTokenGuard tokens;
  do {
    Task::checkCancellation();
    loadReachableFolders(false);
    GFileList page = listFiles(query, pageToken, std::nullopt, kListPageSize);
    for (CloudItem& item : mappedVisible(std::move(page.files))) result.push_back(std::move(item));
    if (progress) progress(static_cast<int>(result.size()));
    pageToken = std::move(page.nextPageToken);
    tokens.next(pageToken);
  } while (pageToken);
  return result;
}

std::vector<CloudItem> GoogleDriveProvider::recentFiles(int limit) {
  loadReachableFolders(false);
  const std::string query = "trashed = false and mimeType != '" + std::string(kFolderMimeType) + "'";
  return mappedVisible(listFiles(query, std::nullopt, "viewedByMeTime desc", limit).files);
}

std::vector<CloudItem> GoogleDriveProvider::remotelyStarredItems() {
  loadReachableFolders(false);
  return mappedVisible(listFiles("starred = true and trashed = false", std::nullopt, std::nullopt,
                                 kStarredPageSize)
                           .files);
}

// -----------------------------------------------------------------------------------------------
// Changes to items

CloudItem GoogleDriveProvider::createFolder(const std::string& name, const CloudItem& parent) {
  const Json body{{"name", name}, {"mimeType", std::string(kFolderMimeType)}, {"parents", {parent.remoteID}}};
  const auto [request, payload] = jsonRequest("POST", url("files", {{"fields", std::string(fileFields)}}), body);
  const GFile file = http_->sendAndDecode<GFile>(request, payload);
  reachable_.addFolder(file.id);
  return cloudItem(file);
}

std::optional<CloudItem> GoogleDriveProvider::copy(const CloudItem& item, const CloudItem& destination) {
  if (item.isFolder) throw CloudError::unsupported("Google Drive can't copy folders.");
  const Json body{{"name", item.name}, {"parents", {destination.remoteID}}};
  const auto [request, payload] = jsonRequest(
      "POST", url("files/" + pathSegment(item.remoteID) + "/copy", {{"fields", std::string(fileFields)}}), body);
  return cloudItem(http_->sendAndDecode<GFile>(request, payload));
}

CloudItem GoogleDriveProvider::patch(const CloudItem& item, QueryParameters query, const Json& body) {
  query["fields"] = std::string(fileFields);
  const auto [request, payload] = jsonRequest("PATCH", url("files/" + pathSegment(item.remoteID), query), body);
  return cloudItem(http_->sendAndDecode<GFile>(request, payload));
}

CloudItem GoogleDriveProvider::rename(const CloudItem& item, const std::string& newName) {
  return patch(item, {}, Json{{"name", newName}});
}

CloudItem GoogleDriveProvider::move(const CloudItem& item, const CloudItem& destination) {
  const std::vector<std::string> parents = realParents(item.remoteID);
  std::optional<std::string> removeParents;
  for (const std::string& parent : parents) {
    removeParents = removeParents ? *removeParents + "," + parent : parent;
  }
  return patch(item, {{"addParents", destination.remoteID}, {"removeParents", removeParents}}, Json::object());
}

void GoogleDriveProvider::deleteItem(const CloudItem& item) { patch(item, {}, Json{{"trashed", true}}); }

void GoogleDriveProvider::setStarred(const CloudItem& item, bool starred) {
  patch(item, {}, Json{{"starred", starred}});
}

// -----------------------------------------------------------------------------------------------
// Download and export

std::filesystem::path GoogleDriveProvider::download(const CloudItem& item, const std::filesystem::path& folder,
                                                    bool forPreview, const FractionProgress& progress) {
  if (item.isFolder) throw CloudError::unsupported("Folders are downloaded item by item.");
  std::string name = item.name;
  std::string target;
  if (item.isGoogleWorkspaceDocument()) {
    const auto format = exportFormat(*item.mimeType, forPreview);
    if (!format) {
      throw CloudError::unsupported(
          "This kind of Google document can't be downloaded. Open it in Google Drive instead.");
    }
    target = url("files/" + pathSegment(item.remoteID) + "/export", {{"mimeType", format->first}});
    if (FileNaming::pathExtension(name) != format->second) name += "." + format->second;
  } else {
    target = url("files/" + pathSegment(item.remoteID), {{"alt", "media"}, {"acknowledgeAbuse", "false"}});
  }
  // Two downloads of one name into one folder never write over each other, nor over a file that
  // appeared meanwhile.
  return http_->downloadToNewFile(transferRequest("GET", target), folder, name, true, progress);
}

// -----------------------------------------------------------------------------------------------
// Upload and replacement

namespace {

std::int64_t fileSizeOrZero(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

// `extraFields` join the fields every request asks for.
QueryParameters sessionQuery(std::string_view extraFields = {}) {
  return {{"uploadType", "resumable"},
          {"fields", std::string(GoogleDriveProvider::fileFields) + std::string(extraFields)},
          {"supportsAllDrives", "true"}};
}

// Whether the item holds the file's bytes, as far as its size and MD5 tell. An item without an MD5
// (none is reported for some files) is taken not to.
bool holdsBytesOf(const CloudItem& item, const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error || item.size != static_cast<std::int64_t>(size)) return false;
  const auto reported = std::find_if(item.hashes.begin(), item.hashes.end(),
                                     [](const ContentHash& hash) { return hash.algorithm == HashAlgorithm::md5; });
  if (reported == item.hashes.end()) return false;
  // md5Checksum: lower-case hex, as Digest writes it.
  const std::optional<std::string> local = Digest::ofFile(Digest::md5(), file);
  return local && asciiLowercased(reported->value) == *local;
}

}  // namespace

CloudItem GoogleDriveProvider::upload(const std::filesystem::path& file, const std::string& name,
                                      const CloudItem& parent, const FractionProgress& progress) {
  const std::int64_t size = fileSizeOrZero(file);
  auto [session, payload] = jsonRequest("POST", appendingQuery(uploadBaseURL(), sessionQuery()),
                                        Json{{"name", name}, {"parents", {parent.remoteID}}});
  session.headers.set("X-Upload-Content-Length", std::to_string(size));
  return uploadContent(session, payload, file, progress);
}

std::optional<std::string> GoogleDriveProvider::newFileID() {
  {
    MutexLock lock(spareIDsMutex_);
    if (!spareIDs_.empty()) {
      std::string id = std::move(spareIDs_.back());
      spareIDs_.pop_back();
      return id;
    }
  }
  const std::string target = appendingQuery(apiBaseURL() + "/files/generateIds",
                                            {{"count", std::to_string(kFileIDsAskedAtOnce)}, {"space", "drive"}, {"type", "files"}});
  const AuthorizedHTTPClient::Reply reply =
      http_->send(request("GET", target), AuthorizedHTTPClient::Body::none(), true, {});
  std::vector<std::string> ids;
  try {
    const Json generated = parseJson(reply.body);
    for (const Json& id : generated.at("ids")) ids.push_back(id.get<std::string>());
  } catch (const std::exception&) {
    ids.clear();
  }
  if (ids.empty()) throw CloudError::invalidResponse("Google Drive didn't generate a file id.");
  std::string id = std::move(ids.back());
  ids.pop_back();
  MutexLock lock(spareIDsMutex_);
  spareIDs_.insert(spareIDs_.end(), std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
  return id;
}

CloudItem GoogleDriveProvider::uploadNewFile(const std::filesystem::path& file, const std::string& name,
                                             const CloudItem& parent, const std::optional<std::string>& remoteID,
                                             const std::optional<NewFileClaim>&, const BeforeCreate& beforeCreate,
                                             const FractionProgress& progress) {
  if (!remoteID) return upload(file, name, parent, progress);
  const std::int64_t size = fileSizeOrZero(file);
  auto [session, payload] = jsonRequest("POST", appendingQuery(uploadBaseURL(), sessionQuery()),
                                        Json{{"id", *remoteID}, {"name", name}, {"parents", {parent.remoteID}}});
  session.headers.set("X-Upload-Content-Length", std::to_string(size));
  try {
    return uploadContent(session, payload, file, progress, [&] {
      if (beforeCreate) beforeCreate(name, std::nullopt);
    });
  } catch (const CloudError& error) {
    // The id is taken, which only a file created with it can have done: an earlier attempt's, which
    // may have sent bytes the user has changed since.
    if (error.kind() != CloudError::Case::http || error.status() != 409) throw;
  }
  const CloudItem made = fetchItem(*remoteID);
  if (holdsBytesOf(made, file)) return made;
  // The file under this id is this one wherever it is, in the trash too: no other can take its id.
  return replaceContent(made, file, progress, /*trashedIsGone=*/false);
}

CloudItem GoogleDriveProvider::replaceContents(const CloudItem& item, const std::filesystem::path& file,
                                               const FractionProgress& progress) {
  return replaceContent(item, file, progress, /*trashedIsGone=*/true);
}

CloudItem GoogleDriveProvider::replaceContent(const CloudItem& item, const std::filesystem::path& file,
                                              const FractionProgress& progress, bool trashedIsGone) {
  if (item.isGoogleWorkspaceDocument()) {
    throw CloudError::unsupported("Google Docs, Sheets and Slides can only be edited in Google Drive.");
  }
  const std::int64_t size = fileSizeOrZero(file);
  // A file in the trash takes new content like any other, where nobody looks for it: the reply says
  // whether it is there (uploadContent() then fails), at no further request.
  auto [session, payload] = jsonRequest(
      "PATCH",
      appendingQuery(uploadBaseURL() + "/" + pathSegment(item.remoteID), sessionQuery(trashedIsGone ? ",trashed" : "")),
      Json::object());
  session.headers.set("X-Upload-Content-Length", std::to_string(size));
  return uploadContent(session, payload, file, progress);
}

CloudItem GoogleDriveProvider::uploadContent(const HttpRequest& sessionRequest,
                                             const AuthorizedHTTPClient::Body& sessionBody,
                                             const std::filesystem::path& file, const FractionProgress& progress,
                                             const std::function<void()>& beforeContent) {
  const AuthorizedHTTPClient::Reply session = http_->send(sessionRequest, sessionBody, true, {});
  // The content request carries the account's token, so the session address must lie on the upload
  // endpoint's own origin (scheme, host and port), whatever the reply names.
  const std::optional<std::string> location = session.response.headers.value("Location");
  if (!location || !isURL(*location) || !ServiceEndpoints::isTokenOrigin(ProviderKind::googleDrive, *location)) {
    throw CloudError::invalidResponse("Google Drive didn't return an upload session.");
  }
  HttpRequest content = transferRequest("PUT", *location);
  content.headers.set("Content-Type", "application/octet-stream");
  if (beforeContent) beforeContent();
  const AuthorizedHTTPClient::Reply reply =
      http_->send(content, AuthorizedHTTPClient::Body::file(file), true, progress);
  GFile uploaded;
  try {
    uploaded = AuthorizedHTTPClient::decodeReply<GFile>(reply.body);
  } catch (const CloudError&) {
    throw CloudError::invalidResponse("Upload finished but the file metadata couldn't be read.");
  }
  // Asked for only where a file in the trash is as gone as one deleted for good.
  if (uploaded.trashed.value_or(false)) throw CloudError::notFound();
  return cloudItem(uploaded);
}

// -----------------------------------------------------------------------------------------------
// Item refresh, change feed, download links

CloudItem GoogleDriveProvider::fetchItem(const std::string& remoteID) {
  loadReachableFolders(false);
  const std::string target =
      appendingQuery(apiBaseURL() + "/files/" + pathSegment(remoteID), {{"fields", std::string(fileFields)}});
  return cloudItem(http_->sendAndDecode<GFile>(request("GET", target)));
}

std::optional<CloudItem> GoogleDriveProvider::currentItem(const CloudItem& item) {
  loadReachableFolders(false);
  const std::string target = appendingQuery(apiBaseURL() + "/files/" + pathSegment(item.remoteID),
                                            {{"fields", std::string(fileFields) + ",trashed"}});
  try {
    const GFile file = http_->sendAndDecode<GFile>(request("GET", target));
    if (file.trashed.value_or(false)) return std::nullopt;
    return cloudItem(file);
  } catch (const CloudError& error) {
    if (error.kind() != CloudError::Case::notFound) throw;
  }
  return std::nullopt;
}

std::string GoogleDriveProvider::latestChangeToken() {
  return http_->sendAndDecode<StartPageToken>(request("GET", apiBaseURL() + "/changes/startPageToken"))
      .startPageToken;
}

ChangeBatch GoogleDriveProvider::changes(const std::string& token) {
  const std::string target = appendingQuery(apiBaseURL() + "/changes", {
                                                                           {"pageToken", token},
                                                                           {"pageSize", "1000"},
                                                                           {"includeRemoved", "true"},
                                                                           {"spaces", "drive"},
                                                                           {"fields", std::string(changeFields)},
                                                                       });
  ChangeList page;
  try {
    page = http_->sendAndDecode<ChangeList>(request("GET", target));
  } catch (const CloudError& error) {
    if (isExpiredToken(error)) throw CloudError::changeTokenExpired();
    throw;
  }
  logSkippedEntries("the change feed", page.skipped);
  loadReachableFolders(false);

  // Folders first, so that an item of this page inside a folder made in this page keeps that parent.
  for (const Change& change : page.changes) {
    if (change.file && change.fileId && change.file->mimeType == kFolderMimeType &&
        !change.file->trashed.value_or(false) && !change.removed.value_or(false)) {
      reachable_.addFolder(*change.fileId);
    }
  }

  ChangeBatch batch;
  for (const Change& change : page.changes) {
    if (!change.fileId) continue;
    if (change.removed.value_or(false) || !change.file || change.file->trashed.value_or(false)) {
      batch.deletedIDs.push_back(*change.fileId);
      continue;
    }
    const std::vector<GFile> kept = removingHidden({*change.file});
    if (kept.empty()) {
      batch.deletedIDs.push_back(*change.fileId);
    } else {
      batch.updated.push_back(cloudItem(kept.front()));
    }
  }
  if (page.nextPageToken) {
    // A next page that is this page would make the caller read it for ever.
    batch.nextToken = PageTokenGuard(token).next(*page.nextPageToken);
    batch.hasMore = true;
  } else if (page.newStartPageToken) {
    batch.nextToken = *page.newStartPageToken;
    batch.hasMore = false;
  } else {
    throw CloudError::invalidResponse("Missing change token.");
  }
  return batch;
}

ContentLocation GoogleDriveProvider::contentLocation(const CloudItem& item) {
  if (item.isGoogleWorkspaceDocument()) {
    throw CloudError::unsupported("Google Docs, Sheets and Slides can't be read partially.");
  }
  return ContentLocation{
      .url = url("files/" + pathSegment(item.remoteID), {{"alt", "media"}, {"acknowledgeAbuse", "false"}}),
      .authorize = true,
      .expires = std::nullopt,
  };
}

}  // namespace qm
