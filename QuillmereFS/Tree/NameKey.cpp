#include "QuillmereFS/Tree/NameKey.h"

#include "Platform/TextCase.h"

namespace qm::fs {

NameKey::NameKey(std::string_view name) {
  // Plain ASCII is its own NFC form, and its full lower-case mapping is the ASCII one: most names
  // never need ICU.
  bool ascii = true;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) {
    bytes_ = unicodeLowercased(name);
    return;
  }
  bytes_.assign(name);
  for (char& c : bytes_) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace qm::fs
