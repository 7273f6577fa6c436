#pragma once

#include <exception>
#include <string>

namespace qm {

// The text of a caught error for a log line: what() of a standard exception, else "unknown error".
std::string errorText(const std::exception_ptr& error);

}  // namespace qm
