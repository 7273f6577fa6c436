#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json.h"
#include "QuillmereKit/Model/AppGroup.h"

namespace qm {

// The identifiers that tie the programs of the system together: the app group with its shared
// container, the keychain access group, and the names of the notifications that cross processes.
// Every member may be used from any thread, and none throws.
class SharedEnvironment {
 public:
  static constexpr std::string_view kAppGroupIDKey = "QMAppGroupID";
  static constexpr std::string_view kKeychainAccessGroupKey = "QMKeychainAccessGroup";

  static constexpr std::string_view contentChangedNotification = "org.quillmere.content-changed";
  static constexpr std::string_view accountsChangedNotification = "org.quillmere.accounts-changed";

  // The item-format number written first in every replicated item's metadata version.
  static constexpr int fileProviderItemFormat = 3;

  // The bundle info's "QMAppGroupID" after validatedIdentifier; read at every call.
  static std::optional<std::string> appGroupID();
  // The bundle info's "QMKeychainAccessGroup" after validatedIdentifier; read at every call.
  static std::optional<std::string> keychainAccessGroup();
  // The app group's shared folder under the user's data folder (not created here). Nothing without
  // an app group, or when the identifier is not made of [A-Za-z0-9._-] alone or is "." or "..": a
  // configured value never becomes an arbitrary path.
  static std::optional<std::filesystem::path> groupContainer();
  // The shared data folder of every program: "Library/Application Support/Quillmere" in the group
  // container (not created here). Nothing when there is no group container.
  static std::optional<std::filesystem::path> sharedDataFolder();

  // An info value is used only when it is a non-empty string without "$(" (an unexpanded build
  // setting) that does not begin with the app-group prefix itself (it lacks the team qualifier).
  // A null value stands for a missing key.
  static std::optional<std::string> validatedIdentifier(const Json& value);

  // Posts a notification to every process of this user, this one included. Failures are silent.
  static void post(std::string_view name);
  // Calls `handler` on the notification thread at every post of `name`, until stopObserving().
  // Handlers run one at a time and must take their own locks. Returns the registration number, 0 when
  // the registration could not be made.
  static std::int32_t observe(const std::string& name, std::function<void()> handler);
  // Ends the notification threads for good, for the end of a program (ProgramLifetime): no handler
  // runs once this returns, and later observe() calls register nothing. Posting still works.
  static void stopObserving();

  // The per-user folder that carries the notifications: under $XDG_RUNTIME_DIR, else a folder of
  // this user's id in the temporary folder.
  static std::filesystem::path notificationDirectory();
};

static_assert(SharedEnvironment::contentChangedNotification.starts_with(kAppGroupIdentifierPrefix));
static_assert(SharedEnvironment::accountsChangedNotification.starts_with(kAppGroupIdentifierPrefix));

}  // namespace qm
