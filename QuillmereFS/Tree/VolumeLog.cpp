/*
 * Creates the logger on the first call, thread-safely; later calls share it.
 */
#include "QuillmereFS/Tree/VolumeLog.h"

#include <string>

#include "QuillmereKit/Model/AppGroup.h"

namespace qm::fs {

const Logger& logger() {
  static const Logger instance(std::string(kAppGroupIdentifierPrefix), "fskit");
  return instance;
}

}  // namespace qm::fs
