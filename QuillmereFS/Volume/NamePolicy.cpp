#include "QuillmereFS/Volume/NamePolicy.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>

namespace qm::fs {
namespace {

// The names of the platform's own files, compared case-sensitively: which of them a lookup answers
// without a listing, and which may never be created or renamed to.
struct ReservedName {
  std::string_view name;
  bool isPrefix;
  bool isProbe;
  bool isRefusedAsNew;

  bool matches(const std::string& text) const { return isPrefix ? text.starts_with(name) : text == name; }
};

constexpr ReservedName kReservedNames[] = {
    {".DS_Store", false, true, true},
    {"._", true, true, true},
    {".Trashes", false, false, true},
    {".fseventsd", false, false, true},
    {".Spotlight-V100", false, false, true},
    {".TemporaryItems", false, false, true},
    {".VolumeIcon.icns", false, false, true},
    {".metadata_never_index", false, false, true},
    {".localized", false, true, true},
    {".hidden", false, true, false},
};

}  // namespace

int NamePolicy::lookupRefusal(const fsk::FileName& name) const {
  return name.bytes().size() > kMaximumLength ? ENAMETOOLONG : 0;
}

bool NamePolicy::isProbe(const std::string& text) const {
  return std::any_of(std::begin(kReservedNames), std::end(kReservedNames),
                     [&](const ReservedName& reserved) { return reserved.isProbe && reserved.matches(text); });
}

bool NamePolicy::isSystemMetadataName(const std::string& text) const {
  return std::any_of(std::begin(kReservedNames), std::end(kReservedNames),
                     [&](const ReservedName& reserved) { return reserved.isRefusedAsNew && reserved.matches(text); });
}

int NamePolicy::newNameRefusal(const fsk::FileName& name) const {
  if (!name.string()) return name.bytes().empty() ? EINVAL : EILSEQ;
  const std::string& text = *name.string();
  if (text.empty()) return EINVAL;
  if (text.size() > kMaximumLength) return ENAMETOOLONG;
  return isSystemMetadataName(text) ? EACCES : 0;
}

NodePtr NamePolicy::replacedByRename(const NodePtr& item, const NodePtr& over) const {
  return over == item ? nullptr : over;
}

}  // namespace qm::fs
