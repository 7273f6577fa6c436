#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Uuid.h"

namespace qm {

// Per-account sets of remote ids, keyed by the account's upper-case UUID text.
using IDSets = std::map<std::string, std::set<std::string>>;

// The small JSON files that hold per-account id sets in the app group's shared data folder: one
// compact object from account key to a sorted array of ids, accounts with no ids left out. Without a
// group container every set reads as empty and nothing is written.
//
// Every change is one read-modify-write under a single process-wide lock. A change never destroys
// what it could not read: a read error other than "no such file" abandons the change, and a file that
// does not parse is moved aside to "<name>.corrupt" before the new content is written.
class IDSetFiles {
 public:
  static std::optional<std::filesystem::path> fileURL(std::string_view fileName);

  // Plain reads, without the lock: a file that is missing, unreadable or malformed reads as empty.
  static IDSets read(std::string_view fileName);
  static std::set<std::string> idSet(const Uuid& account, std::string_view fileName);

  // Locked changes.
  static void addToIDSet(const std::vector<std::string>& ids, const Uuid& account, std::string_view fileName);
  static void removeFromIDSet(const std::vector<std::string>& ids, const Uuid& account, std::string_view fileName);
  // Removes the account's whole set and returns its ids (in no promised order).
  static std::vector<std::string> takeIDSet(const Uuid& account, std::string_view fileName);

  // Writes `sets` whole and atomically (creating the folder); false when nothing was written.
  static bool write(const IDSets& sets, std::string_view fileName);

 private:
  static void change(std::string_view fileName, const std::function<void(IDSets&)>& apply);
};

}  // namespace qm
