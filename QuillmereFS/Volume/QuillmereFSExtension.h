#pragma once

#include <memory>

#include "QuillmereFS/Volume/QuillmereFileSystem.h"

namespace qm::fs {

// The program's principal object: it owns the file system that the host routes every request to.
struct QuillmereFSExtension {
  std::shared_ptr<QuillmereFileSystem> fileSystem = std::make_shared<QuillmereFileSystem>();
};

}  // namespace qm::fs
