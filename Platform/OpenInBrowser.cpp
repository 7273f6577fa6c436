#include "Platform/OpenInBrowser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace qm {
namespace {

// Starts the opener; false when it could not be started.
bool spawnOpener(const std::string& url, pid_t* pid) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  // The opener starts with no signal blocked, whatever the calling thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  const int result = posix_spawnp(pid, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  return result == 0;
}

void printURL(const std::string& url, std::ostream& out) {
  out << "Open this address in your web browser:\n" << url << '\n';
  out.flush();
}

// Reaps the opener in the background.
void reap(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

void openInBrowser(const std::string& url, std::ostream& fallback) {
  pid_t pid = 0;
  if (!spawnOpener(url, &pid)) {
    printURL(url, fallback);
    return;
  }
  reap(pid);
}

void showInBrowser(const std::string& url, std::ostream& out) {
  printURL(url, out);
  pid_t pid = 0;
  if (spawnOpener(url, &pid)) reap(pid);
}

}  // namespace qm
