#include "QuillmereKit/Providers/OneDrive/OneDriveProvider.h"

#include "Platform/Http/CurlTransport.h"
#include "Platform/Http/URLOrigin.h"
#include "Platform/TextCase.h"
#include "QuillmereKit/Auth/ServiceEndpoints.h"
#include "QuillmereKit/Providers/OneDrive/GraphLink.h"

namespace qm {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that fails on a malformed escape or on bytes that are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexDigit(text[i + 1]);
    const int low = hexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

// The item's path below the drive root, from its parent's Graph path ("/drive/root:/A%20B").
std::string itemPathText(const std::string& parentPath, const std::string& name) {
  constexpr std::string_view kMarker = "root:";
  const size_t marker = parentPath.find(kMarker);
  std::string folder;
  if (marker != std::string::npos) {
    const std::string encoded = parentPath.substr(marker + kMarker.size());
    folder = percentDecoded(encoded).value_or(encoded);
  }
  return folder + "/" + name;
}

}  // namespace

OneDriveProvider::OneDriveProvider(CloudAccount account, std::shared_ptr<TokenManager> tokens)
    : OneDriveProvider(std::move(account), std::move(tokens), Options{}) {}

OneDriveProvider::OneDriveProvider(CloudAccount account, std::shared_ptr<TokenManager> tokens, Options options)
    : account_(std::move(account)),
      sleeper_(options.sleeper ? std::move(options.sleeper) : Sleeper::real()),
      clock_(options.clock ? std::move(options.clock) : Clock::system()),
      http_(std::make_shared<AuthorizedHTTPClient>(
          std::move(tokens), &OneDriveProvider::mapError,
          options.transport ? std::move(options.transport) : CurlTransport::shared(), sleeper_)),
      linkCache_(ContentLocationCache::create(clock_)),
      simpleUploadLimit_(options.simpleUploadLimit),
      uploadChunkSize_(options.uploadChunkSize > 0 ? options.uploadChunkSize : kUploadChunkSize) {}

std::string OneDriveProvider::graphBaseURL() { return ServiceEndpoints::url(ServiceHost::microsoftGraph, "/v1.0"); }

CloudItem OneDriveProvider::rootFolder() const {
  return CloudItem{
      .accountID = account_.id,
      .provider = ProviderKind::oneDrive,
      .remoteID = "root",
      .name = "OneDrive",
      .isFolder = true,
      .path = std::string(),
  };
}

std::string OneDriveProvider::itemPath(const std::string& remoteID) {
  if (remoteID == "root") return "/me/drive/root";
  // An id that is empty or a dot segment would address another resource once the path is
  // normalised; no Graph id looks like that.
  if (remoteID.empty() || remoteID == "." || remoteID == "..") throw CloudError::notFound();
  // One path segment: everything but the unreserved characters is escaped, except "!", which
  // OneDrive's own ids contain.
  std::string segment;
  size_t start = 0;
  for (;;) {
    const size_t bang = remoteID.find('!', start);
    segment += percentEncoded(std::string_view(remoteID).substr(start, bang == std::string::npos ? bang : bang - start));
    if (bang == std::string::npos) break;
    segment += '!';
    start = bang + 1;
  }
  return "/me/drive/items/" + segment;
}

HttpRequest OneDriveProvider::graphRequest(std::string_view path, const QueryParameters& query, std::string method,
                                           const std::optional<Json>& json) const {
  HttpRequest request;
  request.method = std::move(method);
  request.url = appendingQuery(graphBaseURL() + std::string(path), query);
  request.idleTimeoutSeconds = kRequestTimeoutSeconds;
  // An API reply is small: a server that trickles it must not hold the caller for longer than this.
  request.deadlineSeconds = kRequestTimeoutSeconds;
  if (json) {
    // A name that is not UTF-8 cannot be written as JSON. Sent without its body the request would still
    // do something, so nothing is sent, and the caller gets a CloudError as from the other services.
    try {
      request.body = dumpJson(*json);
    } catch (const DecodingError&) {
      throw CloudError::unsupported("The name can't be sent to OneDrive because it isn't valid UTF-8.");
    }
    request.headers.set("Content-Type", "application/json");
  }
  return request;
}

AuthorizedHTTPClient::Body OneDriveProvider::ownBody(const HttpRequest& request) {
  if (const auto* bytes = std::get_if<std::string>(&request.body)) return AuthorizedHTTPClient::Body::data(*bytes);
  return AuthorizedHTTPClient::Body::none();
}

HttpRequest OneDriveProvider::linkRequest(const std::string& url, std::string method) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = url;
  request.idleTimeoutSeconds = kRequestTimeoutSeconds;
  request.deadlineSeconds = kRequestTimeoutSeconds;
  return request;
}

HttpRequest OneDriveProvider::transferOnly(HttpRequest request) {
  request.deadlineSeconds = 0;
  return request;
}

bool OneDriveProvider::isGraphLink(const std::string& url) { return GraphLink::isTrusted(url, graphBaseURL()); }

const std::string& OneDriveProvider::checkedGraphLink(const std::string& link) {
  if (!isGraphLink(link)) throw CloudError::invalidResponse("OneDrive returned a link outside its service.");
  return link;
}

std::optional<CloudItem> OneDriveProvider::cloudItem(const GraphWire::Item& item) const {
  if (item.deleted || !item.name) return std::nullopt;
  const bool isFolder = item.folder.has_value();
  CloudItem result{
      .accountID = account_.id,
      .provider = ProviderKind::oneDrive,
      .remoteID = item.id,
      .name = *item.name,
      .isFolder = isFolder,
      .size = isFolder ? std::nullopt : item.size,
      .modifiedAt = parseISO8601Date(item.lastModifiedDateTime),
      .mimeType = item.file ? item.file->mimeType : std::nullopt,
  };
  if (item.file && item.file->hashes) {
    const auto& hashes = *item.file->hashes;
    if (hashes.sha1Hash) result.hashes.push_back(ContentHash::make(HashAlgorithm::sha1, *hashes.sha1Hash));
    if (hashes.sha256Hash) result.hashes.push_back(ContentHash::make(HashAlgorithm::sha256, *hashes.sha256Hash));
    if (hashes.quickXorHash) result.hashes.push_back(ContentHash::make(HashAlgorithm::quickXor, *hashes.quickXorHash));
  }
  if (const auto& parent = item.parentReference) {
    if (parent->id) result.parentIDs.push_back(*parent->id);
    result.driveID = parent->driveId;
    if (parent->path) result.path = itemPathText(*parent->path, *item.name);
  }
  if (item.webUrl && URLOrigin::of(*item.webUrl)) result.webURL = item.webUrl;
  return result;
}

CloudItem OneDriveProvider::requireItem(const GraphWire::Item& item, const char* message) const {
  auto mapped = cloudItem(item);
  if (!mapped) throw CloudError::invalidResponse(message);
  return std::move(*mapped);
}

std::vector<CloudItem> OneDriveProvider::items(const std::vector<GraphWire::Item>& entries) const {
  std::vector<CloudItem> result;
  result.reserve(entries.size());
  for (const auto& entry : entries) {
    if (auto item = cloudItem(entry)) result.push_back(std::move(*item));
  }
  return result;
}

std::string OneDriveProvider::resolvedID(const CloudItem& item) {
  if (item.remoteID != "root") return item.remoteID;
  if (auto cached = rootIDCache_.value()) return *cached;
  // Callers that start together while nothing is cached may each ask; they all store the same id.
  const auto root = sendAndDecode<GraphWire::Item>(graphRequest("/me/drive/root", {{"$select", "id"}}));
  rootIDCache_.store(root.id);
  return root.id;
}

CloudError OneDriveProvider::mapError(std::int64_t status, const std::string& body) {
  std::string code;
  std::optional<std::string> message;
  try {
    const auto envelope = decodeJson<GraphWire::ErrorEnvelope>(std::string_view(body));
    code = envelope.error.code.value_or("");
    message = envelope.error.message;
  } catch (const std::exception&) {
    // Not a Graph error body: the status alone decides.
  }
  const int httpStatus = static_cast<int>(status);
  if (code == "itemNotFound") return CloudError::notFound();
  if (code == "nameAlreadyExists") return CloudError::conflict("An item with that name already exists.");
  // An If-Match the item no longer matches: it changed since it was looked at.
  if (status == 412) return CloudError::conflict("The item changed since it was looked at.");
  if (code == "quotaLimitReached" || code == "insufficientStorage") return CloudError::quotaExceeded();
  if (code == "activityLimitReached" || code == "tooManyRequests") return CloudError::rateLimited();
  if (code == "accessDenied") {
    return CloudError::http(httpStatus, "You don't have permission to change this item.");
  }
  if (code == "invalidRequest" && message && unicodeLowercased(*message).find("name") != std::string::npos) {
    return CloudError::invalidName(*message);
  }
  if (status == 404) return CloudError::notFound();
  // Insufficient Storage, whatever the body says.
  if (status == 507) return CloudError::quotaExceeded();
  return CloudError::http(httpStatus, message.value_or(""));
}

}  // namespace qm
