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
  // What an earlier attempt whose end is unknown may have made (the claim as this attempt found it).
  std::optional<NewFileClaim> claim;
  // A record of an older version, which kept no claims, says an attempt may have made the file: the
  // same bytes under the same name are then this file.
  bool mayBeOnService = false;
  // Keeps an id fixed now in the record on disk, before the request that may create the file under it.
  std::function<void(const std::string&)> keepID;
  // Keeps where each request that may create the file goes, and what it carries, before it is sent.
  CloudProvider::BeforeCreate beforeCreate;
};

// Uploads a new file into its folder, for a node's attempts and a resumed record's alike. A service
// that writes by path is asked for the folder's current path first: the folder may have moved there
// since the tree learned its path, and that service makes every missing folder of a path it is given,
// so the file would land in the old folder made again. When the folder moves between that look-up and
// the upload and something else takes its place, the service answers not-found or conflict; the folder
// is then fetched once more and the upload goes there. The file an earlier attempt of unknown end made
// (its claim) gets these bytes, looked for first where that attempt went elsewhere than this one goes;
// no attempt makes a second file.
CloudItem uploadNewFile(CloudProvider& provider, const CloudItem& knownFolder, const std::filesystem::path& file,
                        const std::string& name, NewFileAttempts attempts, const RangeCopier& copyRange);

// Gives the file an attempt of unknown end made (CloudProvider::claimedFile) the bytes of `file`, unless
// it holds them already; written only while nobody changed it since it was looked at. None when it was
// changed meanwhile: it is someone else's file now.
std::optional<CloudItem> replaceClaimed(CloudProvider& provider, const CloudItem& made,
                                        const std::filesystem::path& file,
                                        const CloudProvider::BeforeCreate& beforeCreate);

// Whether a failed request was refused by the service (which then made nothing), rather than lost on
// the way or failing on its side with an end unknown.
bool isRefusal(const std::exception_ptr& error);

// The file in `folder`, named `name`, whose bytes are those of `file` (read back with `copyRange`);
// none when there is none.
std::optional<CloudItem> alreadyOnService(CloudProvider& provider, const CloudItem& folder, const std::string& name,
                                          const std::filesystem::path& file, const RangeCopier& copyRange);

}  // namespace qm::fs
