#include "QuillmereKit/Model/FileKind.h"

#include <unordered_map>
#include <unordered_set>

#include "QuillmereKit/Model/FileNaming.h"

namespace qm {
namespace {

struct KindNames {
  std::string_view raw, display, singular, symbol;
};

constexpr std::array<KindNames, 12> kNames = {{
    {"folder", "Folders", "Folder", "folder"},
    {"image", "Images", "Image", "photo"},
    {"video", "Videos", "Video", "film"},
    {"audio", "Audio", "Audio", "waveform"},
    {"pdf", "PDFs", "PDF Document", "doc.richtext"},
    {"document", "Documents", "Document", "doc.text"},
    {"spreadsheet", "Spreadsheets", "Spreadsheet", "tablecells"},
    {"presentation", "Presentations", "Presentation", "rectangle.on.rectangle"},
    {"text", "Text", "Plain Text", "doc.plaintext"},
    {"code", "Code", "Source Code", "chevron.left.forwardslash.chevron.right"},
    {"archive", "Archives", "Archive", "archivebox"},
    {"other", "Other", "Document", "doc"},
}};

const KindNames& names(FileKind kind) { return kNames[static_cast<size_t>(kind)]; }

}  // namespace

std::string_view rawValue(FileKind kind) { return names(kind).raw; }
std::string_view displayName(FileKind kind) { return names(kind).display; }
std::string_view singularName(FileKind kind) { return names(kind).singular; }
std::string_view symbolName(FileKind kind) { return names(kind).symbol; }

std::optional<FileKind> fileKindFromRawValue(std::string_view raw) {
  for (auto kind : kAllFileKinds) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

FileKind JsonCoder<FileKind>::decode(const JsonReader& r) {
  const auto kind = fileKindFromRawValue(r.as<std::string>());
  if (!kind) r.fail("a file kind");
  return *kind;
}

FileKind classifyFileKind(std::string_view name, const std::optional<std::string>& mimeType, bool isFolder) {
  if (isFolder) return FileKind::folder;
  (void)name;
  (void)mimeType;
  return FileKind::other;  // the full rules arrive with the type registry
}

}  // namespace qm
