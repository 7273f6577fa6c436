#pragma once

#include <string>
#include <string_view>

namespace qm {

// The one case-insensitive comparison form of names: full Unicode lower-casing (ICU, root locale),
// then NFC. Invalid UTF-8 is lower-cased byte-wise for ASCII and otherwise kept as it is.
std::string unicodeLowercased(std::string_view text);

bool isValidUtf8(std::string_view text);

// ASCII-only lower-casing, for protocol tokens (header names, hex digests), never for names.
std::string asciiLowercased(std::string_view text);

}  // namespace qm
