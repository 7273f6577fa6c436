#include "Platform/Logger.h"

#include <cstdio>
#include <mutex>

namespace qm {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

Logger::Sink& currentSink() {
  static Logger::Sink sink;
  return sink;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::error: return "error";
  }
  return "info";
}

void emit(LogLevel level, std::string_view subsystem, std::string_view category, std::string_view message) {
  std::lock_guard lock(sinkMutex());
  if (currentSink()) {
    currentSink()(level, subsystem, category, message);
    return;
  }
  if (subsystem.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  } else {
    std::fprintf(stderr, "[%.*s:%.*s] %s: %.*s\n", static_cast<int>(subsystem.size()), subsystem.data(),
                 static_cast<int>(category.size()), category.data(), levelName(level),
                 static_cast<int>(message.size()), message.data());
  }
}

}  // namespace

void Logger::write(LogLevel level, std::string_view message) const {
  emit(level, subsystem_, category_, message);
}

void Logger::plain(std::string_view line) { emit(LogLevel::info, "", "", line); }

Logger::Sink Logger::setSink(Sink sink) {
  std::lock_guard lock(sinkMutex());
  auto old = std::move(currentSink());
  currentSink() = std::move(sink);
  return old;
}

}  // namespace qm
