#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace qm::fs {

// The one translation of any error into the POSIX error number a volume request answers with. A
// POSIX error (std::system_error) passes through unchanged and unlogged; every other error is
// classified and logged once, at the error level, as "<context> failed (<number>): <description>".
int posixError(const std::exception_ptr& error, std::string_view context);

// The text the failure log line shows for an error: for a CloudError its case with its values, for
// anything else its own message.
std::string errorLogDescription(const std::exception_ptr& error);

}  // namespace qm::fs
