#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Json.h"
#include "QuillmereKit/Model/CloudItem.h"
#include "QuillmereKit/Model/ContentHash.h"

namespace qm {

// Where an attempt to create a new file went while its end is unknown (in flight, its reply lost, its
// process gone), and what it sent: the file such an attempt may have made at the service. It is known
// by its id where the service takes one; elsewhere by the name in the folder, exactly as sent, holding
// one of the digests. Anything else at that place is someone else's file.
struct NewFileClaim {
  std::string name;                     // as sent
  std::optional<std::string> remoteID;  // the id it was created under, where the service takes one
  std::vector<ContentHash> hashes;      // the digests of the bytes sent, where it takes none

  // Whether `item` is the file this claim names: by its id, or by this exact name holding one of the
  // digests (compared without regard to letter case: a service may report a digest lower-cased).
  bool names(const CloudItem& item) const;
  // Whether `digest` is one of the claimed ones.
  bool holds(const ContentHash& digest) const;
  // The claim of one more request to `sentName` carrying `digest`: at the same place the digests add
  // up, since either request may be the one that landed; at another place it starts afresh.
  NewFileClaim with(const std::string& sentName, const std::optional<std::string>& id,
                    const std::optional<ContentHash>& digest) const;

  bool operator==(const NewFileClaim&) const = default;
};

// Whether the service reports `digest` as one of the item's content digests (without regard to letter
// case: a service may report a digest lower-cased).
bool holdsDigest(const CloudItem& item, const ContentHash& digest);

// {"name":…, "remoteID":…?, "hashes":[…]?}
template <>
struct JsonCoder<NewFileClaim> {
  static NewFileClaim decode(const JsonReader& r);
  static Json encode(const NewFileClaim& v, DateCoding dates);
};

}  // namespace qm
