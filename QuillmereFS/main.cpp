// quillmere-fs: mounts the connected cloud accounts as one folder (see MountProgram for the command
// line and the life of the mount).

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "Platform/FileSystem/MountProgram.h"
#include "Platform/PlatformDirs.h"
#include "QuillmereFS/Volume/AccountListPreflight.h"
#include "QuillmereFS/Volume/QuillmereFSExtension.h"
#include "QuillmereKit/State/ProgramLifetime.h"
#include "QuillmereKit/State/UploadQueue.h"

namespace {

constexpr const char* kVersion = "0.1";

// $XDG_STATE_HOME, else ~/.local/state.
std::filesystem::path stateHome() {
  const char* configured = std::getenv("XDG_STATE_HOME");
  if (configured && std::filesystem::path(configured).is_absolute()) return configured;
  return qm::PlatformDirs::homeDirectory() / ".local" / "state";
}

}  // namespace

int main(int argc, char** argv) {
  // Outlives everything below: the process-wide threads end when it does, before main returns.
  const qm::ProgramLifetime lifetime;
  // Uploads, copies and range reads hold buffers of megabytes (upload pieces of 8 and 10 MiB, copy
  // extents of up to 16 MiB) on whichever pool thread runs them. glibc's sliding threshold serves such
  // buffers from the thread's arena once the first mapped one is freed, and an arena keeps what is
  // freed: under sustained load the volume grew by hundreds of MiB that it never gave back. With a
  // fixed threshold every buffer of 1 MiB or more is a mapping of its own, returned when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A fixed threshold also leaves the trim threshold at its default of 128 KiB, so the free top of a
  // thread's arena is handed back whenever a buffer above that is freed: libcurl's receive buffer of
  // each ranged GET (256 KiB, made and freed per transfer) was then faulted in afresh on every fetch,
  // and each trim flushed the TLBs of every thread of the volume. Up to the mapping threshold stays.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  fsk::MountProgram program;
  program.name = "quillmere-fs";
  program.version = kVersion;
  program.makeFileSystem = [] { return qm::fs::QuillmereFSExtension().fileSystem; };
  program.preflight = qm::fs::AccountListPreflight::problem;
  // Beside the upload records that it keeps a second process away from.
  program.lockFile = qm::UploadQueue::directory().parent_path() / "quillmere-fs.lock";
  program.logFile = stateHome() / "quillmere" / "quillmere-fs.log";
  return program.run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
