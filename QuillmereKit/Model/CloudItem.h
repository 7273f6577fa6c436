#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Date.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"
#include "QuillmereKit/Model/ContentHash.h"
#include "QuillmereKit/Model/FileKind.h"
#include "QuillmereKit/Model/ProviderKind.h"

namespace qm {

class UniformType;

// One file or folder of one account at one service.
struct CloudItem {
  Uuid accountID;
  ProviderKind provider = ProviderKind::googleDrive;
  std::string remoteID;
  std::string name;
  bool isFolder = false;
  std::optional<std::int64_t> size;
  std::optional<Date> modifiedAt;
  std::optional<std::string> mimeType;
  std::vector<std::string> parentIDs;  // ids or paths, as each provider states
  std::optional<std::string> path;
  std::vector<ContentHash> hashes;
  bool isStarredRemotely = false;
  std::optional<std::string> webURL;
  std::optional<std::string> driveID;
  // The service's revision of a file's content, where the service writes by path and can check it
  // (Dropbox "rev"), so that a replacement never lands on another file that took the path meanwhile.
  std::optional<std::string> revision;

  // The account UUID text, "|", then the remote id.
  std::string id() const { return accountID.uuidString() + "|" + remoteID; }
  // The item and the state of its content as the service states it: "UUID|remoteID|size or -1|
  // modifiedAt as seconds since 1970 (shortest round-trip form, always with a fraction) or empty|first
  // hash value or empty|revision or empty". Whatever keeps bytes or links to bytes (the chunk cache,
  // download links, which may serve only the version they were issued for) keys them by it, so new
  // content is never served from what the old content left.
  std::string contentKey() const;
  FileKind kind() const;
  bool isGoogleWorkspaceDocument() const;
  // The lower-cased extension of `name`; empty when it has none.
  std::string fileExtension() const;
  UniformType contentType() const;

  bool operator==(const CloudItem&) const = default;
};

template <>
struct JsonCoder<CloudItem> {
  static CloudItem decode(const JsonReader& r);
  static Json encode(const CloudItem& v, DateCoding dates);
};

}  // namespace qm
