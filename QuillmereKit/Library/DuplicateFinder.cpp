/*
 * Groups copies in two passes over one union-find structure, whose parent table holds positions in
 * the candidate list. The first pass links candidates that share a content hash; the second joins
 * whole groups through equal names and sizes, and refuses where hashes contradict. The hash pass
 * has to come first, because the name pass checks the complete member lists it leaves behind. What
 * remains is turned into sorted groups with a confidence, and single files are dropped.
 */
#include "QuillmereKit/Library/DuplicateFinder.h"

#include <algorithm>
#include <unordered_map>

#include "Platform/TextCase.h"

namespace qm {
namespace {

// The algorithm is part of the key, so equal digest text from two different algorithms never links
// two files.
std::string hashKey(const ContentHash& hash) { return std::string(rawValue(hash.algorithm)) + ":" + hash.value; }

bool isCandidate(const CloudItem& item) {
  // Google Workspace documents have no content of their own to compare.
  return !item.isFolder && !item.isGoogleWorkspaceDocument() && item.size && *item.size > 0;
}

// The same item listed twice (a full-drive feed can repeat items) must not become its own
// duplicate: a host deleting "all but one copy" would delete the only one. The last listing wins.
std::vector<CloudItem> uniqueCandidates(const std::vector<CloudItem>& items) {
  // For ids A, B, A the map ends as A=2, B=1, so the output is B and then the second A. Candidacy
  // is tested on that last listing alone: if it has become a folder or empty, the item drops out
  // although an earlier listing would have qualified.
  std::unordered_map<std::string, size_t> lastIndex;
  for (size_t i = 0; i < items.size(); ++i) lastIndex[items[i].id()] = i;
  std::vector<CloudItem> out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (lastIndex[items[i].id()] == i && isCandidate(items[i])) out.push_back(items[i]);
  }
  return out;
}

// True only when the two have an algorithm in common and not one equal hash. Files without
// comparable hashes do not conflict, which leaves name and size to decide.
bool hashesConflict(const CloudItem& x, const CloudItem& y) {
  if (!DuplicateFinder::sharesAlgorithm(x, y)) return false;
  for (const auto& hy : y.hashes) {
    if (std::find(x.hashes.begin(), x.hashes.end(), hy) != x.hashes.end()) return false;
  }
  return true;
}

std::optional<DuplicateGroup> makeGroup(const std::vector<size_t>& positions, const std::vector<CloudItem>& candidates) {
  if (positions.size() < 2) return std::nullopt;
  DuplicateGroup group;
  for (auto p : positions) group.items.push_back(candidates[p]);
  // Newest first; an item without a date counts as minus infinity and goes last. Equal dates keep
  // their listing order.
  std::stable_sort(group.items.begin(), group.items.end(), [](const CloudItem& a, const CloudItem& b) {
    const double da = a.modifiedAt ? a.modifiedAt->secondsSinceReferenceDate() : -std::numeric_limits<double>::infinity();
    const double db = b.modifiedAt ? b.modifiedAt->secondsSinceReferenceDate() : -std::numeric_limits<double>::infinity();
    return da > db;
  });
  group.confidence = DuplicateFinder::hasCommonHash(group.items) ? DuplicateGroup::Confidence::identical
                                                                 : DuplicateGroup::Confidence::likely;
  for (const auto& item : group.items) group.fileSize = std::max(group.fileSize, item.size.value_or(0));
  std::vector<std::string> ids;
  for (const auto& item : group.items) ids.push_back(item.id());
  // Sorting makes the id depend on the members alone, not on their dates or listing order.
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size(); ++i) group.id += (i ? "," : "") + ids[i];
  return group;
}

}  // namespace

// Follows parents up to the entry that is its own parent, then points each entry passed on the way
// straight at it. With parents {0,0,1,2}, root(3) returns 0 and leaves {0,0,0,0}. The position
// must be inside the table.
size_t DuplicateFinder::root(size_t position, std::vector<size_t>& parents) {
  size_t r = position;
  while (parents[r] != r) r = parents[r];
  while (parents[position] != r) {
    const size_t next = parents[position];
    parents[position] = r;
    position = next;
  }
  return r;
}

// The size after the last "|" is digits only, so a "|" within a name cannot make two different
// pairs collide.
std::map<std::string, std::vector<size_t>> DuplicateFinder::nameSizeBuckets(const std::vector<CloudItem>& candidates) {
  std::map<std::string, std::vector<size_t>> buckets;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& item = candidates[i];
    buckets[unicodeLowercased(item.name) + "|" + std::to_string(item.size.value_or(0))].push_back(i);
  }
  return buckets;
}

bool DuplicateFinder::sharesAlgorithm(const CloudItem& first, const CloudItem& second) {
  for (const auto& h : second.hashes) {
    for (const auto& f : first.hashes) {
      if (f.algorithm == h.algorithm) return true;
    }
  }
  return false;
}

// Checking the first item's hashes is enough, since a common hash must be among them. A chain
// where A and B share one hash and B and C another has none in common, so such a group is only
// likely.
bool DuplicateFinder::hasCommonHash(const std::vector<CloudItem>& items) {
  if (items.empty()) return false;
  for (const auto& hash : items.front().hashes) {
    const bool everywhere = std::all_of(items.begin(), items.end(), [&](const CloudItem& item) {
      return std::find(item.hashes.begin(), item.hashes.end(), hash) != item.hashes.end();
    });
    if (everywhere) return true;
  }
  return false;
}

std::vector<DuplicateGroup> DuplicateFinder::findDuplicates(const std::vector<CloudItem>& items) {
  const std::vector<CloudItem> candidates = uniqueCandidates(items);
  if (candidates.size() < 2) return {};
  std::vector<size_t> parents(candidates.size());
  for (size_t i = 0; i < parents.size(); ++i) parents[i] = i;

  std::unordered_map<std::string, size_t> owners;
  for (size_t i = 0; i < candidates.size(); ++i) {
    for (const auto& hash : candidates[i].hashes) {
      // The first file with a hash owns it; later ones are joined to the owner's group, which also
      // links groups through a file with several hashes.
      const auto [it, inserted] = owners.emplace(hashKey(hash), i);
      if (inserted) continue;
      const size_t ri = root(i, parents);
      const size_t rj = root(it->second, parents);
      if (ri != rj) parents[ri] = rj;
    }
  }

  std::unordered_map<size_t, std::vector<size_t>> members;
  for (size_t i = 0; i < candidates.size(); ++i) members[root(i, parents)].push_back(i);

  for (const auto& [key, bucket] : nameSizeBuckets(candidates)) {
    for (size_t a = 0; a < bucket.size(); ++a) {
      for (size_t b = a + 1; b < bucket.size(); ++b) {
        // Roots are looked up anew for each pair because an earlier join in this bucket may have
        // changed them.
        const size_t ra = root(bucket[a], parents);
        const size_t rb = root(bucket[b], parents);
        if (ra == rb) continue;
        const auto& ma = members[ra];
        const auto& mb = members[rb];
        // Whole groups are compared, not just the pair. Take X, Y, Z of equal name and size, where
        // X and Z have conflicting hashes and Y has none: X and Y join, then Y with Z is refused
        // because X is already in Y's group.
        const bool refused = std::any_of(ma.begin(), ma.end(), [&](size_t x) {
          return std::any_of(mb.begin(), mb.end(), [&](size_t y) { return hashesConflict(candidates[x], candidates[y]); });
        });
        if (refused) continue;
        parents[ra] = rb;
        // Built as a separate list because mb refers to the very entry that is replaced next. The
        // member lists must stay in step with the parents, or later conflict checks would miss
        // files.
        std::vector<size_t> joined = ma;
        joined.insert(joined.end(), mb.begin(), mb.end());
        members[rb] = std::move(joined);
        members.erase(ra);
      }
    }
  }

  std::map<size_t, std::vector<size_t>> components;  // ordered by root, so the result is deterministic
  for (size_t i = 0; i < candidates.size(); ++i) components[root(i, parents)].push_back(i);
  std::vector<DuplicateGroup> groups;
  for (const auto& [r, positions] : components) {
    if (auto group = makeGroup(positions, candidates)) groups.push_back(std::move(*group));
  }
  std::stable_sort(groups.begin(), groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
    return a.recoverableBytes() > b.recoverableBytes();
  });
  return groups;
}

}  // namespace qm
