/*
 * Sorts a file into a kind by its name and MIME type, and gives each kind its stored name and
 * display texts. classifyFileKind() tries the folder flag, the Google type, PDF, the extension
 * sets, the parents of the file's uniform type and last the MIME prefix. The first match wins, so
 * moving a step changes the result for files that fit several. The lookup tables do not change
 * once built, and calls share them.
 */
#include "QuillmereKit/Model/FileKind.h"

#include <unordered_map>
#include <unordered_set>

#include "Platform/UniformType.h"
#include "QuillmereKit/Model/FileNaming.h"

namespace qm {
namespace {

struct KindNames {
  std::string_view raw, display, singular, symbol;
};

// Indexed by the numeric value of FileKind, so the rows must follow the order of its enumerators;
// a row out of place gives wrong texts without a compile error. The first column is also what
// decoding matches, so changing it makes values stored under the old text fail to decode.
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

// Entries have no dot and are in lower case, the form in which pathExtension() delivers an
// extension. Listing csv under spreadsheets and json under code settles them before the broader
// test for text types is reached.
struct ExtensionSets {
  std::unordered_set<std::string_view> document{"doc", "docx", "pages", "rtf", "odt", "rtfd"};
  std::unordered_set<std::string_view> spreadsheet{"xls", "xlsx", "numbers", "csv", "tsv", "ods"};
  std::unordered_set<std::string_view> presentation{"ppt", "pptx", "key", "odp"};
  std::unordered_set<std::string_view> code{"swift", "js",  "ts",   "tsx",  "jsx",  "py",   "rb",  "go",
                                            "rs",    "c",   "h",    "cpp",  "hpp",  "m",    "mm",  "java",
                                            "kt",    "cs",  "php",  "sh",   "zsh",  "json", "yaml", "yml",
                                            "toml",  "xml", "html", "css",  "scss", "sql"};
  std::unordered_set<std::string_view> archive{"zip", "rar", "7z", "tar", "gz", "tgz", "bz2", "xz", "dmg", "iso"};
};

const ExtensionSets& extensionSets() {
  static const ExtensionSets kSets;  // built once, on first use, thread-safely
  return kSets;
}

// Matches the whole MIME type. A Google type without a row, such as
// "application/vnd.google-apps.form", is other.
FileKind googleNativeKind(std::string_view mimeType) {
  static const std::unordered_map<std::string_view, FileKind> kTable = {
      {"application/vnd.google-apps.document", FileKind::document},
      {"application/vnd.google-apps.spreadsheet", FileKind::spreadsheet},
      {"application/vnd.google-apps.presentation", FileKind::presentation},
      {"application/vnd.google-apps.drawing", FileKind::image},
      {"application/vnd.google-apps.photo", FileKind::image},
      {"application/vnd.google-apps.video", FileKind::video},
      {"application/vnd.google-apps.audio", FileKind::audio},
  };
  const auto it = kTable.find(mimeType);
  return it == kTable.end() ? FileKind::other : it->second;
}

std::optional<FileKind> kindByConformance(const UniformType& type) {
  // The order matters because a type can conform to several parents: source code is text as well,
  // so with text ahead of it a source file recognised only by its type would come out as plain
  // text.
  const std::pair<UniformType, FileKind> order[] = {
      {UniformType::image(), FileKind::image},  {UniformType::movie(), FileKind::video},
      {UniformType::video(), FileKind::video},  {UniformType::audio(), FileKind::audio},
      {UniformType::sourceCode(), FileKind::code}, {UniformType::archive(), FileKind::archive},
      {UniformType::text(), FileKind::text},
  };
  for (const auto& [parent, kind] : order) {
    if (type.conforms(parent)) return kind;
  }
  return std::nullopt;
}

// Looks only at the part before the slash, so "video/x-unknown" is still a video. A missing type,
// or one such as "application/octet-stream", gives other.
FileKind kindByMIMEPrefix(const std::optional<std::string>& mimeType) {
  if (!mimeType) return FileKind::other;
  if (mimeType->starts_with("image/")) return FileKind::image;
  if (mimeType->starts_with("video/")) return FileKind::video;
  if (mimeType->starts_with("audio/")) return FileKind::audio;
  if (mimeType->starts_with("text/")) return FileKind::text;
  return FileKind::other;
}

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
  // The dereference below relies on fail() not returning.
  if (!kind) r.fail("a file kind");
  return *kind;
}

FileKind classifyFileKind(std::string_view name, const std::optional<std::string>& mimeType, bool isFolder) {
  if (isFolder) return FileKind::folder;
  // The Google type outranks the name: a Google document called "Budget.xlsx" is a document, not a
  // spreadsheet. A Google type without a row returns other at once, with no look at the extension.
  if (mimeType && mimeType->starts_with(kGoogleWorkspaceMIMEPrefix)) return googleNativeKind(*mimeType);
  const std::string extension = FileNaming::pathExtension(name);
  // Either sign is enough, so "scan" sent as application/pdf and "scan.pdf" with any other
  // non-Google type are both PDFs. Comparing an absent MIME type with text is simply false.
  if (extension == "pdf" || mimeType == "application/pdf") return FileKind::pdf;
  const auto& sets = extensionSets();
  if (sets.document.contains(extension)) return FileKind::document;
  if (sets.spreadsheet.contains(extension)) return FileKind::spreadsheet;
  if (sets.presentation.contains(extension)) return FileKind::presentation;
  if (sets.code.contains(extension)) return FileKind::code;
  if (sets.archive.contains(extension)) return FileKind::archive;
  std::optional<UniformType> type;
  // The MIME type is looked up here only when the name has no extension. For "clip.xyz" sent as
  // video/mp4 the lookup uses "xyz"; if that type conforms to none of the parents, the prefix test
  // at the end still gives video.
  if (!extension.empty()) {
    type = UniformType::forExtension(extension);
  } else if (mimeType) {
    type = UniformType::forMIMEType(*mimeType);
  }
  if (type) {
    if (auto kind = kindByConformance(*type)) return *kind;
  }
  return kindByMIMEPrefix(mimeType);
}


}  // namespace qm
