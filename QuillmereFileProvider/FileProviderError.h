#pragma once

#include <exception>
#include <string>

#include "Platform/FileProvider/Error.h"

namespace qm {

// The one translation of anything thrown into the error handed to the system: platform errors pass
// unchanged, cancellations become "user cancelled", provider errors get their file-provider code,
// and anything else becomes a refusal carrying its user message.
fp::Error fileProviderError(const std::exception_ptr& error);

// A refusal of our own: "feature unsupported" with the message as its only user-info entry.
fp::Error refusalError(const std::string& message);

}  // namespace qm
