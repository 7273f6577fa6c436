#include "QuillmereFS/Tree/UniqueNamer.h"

#include "QuillmereKit/Model/FileNaming.h"

namespace qm::fs {

std::string UniqueNamer::uniqueName(const std::string& name, NameKey key, NameKey* keyOut) {
  if (!isTaken(key)) {
    if (keyOut) *keyOut = key;
    taken_.insert(std::move(key));
    return name;
  }
  // Numbers below the remembered one were all taken when tried, and nothing is ever freed here.
  auto [entry, inserted] = nextNumber_.try_emplace(key, 2);
  for (long long& n = entry->second;; ++n) {
    std::string candidate = FileNaming::numberedName(name, n);
    NameKey candidateKey(candidate);
    if (!isTaken(candidateKey)) {
      taken_.insert(candidateKey);
      ++n;
      if (keyOut) *keyOut = std::move(candidateKey);
      return candidate;
    }
  }
}

}  // namespace qm::fs
