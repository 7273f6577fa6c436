/*
 * Looks uniform types up in one constant table, by identifier, extension or MIME type, and answers
 * conformance by climbing the table's parent links. A lookup scans the rows from the top and takes
 * the first match. Parents are stored as identifiers, so each step of the climb goes through
 * find() again. The table never changes, so calls need no lock and no order.
 */
#include "Platform/FileProvider/UTType.h"

#include <algorithm>
#include <array>
#include <string>

namespace qm::fp {
namespace {

struct Entry {
  std::string_view identifier;
  std::string_view parent;  // empty for the top of the table
  std::string_view extension;
  std::string_view mimeType;
};

// Each parent named must have its own row and the links must not form a loop, or the climb in
// conforms() ends early or never. Extensions and MIME types stay in lower case, since lookups
// lower only their argument.
constexpr std::array<Entry, 12> kTable{{
    {"public.item", "", "", ""},
    {"public.data", "public.item", "", "application/octet-stream"},
    {"public.directory", "public.item", "", ""},
    {"public.folder", "public.directory", "", ""},
    {"public.symlink", "public.item", "", ""},
    {"public.image", "public.data", "", ""},
    {"public.png", "public.image", "png", "image/png"},
    {"public.zip-archive", "public.data", "zip", "application/zip"},
    {"org.openxmlformats.openxml", "public.zip-archive", "", ""},
    {"org.openxmlformats.wordprocessingml.document", "org.openxmlformats.openxml", "docx",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"org.openxmlformats.spreadsheetml.sheet", "org.openxmlformats.openxml", "xlsx",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"org.openxmlformats.presentationml.presentation", "org.openxmlformats.openxml", "pptx",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

const Entry* find(std::string_view identifier) {
  for (const auto& e : kTable)
    if (e.identifier == identifier) return &e;
  return nullptr;
}

// Changes A to Z only, whatever the locale; bytes of multi-byte UTF-8 characters pass unchanged.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
  });
  return out;
}

}  // namespace

UTType UTType::folder() { return UTType("public.folder"); }
UTType UTType::symbolicLink() { return UTType("public.symlink"); }
UTType UTType::png() { return UTType("public.png"); }
UTType UTType::data() { return UTType("public.data"); }
UTType UTType::wordDocument() { return UTType("org.openxmlformats.wordprocessingml.document"); }
UTType UTType::spreadsheet() { return UTType("org.openxmlformats.spreadsheetml.sheet"); }
UTType UTType::presentation() { return UTType("org.openxmlformats.presentationml.presentation"); }

std::optional<UTType> UTType::forIdentifier(std::string_view identifier) {
  if (const Entry* e = find(identifier)) return UTType(std::string(e->identifier));
  return std::nullopt;
}

// Expects the extension without its dot: "PNG" gives public.png, ".png" gives nothing. Rows
// without an extension are skipped, or an empty argument would match public.item.
std::optional<UTType> UTType::forExtension(std::string_view extension) {
  const std::string lower = asciiLower(extension);
  for (const auto& e : kTable)
    if (!e.extension.empty() && e.extension == lower) return UTType(std::string(e.identifier));
  return std::nullopt;
}

std::optional<UTType> UTType::forMIMEType(std::string_view mimeType) {
  // Parameters are cut off first: "image/PNG;q=1" is looked up as "image/png". Without a semicolon
  // the whole string is kept.
  const std::string lower = asciiLower(mimeType.substr(0, mimeType.find(';')));
  for (const auto& e : kTable)
    if (!e.mimeType.empty() && e.mimeType == lower) return UTType(std::string(e.identifier));
  return std::nullopt;
}

bool UTType::conforms(const UTType& other) const {
  if (identifier_ == other.identifier_) return true;
  const Entry* e = find(identifier_);
  if (!e) {
    // Types outside the table are contents of some kind.
    return other.identifier_ == "public.data" || other.identifier_ == "public.item";
  }
  // A Word document climbs through openxml, zip-archive and data to item, so it conforms to
  // public.zip-archive but not to public.image.
  while (e && !e->parent.empty()) {
    if (e->parent == other.identifier_) return true;
    e = find(e->parent);
  }
  return false;
}

}  // namespace qm::fp
