#include "Platform/OpenInBrowser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace qm {
namespace {

void printURL(const std::string& url, std::ostream& out) {
  out << "Open this address in your web browser:\n" << url << '\n';
  out.flush();
}

}  // namespace

bool startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  // The child starts with no signal blocked, whatever the calling thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int result = posix_spawnp(&pid, pointers[0], nullptr, &attributes, pointers.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) return false;
  // An opener may not exit before the browser does, so nobody waits for it here.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

void openInBrowser(const std::string& url, std::ostream& fallback) {
  if (!startDetached({"xdg-open", url})) printURL(url, fallback);
}

void showInBrowser(const std::string& url, std::ostream& out) {
  printURL(url, out);
  startDetached({"xdg-open", url});
}

}  // namespace qm
