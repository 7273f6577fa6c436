/*
 * Derives from an item's fields a key for its content, its kind, its extension and its content
 * type, and converts the item to and from JSON. Nothing derived is cached, so a changed name or
 * MIME type shows at the next call. contentType() asks the extension first and falls back on
 * classifyFileKind(), the function behind kind().
 */
#include "QuillmereKit/Model/CloudItem.h"

#include "Platform/DecimalText.h"
#include "Platform/UniformType.h"
#include "QuillmereKit/Model/FileNaming.h"

namespace qm {

// Separators stay when a field is missing, so each later field keeps its place: size 12, no date,
// no hash and revision "r1" give "UUID|remoteID|12|||r1". The -1 keeps an unknown size apart from
// the 0 of an empty file.
std::string CloudItem::contentKey() const {
  std::string key = id();
  key += '|';
  key += size ? std::to_string(*size) : "-1";
  key += '|';
  if (modifiedAt) key += shortestDecimalWithFraction(modifiedAt->unixSeconds());
  key += '|';
  // Only the first hash counts, so a provider that lists its hashes in a varying order would
  // change the key of unchanged content.
  if (!hashes.empty()) key += hashes.front().value;
  key += '|';
  if (revision) key += *revision;
  return key;
}

FileKind CloudItem::kind() const { return classifyFileKind(name, mimeType, isFolder); }

bool CloudItem::isGoogleWorkspaceDocument() const {
  // Google Drive folders carry an "application/vnd.google-apps" type as well, hence the folder
  // test.
  return !isFolder && mimeType && mimeType->starts_with(kGoogleWorkspaceMIMEPrefix);
}

std::string CloudItem::fileExtension() const { return FileNaming::pathExtension(name); }

UniformType CloudItem::contentType() const {
  if (isFolder) return UniformType::folder();
  const std::string extension = fileExtension();
  if (!extension.empty()) {
    const auto type = UniformType::forExtension(extension);
    // A dynamic type only stands in for an extension the type system does not know, so the kind
    // and the MIME type are tried instead.
    if (!type.isDynamic()) return type;
  }
  const auto known = [](std::string_view identifier, UniformType fallback) {
    return UniformType::forIdentifier(identifier).value_or(std::move(fallback));
  };
  // Google documents have no extension; they are presented as the matching Office type.
  switch (classifyFileKind(name, mimeType, false)) {
    case FileKind::presentation:
      return known("org.openxmlformats.presentationml.presentation", UniformType::presentation());
    case FileKind::spreadsheet: return known("org.openxmlformats.spreadsheetml.sheet", UniformType::spreadsheet());
    case FileKind::document: return known("org.openxmlformats.wordprocessingml.document", UniformType::data());
    default:
      // A file "scan" of type image/png ends up here: it has no extension and is none of the three
      // office kinds, so its MIME type decides.
      if (mimeType) {
        if (auto type = UniformType::forMIMEType(*mimeType)) return *type;
      }
      return UniformType::data();
  }
}

// Each key must be spelled as in encode(). The std::optional fields are read with optional(),
// which also suits a new field that stored records may lack.
CloudItem JsonCoder<CloudItem>::decode(const JsonReader& r) {
  return CloudItem{
      .accountID = r.required<Uuid>("accountID"),
      .provider = r.required<ProviderKind>("provider"),
      .remoteID = r.required<std::string>("remoteID"),
      .name = r.required<std::string>("name"),
      .isFolder = r.required<bool>("isFolder"),
      .size = r.optional<std::int64_t>("size"),
      .modifiedAt = r.optional<Date>("modifiedAt"),
      .mimeType = r.optional<std::string>("mimeType"),
      .parentIDs = r.required<std::vector<std::string>>("parentIDs"),
      .path = r.optional<std::string>("path"),
      .hashes = r.required<std::vector<ContentHash>>("hashes"),
      .isStarredRemotely = r.required<bool>("isStarredRemotely"),
      .webURL = r.optional<std::string>("webURL"),
      .driveID = r.optional<std::string>("driveID"),
      .revision = r.optional<std::string>("revision"),
  };
}

Json JsonCoder<CloudItem>::encode(const CloudItem& v, DateCoding dates) {
  return JsonWriter(dates)
      .set("accountID", v.accountID)
      .set("provider", v.provider)
      .set("remoteID", v.remoteID)
      .set("name", v.name)
      .set("isFolder", v.isFolder)
      .set("size", v.size)
      .set("modifiedAt", v.modifiedAt)
      .set("mimeType", v.mimeType)
      .set("parentIDs", v.parentIDs)
      .set("path", v.path)
      .set("hashes", v.hashes)
      .set("isStarredRemotely", v.isStarredRemotely)
      .set("webURL", v.webURL)
      .set("driveID", v.driveID)
      .set("revision", v.revision)
      .take();
}

}  // namespace qm
