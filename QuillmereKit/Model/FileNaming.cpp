#include "QuillmereKit/Model/FileNaming.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>

#include "Platform/FileIO.h"
#include "Platform/TextCase.h"

namespace qm {

std::string FileNaming::sanitize(std::string_view name) {
  std::string out(name);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '/' || c == ':' || c == '\0'; }, '-');
  if (out.empty() || out == "." || out == "..") return "Untitled";
  return fitToNameMax(out);
}

namespace {

// The longest prefix of `text` of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// base + suffix, with the base cut so that the whole fits in `limit` bytes.
std::string fitted(std::string_view base, std::string_view suffix, std::size_t limit) {
  std::string out(utf8Prefix(base, limit - suffix.size()));
  out += suffix;
  return out;
}

}  // namespace

std::string FileNaming::fitToNameMax(std::string_view name) {
  if (name.size() <= kNameMax) return std::string(name);
  const auto [base, extension] = splitExtension(name);
  // Keep the extension only when it leaves room for the base's first character (up to 4 bytes).
  if (!extension.empty() && extension.size() + 1 + 4 <= kNameMax) return fitted(base, "." + extension, kNameMax);
  return std::string(utf8Prefix(name, kNameMax));
}

std::string FileNaming::numberedName(std::string_view name, long long n) {
  const auto [base, extension] = splitExtension(name);
  std::string suffix = " (" + std::to_string(n) + ")";
  if (!extension.empty() && extension.size() + 1 + suffix.size() + 4 <= kNameMax) {
    return fitted(base, suffix + "." + extension, kNameMax);
  }
  return fitted(name, suffix, kNameMax);
}

std::pair<std::string, std::string> FileNaming::splitExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string FileNaming::pathExtension(std::string_view name) {
  return unicodeLowercased(splitExtension(name).second);
}

std::filesystem::path FileNaming::uniqueURL(const std::filesystem::path& folder, std::string_view name) {
  const std::string clean = sanitize(name);
  if (!pathExists(folder / clean)) return folder / clean;
  const auto [base, extension] = splitExtension(clean);
  for (long long n = 2;; ++n) {
    std::string candidate = base + " " + std::to_string(n);
    if (!extension.empty()) candidate += "." + extension;
    if (!pathExists(folder / candidate)) return folder / candidate;
  }
}

std::filesystem::path FileNaming::publishUnique(const std::filesystem::path& file,
                                               const std::filesystem::path& folder, std::string_view name) {
  for (;;) {
    const auto target = uniqueURL(folder, name);
    // Never over a name that was taken meanwhile; where the file system refuses rename flags (some NFS
    // and FUSE file systems), by link() and unlink(), which never replace either.
    if (renameNoReplace(file, target)) return target;
  }
}

std::string FileNaming::accountFolderName(const CloudAccount& account, const std::vector<CloudAccount>& among) {
  const auto sameService = std::count_if(among.begin(), among.end(),
                                         [&](const CloudAccount& a) { return a.provider == account.provider; });
  std::string service(displayName(account.provider));
  if (sameService < 2) return service;
  return service + " (" + account.label() + ")";
}

std::string FileNaming::uniqueName(std::string_view name, std::set<std::string>& taken) {
  std::string result(name);
  if (taken.contains(unicodeLowercased(result))) {
    for (long long n = 2;; ++n) {
      result = numberedName(name, n);
      if (!taken.contains(unicodeLowercased(result))) break;
    }
  }
  taken.insert(unicodeLowercased(result));
  return result;
}

}  // namespace qm
