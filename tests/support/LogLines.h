#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Logger.h"

namespace qm::testing {

// Collects the lines logged while it lives: it takes the logger's sink, and gives back the one it
// found when it goes. Lines may come from any thread.
class LogLines {
 public:
  struct Line {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
  };
  // Which lines to answer: those matching every field given.
  struct Filter {
    std::optional<LogLevel> level;
    std::optional<std::string> subsystem;
    std::optional<std::string> category;
  };

  LogLines() {
    previous_ = Logger::setSink(
        [this](LogLevel level, std::string_view subsystem, std::string_view category, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.push_back({level, std::string(subsystem), std::string(category), std::string(message)});
        });
  }
  ~LogLines() { Logger::setSink(std::move(previous_)); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Every line so far, in the order logged.
  std::vector<Line> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The messages of the lines so far that match `filter`.
  std::vector<std::string> messages(const Filter& filter = {}) const {
    std::vector<std::string> found;
    for (const Line& line : all()) {
      if (filter.level && line.level != *filter.level) continue;
      if (filter.subsystem && line.subsystem != *filter.subsystem) continue;
      if (filter.category && line.category != *filter.category) continue;
      found.push_back(line.message);
    }
    return found;
  }
  // Forgets the lines so far.
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  Logger::Sink previous_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace qm::testing
