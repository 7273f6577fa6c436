// Contents in both directions: downloads through pre-authenticated links, uploads in one request or
// through an upload session.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "Platform/FileIO.h"
#include "Platform/Http/RequestChecks.h"
#include "Platform/Task.h"
#include "QuillmereKit/Providers/OneDrive/OneDriveProvider.h"

namespace qm {
namespace {

constexpr const char* kUnreadableUpload = "Upload finished but the file metadata couldn't be read.";
constexpr const char* kSizeChanged = "The file changed size while uploading.";

// A link that may be fetched: https, or plain http to a loopback host.
std::optional<std::string> usableLink(const GraphWire::DownloadLinks& reply) {
  const auto& link = reply.graph ? reply.graph : reply.legacy;
  if (link && isAllowedURL(*link)) return link;
  return std::nullopt;
}

// Reads up to `count` bytes at `offset`; fewer only at the end of the file.
std::string readChunk(int fd, std::int64_t offset, std::int64_t count) {
  std::string buffer(static_cast<size_t>(count), '\0');
  size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(filled)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Reading the file to upload failed");
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  buffer.resize(filled);
  return buffer;
}

// Graph's quickXorHash of a file's bytes, Base64 as the service reports it: each byte rotated left
// by (i * 11) mod 160 bits within a 160-bit block and XORed into it, then the length XORed into the
// block's last 64 bits. Nothing when the file cannot be read.
std::optional<std::string> quickXorHash(const std::filesystem::path& file) {
  std::array<unsigned char, 20> block{};
  std::uint64_t length = 0;
  const bool read = readInPieces(file, [&](std::string_view piece) {
    for (const char byte : piece) {
      const std::size_t shift = (length * 11) % 160;
      const unsigned value = static_cast<unsigned>(static_cast<unsigned char>(byte)) << (shift % 8);
      block[shift / 8] ^= static_cast<unsigned char>(value & 0xFF);
      block[(shift / 8 + 1) % 20] ^= static_cast<unsigned char>(value >> 8);
      ++length;
    }
  });
  if (!read) return std::nullopt;
  for (int i = 0; i < 8; ++i) {
    block[static_cast<std::size_t>(12 + i)] ^= static_cast<unsigned char>(length & 0xFF);
    length >>= 8;
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < block.size(); i += 3) {
    const unsigned b0 = block[i];
    const unsigned b1 = i + 1 < block.size() ? block[i + 1] : 0;
    const unsigned b2 = i + 2 < block.size() ? block[i + 2] : 0;
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += i + 1 < block.size() ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    out += i + 2 < block.size() ? kAlphabet[b2 & 63] : '=';
  }
  return out;
}

}  // namespace

GraphWire::DownloadLinks OneDriveProvider::lookUpLinks(const CloudItem& item, bool selectFields) {
  QueryParameters query;
  if (selectFields) query["$select"] = "id,package,@microsoft.graph.downloadUrl";
  return sendAndDecode<GraphWire::DownloadLinks>(graphRequest(itemPath(item.remoteID), query));
}

std::string OneDriveProvider::downloadURL(const CloudItem& item) {
  const auto first = lookUpLinks(item, true);
  if (auto link = usableLink(first)) return *link;
  // Some accounts leave the link out when the fields are named; the full item carries it.
  const auto second = lookUpLinks(item, false);
  if (auto link = usableLink(second)) return *link;
  if (first.package || second.package) {
    throw CloudError::unsupported("\u201C" + item.name +
                                  "\u201D is a OneNote notebook or other OneDrive package, which can only be opened "
                                  "on the web.");
  }
  throw CloudError::unsupported("OneDrive didn't provide a download link for \u201C" + item.name +
                                "\u201D. Try again, or open it on the web.");
}

std::filesystem::path OneDriveProvider::download(const CloudItem& item, const std::filesystem::path& folder, bool,
                                                 const FractionProgress& progress) {
  if (item.isFolder) throw CloudError::unsupported("Folders are downloaded item by item.");
  const std::string link = downloadURL(item);
  // A name chosen before the transfer could be taken by the time it ends (another download of the same
  // item, a file the user saved): the file is named only once its bytes are in.
  return http_->downloadToNewFile(transferOnly(linkRequest(link)), folder, item.name, false,
                                  progress ? progress : FractionProgress([](double) {}));
}

ContentLocation OneDriveProvider::contentLocation(const CloudItem& item) {
  const std::string link = downloadURL(item);
  return ContentLocation{
      .url = link, .authorize = false, .expires = clock_->now().addingSeconds(kDownloadLinkLifetimeSeconds)};
}

CloudItem OneDriveProvider::upload(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                                   const FractionProgress& progress) {
  const std::string target = itemPath(parent.remoteID) + ":/" + percentEncoded(name) + ":";
  return sendContents(file, target, "rename", progress);
}

std::optional<ContentHash> OneDriveProvider::newFileAttemptHash(const std::filesystem::path& file) {
  const std::optional<std::string> hash = quickXorHash(file);
  if (!hash) return std::nullopt;
  // Base64, whose letter case is part of the value: kept as the service writes it.
  return ContentHash{HashAlgorithm::quickXor, *hash};
}

CloudItem OneDriveProvider::uploadNewFile(const std::filesystem::path& file, const std::string& name,
                                          const CloudItem& parent, const std::optional<std::string>&,
                                          const std::vector<ContentHash>& earlierAttempts,
                                          const FractionProgress& progress) {
  std::optional<std::string> ours;
  for (int n = 1;; ++n) {
    const std::string candidate = n == 1 ? name : markedName(name, std::to_string(n - 1));
    const std::string target = itemPath(parent.remoteID) + ":/" + percentEncoded(candidate) + ":";
    try {
      return sendContents(file, target, "fail", progress);
    } catch (const CloudError& error) {
      if (error.kind() != CloudError::Case::conflict) throw;
      // The name is taken: by this file, when an earlier attempt of it landed; its bytes tell, by the
      // hash as the service reports it (the item's mapping lower-cases it).
      std::optional<GraphWire::Item> wire;
      try {
        wire = sendAndDecode<GraphWire::Item>(graphRequest(target, {}, "GET"));
      } catch (const CloudError& lookup) {
        if (lookup.kind() != CloudError::Case::notFound) throw;
      }
      const std::optional<CloudItem> there = wire ? cloudItem(*wire) : std::nullopt;
      const std::optional<std::string> reported = there && !there->isFolder && wire->file && wire->file->hashes
                                                      ? wire->file->hashes->quickXorHash
                                                      : std::nullopt;
      if (reported) {
        if (!ours) ours = quickXorHash(file);
        if (reported == ours) return *there;
        // An attempt whose end was unknown made it with bytes the user has changed since.
        const ContentHash sent{HashAlgorithm::quickXor, *reported};
        if (std::find(earlierAttempts.begin(), earlierAttempts.end(), sent) != earlierAttempts.end()) {
          return replaceContents(*there, file, progress);
        }
      }
      if (n == kNameSeriesLength) throw;
    }
  }
}

CloudItem OneDriveProvider::replaceContents(const CloudItem& item, const std::filesystem::path& file,
                                            const FractionProgress& progress) {
  return sendContents(file, itemPath(item.remoteID), "replace", progress);
}

CloudItem OneDriveProvider::sendContents(const std::filesystem::path& file, const std::string& targetPath,
                                         const std::string& conflictBehavior, const FractionProgress& progress) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (!error && static_cast<std::int64_t>(size) > simpleUploadLimit_) {
    return uploadInSession(file, static_cast<std::int64_t>(size), targetPath, conflictBehavior, progress);
  }
  // Small files, and files whose size cannot be read, go up in one request.
  HttpRequest request = transferOnly(
      graphRequest(targetPath + "/content", {{"@microsoft.graph.conflictBehavior", conflictBehavior}}, "PUT"));
  request.headers.set("Content-Type", "application/octet-stream");
  const auto reply = http_->send(request, AuthorizedHTTPClient::Body::file(file), true, progress);
  std::optional<CloudItem> item;
  try {
    item = cloudItem(AuthorizedHTTPClient::decodeReply<GraphWire::Item>(reply.body));
  } catch (const CloudError&) {
  }
  if (!item) throw CloudError::invalidResponse(kUnreadableUpload);
  return std::move(*item);
}

CloudItem OneDriveProvider::uploadInSession(const std::filesystem::path& file, std::int64_t size,
                                            const std::string& targetPath, const std::string& conflictBehavior,
                                            const FractionProgress& progress) {
  const Json body = {{"item", {{"@microsoft.graph.conflictBehavior", conflictBehavior}}}};
  const auto session = sendAndDecode<GraphWire::Session>(
      graphRequest(targetPath + "/createUploadSession", {}, "POST", body));
  const std::string& uploadURL = session.uploadUrl;
  if (!isAllowedURL(uploadURL)) throw CloudError::invalidResponse("Invalid upload session.");

  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "Opening the file to upload failed");

  // Whatever ends the upload early - cancellation, a read error, a failed fragment - also ends the
  // session on the service, so its stored fragments do not linger.
  const auto orDiscard = [&](auto&& step) -> decltype(step()) {
    try {
      return step();
    } catch (...) {
      discardSession(uploadURL);
      throw;
    }
  };
  std::int64_t offset = 0;
  for (;;) {
    orDiscard([] { Task::checkCancellation(); });
    std::string chunk = orDiscard([&] { return readChunk(fd.get(), offset, uploadChunkSize_); });
    if (chunk.empty()) throw CloudError::invalidResponse(kSizeChanged);
    const auto count = static_cast<std::int64_t>(chunk.size());
    if (offset + count > size) {
      // The file grew: the service would refuse a range past the size it was promised.
      discardSession(uploadURL);
      throw CloudError::invalidResponse(kSizeChanged);
    }
    HttpRequest put = transferOnly(linkRequest(uploadURL, "PUT"));
    put.headers.set("Content-Length", std::to_string(count));
    put.headers.set("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + count - 1) +
                                         "/" + std::to_string(size));
    const auto reply =
        orDiscard([&] { return http_->send(put, AuthorizedHTTPClient::Body::data(std::move(chunk)), false); });
    offset += count;
    if (progress) progress(static_cast<double>(offset) / static_cast<double>(size));
    if (reply.response.status == 200 || reply.response.status == 201) {
      std::optional<CloudItem> item;
      try {
        item = cloudItem(AuthorizedHTTPClient::decodeReply<GraphWire::Item>(reply.body));
      } catch (const CloudError&) {
      }
      if (item) return std::move(*item);
      discardSession(uploadURL);
      throw CloudError::invalidResponse(kUnreadableUpload);
    }
    if (offset >= size) throw CloudError::invalidResponse(kSizeChanged);
  }
}

void OneDriveProvider::discardSession(const std::string& uploadURL) const {
  // Sent even when the task was cancelled (that may be why the upload ends): under a stop token of its
  // own, so neither the client nor the transport gives up on it. Its outcome does not matter.
  const TaskScope uncancelled{std::stop_token()};
  try {
    http_->send(linkRequest(uploadURL, "DELETE"), AuthorizedHTTPClient::Body::none(), false);
  } catch (...) {
  }
}

}  // namespace qm
