#pragma once

#include <iostream>
#include <string>

namespace qm {

// The desktop's way to show a web page: starts `xdg-open` with the URL as its one argument (never
// through a shell) and returns without waiting for it, since it may not exit before the browser
// does; the child is reaped in the background. When no opener can be started, the URL is written
// to `fallback` for the user to open by hand.
void openInBrowser(const std::string& url, std::ostream& fallback = std::cerr);

}  // namespace qm
