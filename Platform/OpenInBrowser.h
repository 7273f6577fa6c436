#pragma once

#include <iostream>
#include <string>
#include <vector>

namespace qm {

// The desktop's way to show a web page: starts `xdg-open` with the URL as its one argument (never
// through a shell) and returns without waiting for it, since it may not exit before the browser
// does; the child is reaped in the background. When no opener can be started, the URL is written
// to `fallback` for the user to open by hand.
void openInBrowser(const std::string& url, std::ostream& fallback = std::cerr);

// For sign-in: writes the URL to `out` first, then starts the opener as openInBrowser does. An opener
// may start and still fail (xdg-open without a desktop), and a sign-in then waits for a page the user
// never saw; with the URL written first, the user can always open it by hand.
void showInBrowser(const std::string& url, std::ostream& out = std::cerr);

// Starts `argv` (looked up on PATH, never through a shell) with no signal blocked and returns without
// waiting; the child is reaped in the background. False when it could not be started.
bool startDetached(const std::vector<std::string>& argv);

}  // namespace qm
