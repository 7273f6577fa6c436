#include "Platform/UniformType.h"

#include <unordered_map>
#include <vector>

#include "Platform/TextCase.h"

namespace qm {
namespace {

struct TypeEntry {
  std::string_view identifier;
  std::vector<std::string_view> parents;
  std::vector<std::string_view> extensions;
  std::vector<std::string_view> mimeTypes;  // the first is the preferred one
};

// The registry. Parents name the types each type conforms to directly.
const std::vector<TypeEntry>& entries() {
  static const std::vector<TypeEntry> kEntries = {
      {"public.item", {}, {}, {}},
      {"public.content", {}, {}, {}},
      {"public.composite-content", {"public.content"}, {}, {}},
      {"public.data", {"public.item"}, {}, {"application/octet-stream"}},
      {"public.directory", {"public.item"}, {}, {}},
      {"public.folder", {"public.directory"}, {}, {}},
      // Text and source code.
      {"public.text", {"public.data", "public.content"}, {}, {}},
      {"public.plain-text", {"public.text"}, {"txt", "text"}, {"text/plain"}},
      {"public.utf8-plain-text", {"public.plain-text"}, {}, {}},
      {"public.rtf", {"public.text"}, {"rtf"}, {"text/rtf", "application/rtf"}},
      {"public.html", {"public.text"}, {"html", "htm"}, {"text/html"}},
      {"public.xml", {"public.text"}, {"xml"}, {"application/xml", "text/xml"}},
      {"public.json", {"public.text"}, {"json"}, {"application/json"}},
      {"public.yaml", {"public.text"}, {"yaml", "yml"}, {"application/x-yaml", "text/yaml"}},
      {"public.css", {"public.text"}, {"css"}, {"text/css"}},
      {"public.comma-separated-values-text", {"public.text"}, {"csv"}, {"text/csv"}},
      {"public.tab-separated-values-text", {"public.text"}, {"tsv"}, {"text/tab-separated-values"}},
      {"net.daringfireball.markdown", {"public.plain-text"}, {"md", "markdown"}, {"text/markdown"}},
      {"public.source-code", {"public.plain-text"}, {}, {}},
      {"public.script", {"public.source-code"}, {}, {}},
      {"public.c-source", {"public.source-code"}, {"c"}, {"text/x-c"}},
      {"public.c-header", {"public.source-code"}, {"h"}, {}},
      {"public.c-plus-plus-source", {"public.source-code"}, {"cpp", "cc", "cxx", "c++"}, {"text/x-c++"}},
      {"public.c-plus-plus-header", {"public.source-code"}, {"hpp", "hh", "hxx"}, {}},
      {"public.objective-c-source", {"public.source-code"}, {"m"}, {}},
      {"public.swift-source", {"public.source-code"}, {"swift"}, {}},
      {"com.sun.java-source", {"public.source-code"}, {"java"}, {"text/x-java"}},
      {"public.python-script", {"public.script"}, {"py"}, {"text/x-python"}},
      {"public.ruby-script", {"public.script"}, {"rb"}, {"text/x-ruby"}},
      {"public.perl-script", {"public.script"}, {"pl", "pm"}, {"text/x-perl"}},
      {"public.shell-script", {"public.script"}, {"sh", "command"}, {"application/x-sh"}},
      {"com.netscape.javascript-source", {"public.script"}, {"js", "mjs"}, {"text/javascript", "application/javascript"}},
      {"com.adobe.pdf", {"public.data", "public.composite-content"}, {"pdf"}, {"application/pdf"}},
      // Images.
      {"public.image", {"public.data", "public.content"}, {}, {}},
      {"public.jpeg", {"public.image"}, {"jpg", "jpeg", "jpe"}, {"image/jpeg"}},
      {"public.png", {"public.image"}, {"png"}, {"image/png"}},
      {"com.compuserve.gif", {"public.image"}, {"gif"}, {"image/gif"}},
      {"public.tiff", {"public.image"}, {"tif", "tiff"}, {"image/tiff"}},
      {"public.heic", {"public.image"}, {"heic"}, {"image/heic"}},
      {"public.heif", {"public.image"}, {"heif"}, {"image/heif"}},
      {"org.webmproject.webp", {"public.image"}, {"webp"}, {"image/webp"}},
      {"com.microsoft.bmp", {"public.image"}, {"bmp"}, {"image/bmp"}},
      {"com.microsoft.ico", {"public.image"}, {"ico"}, {"image/vnd.microsoft.icon", "image/x-icon"}},
      {"public.svg-image", {"public.image"}, {"svg"}, {"image/svg+xml"}},
      // Audio and video.
      {"public.audiovisual-content", {"public.data", "public.content"}, {}, {}},
      {"public.movie", {"public.audiovisual-content"}, {}, {}},
      {"public.video", {"public.movie"}, {}, {}},
      {"public.mpeg-4", {"public.movie"}, {"mp4", "m4v"}, {"video/mp4"}},
      {"com.apple.quicktime-movie", {"public.movie"}, {"mov", "qt"}, {"video/quicktime"}},
      {"public.avi", {"public.movie"}, {"avi"}, {"video/x-msvideo", "video/avi"}},
      {"public.mpeg", {"public.movie"}, {"mpg", "mpeg"}, {"video/mpeg"}},
      {"org.matroska.mkv", {"public.movie"}, {"mkv"}, {"video/x-matroska"}},
      {"org.webmproject.webm", {"public.movie"}, {"webm"}, {"video/webm"}},
      {"public.audio", {"public.audiovisual-content"}, {}, {}},
      {"public.mp3", {"public.audio"}, {"mp3"}, {"audio/mpeg", "audio/mp3"}},
      {"public.mpeg-4-audio", {"public.audio"}, {"m4a"}, {"audio/mp4", "audio/x-m4a"}},
      {"com.microsoft.waveform-audio", {"public.audio"}, {"wav"}, {"audio/wav", "audio/x-wav"}},
      {"public.aiff-audio", {"public.audio"}, {"aif", "aiff"}, {"audio/aiff", "audio/x-aiff"}},
      {"org.xiph.flac", {"public.audio"}, {"flac"}, {"audio/flac"}},
      {"org.xiph.ogg-audio", {"public.audio"}, {"ogg", "oga"}, {"audio/ogg"}},
      // Archives.
      {"public.archive", {"public.data"}, {}, {}},
      {"public.zip-archive", {"public.archive"}, {"zip"}, {"application/zip"}},
      {"org.gnu.gnu-zip-archive", {"public.archive"}, {"gz", "gzip"}, {"application/gzip", "application/x-gzip"}},
      {"org.gnu.gnu-zip-tar-archive", {"public.archive"}, {"tgz"}, {}},
      {"public.tar-archive", {"public.archive"}, {"tar"}, {"application/x-tar"}},
      {"public.bzip2-archive", {"public.archive"}, {"bz2", "bzip2"}, {"application/x-bzip2"}},
      {"org.tukaani.xz-archive", {"public.archive"}, {"xz"}, {"application/x-xz"}},
      {"org.7-zip.7-zip-archive", {"public.archive"}, {"7z"}, {"application/x-7z-compressed"}},
      {"com.rarlab.rar-archive", {"public.archive"}, {"rar"}, {"application/vnd.rar", "application/x-rar-compressed"}},
      {"com.apple.disk-image-udif", {"public.archive"}, {"dmg"}, {"application/x-apple-diskimage"}},
      {"public.iso-image", {"public.archive"}, {"iso"}, {"application/x-iso9660-image"}},
      // Office documents.
      {"public.presentation", {"public.composite-content"}, {}, {}},
      {"public.spreadsheet", {"public.content"}, {}, {}},
      {"org.openxmlformats.openxml", {"public.zip-archive"}, {}, {}},
      {"org.openxmlformats.wordprocessingml.document", {"public.data", "public.composite-content", "org.openxmlformats.openxml"}, {"docx"},
       {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
      {"org.openxmlformats.spreadsheetml.sheet", {"public.data", "public.spreadsheet", "org.openxmlformats.openxml"}, {"xlsx"},
       {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
      {"org.openxmlformats.presentationml.presentation", {"public.data", "public.presentation", "org.openxmlformats.openxml"}, {"pptx"},
       {"application/vnd.openxmlformats-officedocument.presentationml.presentation"}},
      {"com.microsoft.word.doc", {"public.data", "public.composite-content"}, {"doc"}, {"application/msword"}},
      {"com.microsoft.excel.xls", {"public.data", "public.spreadsheet"}, {"xls"}, {"application/vnd.ms-excel"}},
      {"com.microsoft.powerpoint.ppt", {"public.data", "public.presentation"}, {"ppt"}, {"application/vnd.ms-powerpoint"}},
      {"com.apple.iwork.pages.sffpages", {"public.data", "public.composite-content"}, {"pages"}, {}},
      {"com.apple.iwork.numbers.sffnumbers", {"public.data", "public.spreadsheet"}, {"numbers"}, {}},
      {"com.apple.iwork.keynote.sffkey", {"public.data", "public.presentation"}, {"key"}, {}},
      {"org.oasis-open.opendocument.text", {"public.data", "public.composite-content"}, {"odt"},
       {"application/vnd.oasis.opendocument.text"}},
      {"org.oasis-open.opendocument.spreadsheet", {"public.data", "public.spreadsheet"}, {"ods"},
       {"application/vnd.oasis.opendocument.spreadsheet"}},
      {"org.oasis-open.opendocument.presentation", {"public.data", "public.presentation"}, {"odp"},
       {"application/vnd.oasis.opendocument.presentation"}},
  };
  return kEntries;
}

struct Indexes {
  std::unordered_map<std::string_view, const TypeEntry*> byIdentifier;
  std::unordered_map<std::string_view, const TypeEntry*> byExtension;
  std::unordered_map<std::string_view, const TypeEntry*> byMIME;
};

const Indexes& indexes() {
  static const Indexes kIndexes = [] {
    Indexes ix;
    for (const auto& e : entries()) {
      ix.byIdentifier.emplace(e.identifier, &e);
      for (auto ext : e.extensions) ix.byExtension.emplace(ext, &e);
      for (auto mime : e.mimeTypes) ix.byMIME.emplace(mime, &e);
    }
    return ix;
  }();
  return kIndexes;
}

bool descends(std::string_view identifier, std::string_view ancestor) {
  if (identifier == ancestor) return true;
  const auto it = indexes().byIdentifier.find(identifier);
  if (it == indexes().byIdentifier.end()) return false;
  for (auto parent : it->second->parents) {
    if (descends(parent, ancestor)) return true;
  }
  return false;
}

}  // namespace

UniformType UniformType::forExtension(std::string_view extension) {
  const std::string lower = unicodeLowercased(extension);
  const auto it = indexes().byExtension.find(lower);
  if (it != indexes().byExtension.end()) return UniformType(std::string(it->second->identifier), false);
  return UniformType("dyn.extension." + lower, true);
}

std::optional<UniformType> UniformType::forMIMEType(std::string_view mimeType) {
  std::string essence = asciiLowercased(mimeType.substr(0, mimeType.find(';')));
  while (!essence.empty() && essence.back() == ' ') essence.pop_back();
  const auto it = indexes().byMIME.find(essence);
  if (it == indexes().byMIME.end()) return std::nullopt;
  return UniformType(std::string(it->second->identifier), false);
}

std::optional<UniformType> UniformType::forIdentifier(std::string_view identifier) {
  const auto it = indexes().byIdentifier.find(identifier);
  if (it == indexes().byIdentifier.end()) return std::nullopt;
  return UniformType(std::string(identifier), false);
}

UniformType UniformType::folder() { return UniformType("public.folder", false); }
UniformType UniformType::data() { return UniformType("public.data", false); }
UniformType UniformType::image() { return UniformType("public.image", false); }
UniformType UniformType::movie() { return UniformType("public.movie", false); }
UniformType UniformType::video() { return UniformType("public.video", false); }
UniformType UniformType::audio() { return UniformType("public.audio", false); }
UniformType UniformType::sourceCode() { return UniformType("public.source-code", false); }
UniformType UniformType::archive() { return UniformType("public.archive", false); }
UniformType UniformType::text() { return UniformType("public.text", false); }
UniformType UniformType::presentation() { return UniformType("public.presentation", false); }
UniformType UniformType::spreadsheet() { return UniformType("public.spreadsheet", false); }

bool UniformType::conforms(const UniformType& other) const {
  if (identifier_ == other.identifier_) return true;
  // A dynamic placeholder stands for unknown bytes: it is data and an item, nothing more.
  if (dynamic_) return other.identifier_ == "public.data" || other.identifier_ == "public.item";
  return descends(identifier_, other.identifier_);
}

std::optional<std::string> UniformType::preferredMIMEType() const {
  const auto it = indexes().byIdentifier.find(identifier_);
  if (it == indexes().byIdentifier.end() || it->second->mimeTypes.empty()) return std::nullopt;
  return std::string(it->second->mimeTypes.front());
}

}  // namespace qm
