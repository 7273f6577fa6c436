// Contents in both directions: downloads through pre-authenticated links, uploads in one request or
// through an upload session.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "Platform/FileIO.h"
#include "Platform/Http/BodyWatcher.h"
#include "Platform/Http/RequestChecks.h"
#include "Platform/Task.h"
#include "QuillmereKit/Providers/OneDrive/OneDriveProvider.h"

namespace qm {
namespace {

constexpr const char* kUnreadableUpload = "Upload finished but the file metadata couldn't be read.";
constexpr const char* kSizeChanged = "The file changed size while uploading.";
constexpr const char* kNameTaken = "An item with that name already exists.";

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

// Graph's quickXorHash, taken piece by piece, in Base64 as the service reports it: each byte rotated
// left by (i * 11) mod 160 bits within a 160-bit block and XORed into it, then the length XORed into
// the block's last 64 bits. A byte's rotation depends only on its position modulo 160 (11 * 160 bits
// are whole turns), so the bytes are XORed into 160 slots as they come, a cheap loop over whole runs,
// and each slot is rotated into the block once, at the end.
class QuickXorHasher {
 public:
  void add(std::string_view bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    std::size_t slot = static_cast<std::size_t>(length_ % kSlots);
    length_ += left;
    for (; left > 0 && slot != 0; --left, slot = (slot + 1) % kSlots) slots_[slot] ^= *in++;
    for (; left >= kSlots; left -= kSlots, in += kSlots) {
      for (std::size_t i = 0; i < kSlots; ++i) slots_[i] ^= in[i];
    }
    for (std::size_t i = 0; i < left; ++i) slots_[i] ^= in[i];
  }

  std::string finish() const {
    std::array<unsigned char, 20> block{};
    for (std::size_t i = 0; i < kSlots; ++i) {
      const std::size_t shift = (i * 11) % 160;
      const unsigned value = static_cast<unsigned>(slots_[i]) << (shift % 8);
      block[shift / 8] ^= static_cast<unsigned char>(value & 0xFF);
      block[(shift / 8 + 1) % 20] ^= static_cast<unsigned char>(value >> 8);
    }
    std::uint64_t length = length_;
    for (std::size_t i = 12; i < 20; ++i, length >>= 8) block[i] ^= static_cast<unsigned char>(length & 0xFF);
    return base64(block);
  }

 private:
  static constexpr std::size_t kSlots = 160;

  static std::string base64(const std::array<unsigned char, 20>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      const unsigned b0 = bytes[i];
      const unsigned b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
      const unsigned b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
      out += kAlphabet[b0 >> 2];
      out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
      out += i + 1 < bytes.size() ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
      out += i + 2 < bytes.size() ? kAlphabet[b2 & 63] : '=';
    }
    return out;
  }

  std::array<unsigned char, kSlots> slots_{};
  std::uint64_t length_ = 0;
};

ContentHash quickXorDigest(const QuickXorHasher& hasher) {
  // Base64, whose letter case is part of the value: kept as the service writes it.
  return ContentHash{HashAlgorithm::quickXor, hasher.finish()};
}

// The quickXorHash of a file as it is now; nothing when it cannot be read.
std::optional<std::string> quickXorHash(const std::filesystem::path& file) {
  QuickXorHasher hasher;
  if (!readInPieces(file, [&](std::string_view piece) { hasher.add(piece); })) return std::nullopt;
  return hasher.finish();
}

// Whether a file the service reports with this quickXorHash holds the file's bytes; the file is read
// only when the sizes agree.
bool holdsBytesOf(const CloudItem& item, const std::string& reported, const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  return !error && item.size == static_cast<std::int64_t>(size) && quickXorHash(file) == reported;
}

// The quickXorHash of the bytes one request sends, taken while curl reads them, handed over before
// the last of them leaves. A body sent again from its start is hashed afresh; one resumed elsewhere
// has no digest to give.
class DigestWatcher final : public BodyWatcher {
 public:
  explicit DigestWatcher(OneDriveProvider::BeforeLastByte beforeLastByte)
      : beforeLastByte_(std::move(beforeLastByte)) {}

  void startsAt(std::int64_t offset) override {
    hasher_ = QuickXorHasher();
    whole_ = offset == 0;
  }
  void read(std::string_view piece) override {
    if (whole_) hasher_.add(piece);
  }
  void beforeLastPiece() override { beforeLastByte_(whole_ ? std::optional(quickXorDigest(hasher_)) : std::nullopt); }

 private:
  const OneDriveProvider::BeforeLastByte beforeLastByte_;
  QuickXorHasher hasher_;
  bool whole_ = false;
};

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
  return sendContents(file, {.targetPath = childPath(parent, name), .conflictBehavior = "rename"}, progress);
}

std::optional<ContentHash> OneDriveProvider::newFileAttemptHash(const std::filesystem::path& file) {
  const std::optional<std::string> hash = quickXorHash(file);
  if (!hash) return std::nullopt;
  return ContentHash{HashAlgorithm::quickXor, *hash};
}

CloudItem OneDriveProvider::uploadNewFile(const std::filesystem::path& file, const std::string& name,
                                          const CloudItem& parent, const std::optional<std::string>&,
                                          const std::optional<NewFileClaim>& earlier, const BeforeCreate& beforeCreate,
                                          const FractionProgress& progress) {
  return createInSeries(
      NameSeries{.name = [&](int n) { return n == 1 ? name : markedName(name, std::to_string(n - 1)); },
                 .settleClaimed =
                     [&](const std::string& sent, const BeforeLastByte& beforeLastByte) {
                       return settleClaimed(file, childPath(parent, sent), *earlier, beforeLastByte, progress);
                     },
                 .create =
                     [&](const std::string& sent, const BeforeLastByte& beforeLastByte) {
                       return sendContents(file,
                                           {.targetPath = childPath(parent, sent),
                                            .conflictBehavior = "fail",
                                            .beforeLastByte = beforeLastByte},
                                           progress);
                     }},
      earlier, beforeCreate);
}

CloudItem OneDriveProvider::settleClaimed(const std::filesystem::path& file, const std::string& target,
                                          const NewFileClaim& earlier, const BeforeLastByte& beforeLastByte,
                                          const FractionProgress& progress) {
  if (auto item = takeOverClaimed(file, target, earlier, beforeLastByte, progress)) return std::move(*item);
  try {
    return sendContents(file, {.targetPath = target, .conflictBehavior = "fail", .beforeLastByte = beforeLastByte},
                        progress);
  } catch (const CloudError& error) {
    if (error.kind() != CloudError::Case::conflict) throw;
  }
  // Taken since it was looked at: by the earlier attempt's request, landing late, perhaps.
  if (auto item = takeOverClaimed(file, target, earlier, beforeLastByte, progress)) return std::move(*item);
  throw CloudError::conflict(kNameTaken);
}

std::optional<CloudItem> OneDriveProvider::takeOverClaimed(const std::filesystem::path& file,
                                                           const std::string& target, const NewFileClaim& earlier,
                                                           const BeforeLastByte& beforeLastByte,
                                                           const FractionProgress& progress) {
  const std::optional<GraphWire::Item> wire = itemAt(target);
  if (!wire) return std::nullopt;
  const std::optional<CloudItem> there = cloudItem(*wire);
  // The path is looked up without regard to letter case; the claim is of the name exactly as sent.
  if (!there || there->isFolder || there->name != earlier.name || !wire->file || !wire->file->hashes ||
      !wire->file->hashes->quickXorHash) {
    throw CloudError::conflict(kNameTaken);
  }
  // As the service reports it: the item's mapping lower-cases it.
  const std::string& reported = *wire->file->hashes->quickXorHash;
  // Only what the claim names is this file: another file is not taken for holding these bytes.
  if (!earlier.holds(ContentHash{HashAlgorithm::quickXor, reported})) throw CloudError::conflict(kNameTaken);
  if (holdsBytesOf(*there, reported, file)) return there;
  if (!wire->eTag) throw CloudError::conflict(kNameTaken);
  // Written only while it is as it was looked at: a file changed since then is no longer ours.
  return sendContents(file,
                      {.targetPath = itemPath(there->remoteID),
                       .conflictBehavior = "replace",
                       .ifMatch = wire->eTag,
                       .beforeLastByte = beforeLastByte},
                      progress);
}

std::optional<GraphWire::Item> OneDriveProvider::itemAt(const std::string& target) const {
  try {
    return sendAndDecode<GraphWire::Item>(graphRequest(target));
  } catch (const CloudError& error) {
    if (error.kind() != CloudError::Case::notFound) throw;
    return std::nullopt;
  }
}

std::string OneDriveProvider::childPath(const CloudItem& folder, const std::string& name) {
  return itemPath(folder.remoteID) + ":/" + percentEncoded(name) + ":";
}

std::optional<CloudItem> OneDriveProvider::claimedFile(const CloudItem& folder, const NewFileClaim& claim) {
  const std::optional<GraphWire::Item> wire = itemAt(childPath(folder, claim.name));
  std::optional<CloudItem> item = wire ? cloudItem(*wire) : std::nullopt;
  if (!item || !claim.names(*item)) return std::nullopt;
  // Only here: a revision would change the content key of every item it were set on.
  item->revision = wire->eTag;
  return item;
}

CloudItem OneDriveProvider::replaceContents(const CloudItem& item, const std::filesystem::path& file,
                                            const FractionProgress& progress) {
  return sendContents(
      file, {.targetPath = itemPath(item.remoteID), .conflictBehavior = "replace", .ifMatch = item.revision}, progress);
}

CloudItem OneDriveProvider::sendContents(const std::filesystem::path& file, const ContentWrite& write,
                                         const FractionProgress& progress) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (!error && static_cast<std::int64_t>(size) > simpleUploadLimit_) {
    return uploadInSession(file, static_cast<std::int64_t>(size), write, progress);
  }
  // Small files, and files whose size cannot be read, go up in one request.
  HttpRequest request = transferOnly(
      graphRequest(write.targetPath + "/content", {{"@microsoft.graph.conflictBehavior", write.conflictBehavior}}, "PUT"));
  request.headers.set("Content-Type", "application/octet-stream");
  if (write.ifMatch) request.headers.set("If-Match", *write.ifMatch);
  const AuthorizedHTTPClient::Body body =
      write.beforeLastByte
          ? AuthorizedHTTPClient::Body::file(file, std::make_shared<DigestWatcher>(write.beforeLastByte))
          : AuthorizedHTTPClient::Body::file(file);
  const auto reply = http_->send(request, body, true, progress);
  std::optional<CloudItem> item;
  try {
    item = cloudItem(AuthorizedHTTPClient::decodeReply<GraphWire::Item>(reply.body));
  } catch (const CloudError&) {
  }
  if (!item) throw CloudError::invalidResponse(kUnreadableUpload);
  return std::move(*item);
}

CloudItem OneDriveProvider::uploadInSession(const std::filesystem::path& file, std::int64_t size,
                                            const ContentWrite& write, const FractionProgress& progress) {
  const Json body = {{"item", {{"@microsoft.graph.conflictBehavior", write.conflictBehavior}}}};
  HttpRequest create = graphRequest(write.targetPath + "/createUploadSession", {}, "POST", body);
  if (write.ifMatch) create.headers.set("If-Match", *write.ifMatch);
  const auto session = sendAndDecode<GraphWire::Session>(create);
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
  // The fragments are hashed as they are read, so a digest costs the upload no read of its own.
  std::optional<QuickXorHasher> hasher;
  if (write.beforeLastByte) hasher.emplace();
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
    if (hasher) hasher->add(chunk);
    // The last fragment makes the file.
    if (hasher && offset + count == size) orDiscard([&] { write.beforeLastByte(quickXorDigest(*hasher)); });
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
