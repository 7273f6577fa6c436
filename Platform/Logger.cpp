/*
 * Sends each log message to one process-wide destination: the installed sink, or stderr when there
 * is none. Instance methods and plain lines both end in emit, which shares a mutex with setSink,
 * so a sink is never swapped while it is running.
 */
#include "Platform/Logger.h"

#include <cstdio>

#include "Platform/Mutex.h"

namespace qm {
namespace {

// Where lines go; held while a line is written, so lines never interleave.
struct SinkState {
  Mutex mutex;
  Logger::Sink sink QM_GUARDED_BY(mutex);
};

// Created on first use, so logging works even from the constructors of other static objects.
SinkState& sinkState() {
  static SinkState state;
  return state;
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
  auto& state = sinkState();
  MutexLock lock(state.mutex);
  if (state.sink) {
    // Runs under the non-re-entrant mutex, so a sink must not log or call setSink itself.
    state.sink(level, subsystem, category, message);
    return;
  }
  if (subsystem.empty()) {
    // A string_view need not end in NUL, so the precision gives the length.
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

// Waits for a running emit, so once this returns the old sink is no longer being called through
// the logger.
Logger::Sink Logger::setSink(Sink sink) {
  auto& state = sinkState();
  MutexLock lock(state.mutex);
  auto old = std::move(state.sink);
  state.sink = std::move(sink);
  return old;
}

}  // namespace qm
