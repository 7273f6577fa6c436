#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Logger.h"

namespace qm::testing {

// Collects the messages of the error lines logged while it lives (it takes the logger's sink).
class ErrorLines {
 public:
  ErrorLines() {
    Logger::setSink([this](LogLevel level, std::string_view, std::string_view, std::string_view message) {
      if (level != LogLevel::error) return;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    });
  }
  ~ErrorLines() { Logger::setSink(nullptr); }
  ErrorLines(const ErrorLines&) = delete;
  ErrorLines& operator=(const ErrorLines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace qm::testing
