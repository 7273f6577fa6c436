#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "QuillmereFS/Tree/NameKey.h"

namespace qm::fs {

// Unique names within one folder, compared by NameKey: the first name wins, later ones become
// "base (2).ext", "base (3).ext"... (FileNaming's rule, never longer than a Linux name may be).
// Remembers, per name, the next number to try, so k names that clean to one name cost O(k), not O(k²).
class UniqueNamer {
 public:
  // Whether a name is taken by something the namer was not told of: a folder's name index can answer
  // for its children, so that naming one child does not cost a key for every other one.
  using TakenElsewhere = std::function<bool(const NameKey&)>;

  UniqueNamer() = default;
  explicit UniqueNamer(TakenElsewhere takenElsewhere) : takenElsewhere_(std::move(takenElsewhere)) {}

  // Marks a name as taken without naming anything.
  void reserve(const NameKey& key) { taken_.insert(key); }
  bool isTaken(const NameKey& key) const {
    return taken_.contains(key) || (takenElsewhere_ && takenElsewhere_(key));
  }

  // The name itself when free, else the first free numbered form; the result is taken from now on.
  std::string uniqueName(const std::string& name) { return uniqueName(name, NameKey(name)); }
  // The same, with the name's key already computed; `keyOut` (optional) receives the result's key.
  std::string uniqueName(const std::string& name, NameKey key, NameKey* keyOut = nullptr);

 private:
  TakenElsewhere takenElsewhere_;
  std::unordered_set<NameKey> taken_;
  std::unordered_map<NameKey, long long> nextNumber_;
};

}  // namespace qm::fs
