#pragma once

#include <string>
#include <string_view>

namespace qm::fp {

// The text by which the system names an item. The extension chooses every identifier except these
// three containers, whose texts no extension identifier may take.
using ItemIdentifier = std::string;

inline constexpr std::string_view kRootContainerItemIdentifier = "fp.root-container";
inline constexpr std::string_view kTrashContainerItemIdentifier = "fp.trash-container";
inline constexpr std::string_view kWorkingSetContainerItemIdentifier = "fp.working-set-container";

}  // namespace qm::fp
