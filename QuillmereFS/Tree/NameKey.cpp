#include "QuillmereFS/Tree/NameKey.h"

#include "Platform/TextCase.h"

namespace qm::fs {

NameKey::NameKey(std::string_view name) : bytes_(unicodeLowercased(name)) {}

}  // namespace qm::fs
