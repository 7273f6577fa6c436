#pragma once

#include <exception>
#include <string>

#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/Model/CloudProvider.h"

namespace qm::fs {

// A change sent to the service whose reply is lost has an unknown end: the connection was cut or the
// service failed after it may have carried the change out, or a repeat of the request met the change
// done already. Each change here is then settled by looking, once: the item as the service holds it
// now says whether the change is in effect, which is then a success like any other. When it is not,
// or nothing can be looked at (the service is out of reach), the change's own error is thrown, as
// without the look. A reply that came costs nothing more: the look follows only those errors.
class LostReply {
 public:
  // Whether a change that failed with `error` may have been carried out all the same. A refusal made
  // nothing, except the one a repeat of the request meets once the change is done (`repeatMeets`: a
  // deletion's "not found", a creation's or a move's conflict).
  static bool leavesEndUnknown(const std::exception_ptr& error, CloudError::Case repeatMeets);

  // The item deleted (or moved to the trash); settled: it is gone.
  static void deleteItem(CloudProvider& provider, const CloudItem& item);
  // deleteIfUnchanged(), settled the same way.
  static void deleteIfUnchanged(CloudProvider& provider, const CloudItem& item);
  // The item moved into `destination`; settled: it left the folder it was in.
  static CloudItem move(CloudProvider& provider, const CloudItem& item, const CloudItem& destination);
  // The item renamed; settled: it bears the new name.
  static CloudItem rename(CloudProvider& provider, const CloudItem& item, const std::string& newName);
  // A folder made in `parent`; settled: a folder of exactly that name is there.
  static CloudItem createFolder(CloudProvider& provider, const std::string& name, const CloudItem& parent);
};

}  // namespace qm::fs
