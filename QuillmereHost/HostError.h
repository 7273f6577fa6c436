#pragma once

#include <stdexcept>
#include <string>

namespace qm {

// A failure of a host command, worded for the person who typed it. what() is the whole message.
class HostError : public std::runtime_error {
 public:
  explicit HostError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace qm
