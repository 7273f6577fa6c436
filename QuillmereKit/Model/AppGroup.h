#pragma once

#include <string_view>

namespace qm {

// The app-group identifier prefix: compiled in, the same in every deliverable and the host
// application. Notification names, the keychain service name and the log subsystem are formed from it.
inline constexpr std::string_view kAppGroupIdentifierPrefix = "org.quillmere";

}  // namespace qm
