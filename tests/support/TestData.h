#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "QuillmereKit/Model/CloudItem.h"

namespace qm::testing {

// Bytes whose value depends on their position, so a shifted or repeated range shows.
inline std::string patterned(std::size_t size, int seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) % 251);
  return out;
}

inline std::vector<std::string> names(const std::vector<CloudItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.name);
  return out;
}

}  // namespace qm::testing
