#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fsk {

// A command line that cannot be understood; the text says why, in one line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The command line of a mount program, in libfuse's conventions:
//   PROGRAM [-f] [-d] [-o OPTION[,OPTION...]] MOUNTPOINT | --probe | --help | --version
struct MountArguments {
  enum class Action { mount, probe, help, version };

  Action action = Action::mount;
  bool foreground = false;  // -f; -d implies it
  bool debug = false;       // -d
  bool caseSensitive = false;              // -o case=sensitive
  std::vector<std::string> mountOptions;   // every other -o option, for the kernel mount
  std::string mountPoint;

  // Throws UsageError.
  static MountArguments parse(const std::vector<std::string>& arguments);
  static std::string usage(std::string_view program);
};

}  // namespace fsk
