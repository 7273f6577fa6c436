#pragma once

#include <cstdint>
#include <string>

#include "Platform/FileSystem/FileName.h"
#include "QuillmereFS/Tree/Node.h"

namespace qm::fs {

// Which names the volume takes, for every request that takes one: lookup, create (files and folders)
// and rename. Each answers the error of the request, or 0 when the name may go on.
class NamePolicy {
 public:
  // In bytes. Longer names are refused where they would enter, never cut: a cut name would name
  // another file at the service.
  static constexpr std::uint32_t kMaximumLength = 255;

  // A name no item can have is refused before anything is looked for: a lookup of it is not "no such
  // item" but the name's own error, as on a local disk.
  int lookupRefusal(const fsk::FileName& name) const;
  // Names the platform's file manager probes for in every folder it opens. A lookup answers them
  // without a listing, unless the folder is known to hold such a child (a remote "._x" or ".hidden"
  // file is listed, so it must also be found).
  bool isProbe(const std::string& text) const;
  // Names the platform's file manager, trash, event log and indexer use; never created or renamed to.
  bool isSystemMetadataName(const std::string& text) const;
  // A name a create or rename gives: it has text (invalid UTF-8 is refused as such, an empty name is
  // invalid), is not too long, and is no system metadata name.
  int newNameRefusal(const fsk::FileName& name) const;
  // The item a rename replaces: a new name that differs from the item's own only in case reaches the
  // item itself, which is then no target.
  NodePtr replacedByRename(const NodePtr& item, const NodePtr& over) const;
};

}  // namespace qm::fs
