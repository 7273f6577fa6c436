#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Opens a web page the conventional way: each command of $BROWSER in turn (a ":"-separated list;
// words split on spaces; "%s" replaced by the URL, else the URL added as the last argument), and
// `xdg-open` when $BROWSER is unset or none of its commands can be started. Commands are started
// directly, never through a shell, and not waited for: a browser may run long after the page is
// shown.
class BrowserCommand {
 public:
  // The argument lists that $BROWSER (`browserVariable`) asks for, in order; empty entries skipped.
  static std::vector<std::vector<std::string>> commandsFor(std::string_view browserVariable, const std::string& url);

  // Writes the URL to `out` first, so that a person without a desktop can open it elsewhere, then
  // starts the browser. Never throws.
  static void open(const std::string& url, std::ostream& out);

  // Starts `argv` without waiting for it; false when it cannot be started.
  static bool start(const std::vector<std::string>& argv);
};

}  // namespace qm
