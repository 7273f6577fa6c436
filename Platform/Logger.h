#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qm {

enum class LogLevel { debug, info, error };

// A small logger with a subsystem and a category, writing one line per message to stderr (which the
// journal collects when the program runs under systemd). The message is always data, never a format
// string. Never log a token, code, verifier, secret, signed link or raw reply body.
class Logger {
 public:
  using Sink = std::function<void(LogLevel, std::string_view subsystem, std::string_view category,
                                   std::string_view message)>;

  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void debug(std::string_view message) const { write(LogLevel::debug, message); }
  void info(std::string_view message) const { write(LogLevel::info, message); }
  void error(std::string_view message) const { write(LogLevel::error, message); }

  // A plain line with no subsystem or category ("Quillmere: failed to save ...").
  static void plain(std::string_view line);

  // Replaces where lines go (tests capture them); an empty sink restores stderr. Returns the old sink.
  static Sink setSink(Sink sink);

 private:
  void write(LogLevel level, std::string_view message) const;

  std::string subsystem_;
  std::string category_;
};

}  // namespace qm
