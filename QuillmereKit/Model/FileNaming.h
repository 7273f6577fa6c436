#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuillmereKit/Model/CloudAccount.h"

namespace qm {

// The rules that apply wherever a remote name becomes a local name.
class FileNaming {
 public:
  // The longest name, in bytes, that a Linux file system takes.
  static constexpr std::size_t kNameMax = 255;

  // "/" and ":" become "-", and so does NUL (C calls would cut the name there); an empty result, "."
  // or ".." becomes "Untitled"; a name longer than kNameMax bytes is cut to fit (fitToNameMax).
  // Nothing else changes.
  static std::string sanitize(std::string_view name);
  // The name itself when it fits in kNameMax bytes; otherwise its base is cut at a UTF-8 character
  // boundary so that base + "." + extension fits (the extension is kept when it is short enough to
  // leave a base of at least one character, else the whole name is cut).
  static std::string fitToNameMax(std::string_view name);
  // "base (n).ext", or "name (n)" without an extension, cut to fit kNameMax bytes.
  static std::string numberedName(std::string_view name, long long n);
  // The first free name in the folder: the cleaned name, then "base 2.ext", "base 3.ext", ... Tests
  // existence with lstat, so a dangling symlink counts as taken. Reserves nothing.
  static std::filesystem::path uniqueURL(const std::filesystem::path& folder, std::string_view name);
  // Moves `file` into `folder` under the first free name that uniqueURL would choose, never replacing
  // anything: a name taken between the choice and the move makes it try the next one. Returns the
  // published path. Throws std::system_error when the move fails for another reason.
  static std::filesystem::path publishUnique(const std::filesystem::path& file, const std::filesystem::path& folder,
                                             std::string_view name);
  // "<service>" when the account is the only one of its service, else "<service> (<label>)".
  static std::string accountFolderName(const CloudAccount& account, const std::vector<CloudAccount>& among);
  // Case-insensitive de-duplication within one listing: "photo (2).jpg". `taken` holds lower-cased
  // names; the result's lower-cased form is added to it.
  static std::string uniqueName(std::string_view name, std::set<std::string>& taken);

  // A name's extension: the text after the last period, unless that period is the first character or
  // nothing follows it. Returns (base, extension); the extension may be empty.
  static std::pair<std::string, std::string> splitExtension(std::string_view name);
  // The extension lower-cased; empty when there is none.
  static std::string pathExtension(std::string_view name);
};

}  // namespace qm
