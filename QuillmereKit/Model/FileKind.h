#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json.h"

namespace qm {

enum class FileKind {
  folder,
  image,
  video,
  audio,
  pdf,
  document,
  spreadsheet,
  presentation,
  text,
  code,
  archive,
  other,
};

inline constexpr std::array<FileKind, 12> kAllFileKinds = {
    FileKind::folder,       FileKind::image, FileKind::video, FileKind::audio,   FileKind::pdf,
    FileKind::document,     FileKind::spreadsheet, FileKind::presentation, FileKind::text, FileKind::code,
    FileKind::archive,      FileKind::other};

std::string_view rawValue(FileKind kind);
std::optional<FileKind> fileKindFromRawValue(std::string_view raw);
std::string_view displayName(FileKind kind);
std::string_view singularName(FileKind kind);
std::string_view symbolName(FileKind kind);

// The start of every Google Workspace MIME type (documents and folders alike). Where an item is at hand,
// CloudItem::isGoogleWorkspaceDocument says whether it is such a document.
inline constexpr std::string_view kGoogleWorkspaceMIMEPrefix = "application/vnd.google-apps.";

// Sorts an item into a kind from its name, the service's MIME type and its folder flag.
FileKind classifyFileKind(std::string_view name, const std::optional<std::string>& mimeType, bool isFolder);

template <>
struct JsonCoder<FileKind> {
  static FileKind decode(const JsonReader& r);
  static Json encode(FileKind v, DateCoding) { return std::string(rawValue(v)); }
};

}  // namespace qm
