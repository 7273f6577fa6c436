#include "QuillmereKit/State/PendingPicks.h"

#include "QuillmereKit/State/IDSetFiles.h"

namespace qm {

void PendingPicks::add(const std::vector<std::string>& ids, const Uuid& account) {
  IDSetFiles::addToIDSet(ids, account, fileName);
}

std::vector<std::string> PendingPicks::take(const Uuid& account) { return IDSetFiles::takeIDSet(account, fileName); }

}  // namespace qm
