#pragma once

#include <string>
#include <string_view>

namespace qm {

// A name as one field of quillmere-fp's tab-separated lines, escaped the way `ls -b` escapes it: a
// newline or a tab in a name would otherwise split its line or its fields. Backslash, tab, newline
// and the other C escapes become "\\", "\t", "\n", ...; any other control byte becomes "\ooo" (octal).
// Everything else, UTF-8 included, is kept as it is.
std::string listingName(std::string_view name);

}  // namespace qm
