/*
 * Judges a link by its remaining lifetime: with exactly 60 seconds left it is already unusable.
 */
#include "QuillmereKit/Content/ContentLocation.h"

namespace qm {

bool ContentLocation::isUsable(Date now) const {
  return !expires || expires->secondsSince(now) > kStaleMarginSeconds;
}

}  // namespace qm
