#pragma once

#include "Platform/Logger.h"

namespace qm::fs {

// The logger of the volume's own code: the app-group prefix as subsystem, category "fskit". Names,
// errors and counts appear in its lines as plain text.
const Logger& logger();

}  // namespace qm::fs
