#include "QuillmereHost/BrowserCommand.h"

#include <cstdlib>
#include <ostream>

#include "Platform/OpenInBrowser.h"

namespace qm {
namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string replacingPlaceholder(std::string word, const std::string& url, bool& replaced) {
  for (std::size_t at = word.find("%s"); at != std::string::npos; at = word.find("%s", at + url.size())) {
    word.replace(at, 2, url);
    replaced = true;
  }
  return word;
}

}  // namespace

std::vector<std::vector<std::string>> BrowserCommand::commandsFor(std::string_view browserVariable,
                                                                  const std::string& url) {
  std::vector<std::vector<std::string>> commands;
  for (const auto& entry : split(browserVariable, ':')) {
    std::vector<std::string> argv;
    bool replaced = false;
    for (auto& word : split(entry, ' ')) argv.push_back(replacingPlaceholder(std::move(word), url, replaced));
    if (argv.empty()) continue;
    if (!replaced) argv.push_back(url);
    commands.push_back(std::move(argv));
  }
  return commands;
}

bool BrowserCommand::start(const std::vector<std::string>& argv) { return startDetached(argv); }

void BrowserCommand::open(const std::string& url, std::ostream& out) {
  out << "Open this address in your web browser to sign in:\n" << url << '\n';
  out.flush();
  if (const char* browser = std::getenv("BROWSER"); browser != nullptr) {
    for (const auto& argv : commandsFor(browser, url)) {
      if (start(argv)) return;
    }
  }
  // Without a desktop xdg-open fails on its own; the address is already on screen.
  start({"xdg-open", url});
}

}  // namespace qm
