/*
 * Copies the bytes unchanged, and again as text if they pass the UTF-8 check.
 */
#include "Platform/FileSystem/FileName.h"

#include "Platform/TextCase.h"

namespace fsk {

FileName FileName::fromBytes(std::string_view bytes) {
  FileName name;
  name.bytes_ = std::string(bytes);
  if (qm::isValidUtf8(bytes)) name.text_ = name.bytes_;
  return name;
}

}  // namespace fsk
