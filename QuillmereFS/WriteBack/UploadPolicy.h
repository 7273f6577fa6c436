#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereKit/Model/CloudProvider.h"

namespace qm::fs {

// Where an upload's bytes go at the service, for a node's attempts and a resumed record's alike: a
// file's new content replaces it where it is now, and a new file goes into its folder as that folder
// is now, never as a second copy of a file an earlier attempt may have made.

// Fills `fd` with the item's bytes from `offset` on, at most `length` of them; returns the count.
using RangeCopier =
    std::function<std::int64_t(CloudProvider&, const CloudItem&, std::int64_t offset, std::int64_t length, int fd)>;

// Replaces a file's content where the file is when the upload lands. A service that writes by path is
// asked for the file's current path first: the file or a folder above it may have moved there since
// the tree learned its path, and a write to the old path would make a second file there and every
// missing folder above it again. The path is taken when the upload starts: a file renamed or moved on
// the service meanwhile leaves it empty, and the upload then makes a second file there (another id).
// With the file's revision known that copy can only be this upload's own, so it is deleted and the
// content goes to the file's new place. A conflict means the file changed on the service since it was
// fetched; the local change is the newer one and goes on top of the refreshed file.
CloudItem replaceWhereItIs(CloudProvider& provider, const CloudItem& item, const std::filesystem::path& file);

// What the earlier attempts of one new file left, in its record, for the next attempt to know the file
// they may have made by, whatever became of them.
struct NewFileAttempts {
  // The id fixed before the first attempt, where the service takes one.
  std::optional<std::string> remoteID;
  // Where it takes none: the digest of the bytes each attempt sent (newFileAttemptHash).
  std::vector<ContentHash> hashes;
  // An attempt of a version that kept neither may have made the file: the same bytes under the same
  // name are then this file.
  bool mayBeOnService = false;
  // Keeps an id fixed now in the record on disk, before the request that may create the file under it.
  std::function<void(const std::string&)> keepID;
};

// The digests of attempts that sent other bytes than `sending`: a file holding those bytes is found
// as this file anyway, with nothing to replace.
std::vector<ContentHash> earlierAttempts(const std::vector<ContentHash>& kept,
                                         const std::optional<ContentHash>& sending);

// Uploads a new file into its folder, for a node's attempts and a resumed record's alike. A service
// that writes by path is asked for the folder's current path first: the folder may have moved there
// since the tree learned its path, and that service makes every missing folder of a path it is given,
// so the file would land in the old folder made again. When the folder moves between that look-up and
// the upload and something else takes its place, the service answers not-found or conflict; the folder
// is then fetched once more and the upload goes there. A file an earlier attempt made (known by the
// id or the digests kept) gets these bytes; no attempt makes a second file.
CloudItem uploadNewFile(CloudProvider& provider, const CloudItem& knownFolder, const std::filesystem::path& file,
                        const std::string& name, NewFileAttempts attempts, const RangeCopier& copyRange);

// The file in `folder`, named `name`, whose bytes are those of `file` (read back with `copyRange`);
// none when there is none.
std::optional<CloudItem> alreadyOnService(CloudProvider& provider, const CloudItem& folder, const std::string& name,
                                          const std::filesystem::path& file, const RangeCopier& copyRange);

}  // namespace qm::fs
