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
  return out;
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
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "publish downloaded file");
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
    const auto [base, extension] = splitExtension(name);
    for (long long n = 2;; ++n) {
      result = extension.empty() ? std::string(name) + " (" + std::to_string(n) + ")"
                                 : base + " (" + std::to_string(n) + ")." + extension;
      if (!taken.contains(unicodeLowercased(result))) break;
    }
  }
  taken.insert(unicodeLowercased(result));
  return result;
}

}  // namespace qm
