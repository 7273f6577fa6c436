#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::fp {

// Opaque byte strings that travel through the system unchanged: pages, sync anchors and versions.
using Bytes = std::vector<std::uint8_t>;
using Page = Bytes;
using SyncAnchor = Bytes;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The two pages with which the system starts a listing. Their leading 0xFF byte never occurs in
// UTF-8, so no page token a service hands out can equal either of them.
inline const Page& initialPageSortedByName() {
  static const Page page{0xFF, 'n', 'a', 'm', 'e'};
  return page;
}
inline const Page& initialPageSortedByDate() {
  static const Page page{0xFF, 'd', 'a', 't', 'e'};
  return page;
}
inline bool isInitialPage(const Page& page) {
  return page == initialPageSortedByName() || page == initialPageSortedByDate();
}

}  // namespace qm::fp
