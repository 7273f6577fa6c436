#include "QuillmereHost/BrowserCommand.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <thread>

extern char** environ;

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

bool BrowserCommand::start(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  // The browser starts with no signal blocked, whatever the calling thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int result = posix_spawnp(&pid, pointers[0], nullptr, &attributes, pointers.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) return false;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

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
