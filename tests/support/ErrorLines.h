#pragma once

#include <string>
#include <vector>

#include "tests/support/LogLines.h"

namespace qm::testing {

// Collects the messages of the error lines logged while it lives (it takes the logger's sink).
class ErrorLines {
 public:
  std::vector<std::string> lines() const { return log_.messages({.level = LogLevel::error}); }

 private:
  LogLines log_;
};

}  // namespace qm::testing
