#include "QuillmereKit/State/HiddenItems.h"

#include "QuillmereKit/State/IDSetFiles.h"

namespace qm {

std::set<std::string> HiddenItems::ids(const Uuid& account) { return IDSetFiles::idSet(account, fileName); }

void HiddenItems::hide(const std::vector<std::string>& ids, const Uuid& account) {
  IDSetFiles::addToIDSet(ids, account, fileName);
  IDSetFiles::addToIDSet(ids, account, pendingRemovalsFileName);
}

void HiddenItems::unhide(const std::vector<std::string>& ids, const Uuid& account) {
  IDSetFiles::removeFromIDSet(ids, account, fileName);
  IDSetFiles::removeFromIDSet(ids, account, pendingRemovalsFileName);
}

std::vector<std::string> HiddenItems::takePendingRemovals(const Uuid& account) {
  return IDSetFiles::takeIDSet(account, pendingRemovalsFileName);
}

}  // namespace qm
