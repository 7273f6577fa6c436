// quillmere: connects accounts and looks after the volume's uploads (see CommandLine).

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "QuillmereHost/CommandLine.h"
#include "QuillmereKit/State/ProgramLifetime.h"

namespace {

// The bundle info file beside this program, as the configuration errors name it.
std::string infoFileName(const char* argv0) {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) program = argv0;
  return (program.parent_path() / (program.filename().string() + ".info.json")).string();
}

}  // namespace

int main(int argc, char** argv) {
  // Outlives everything below: the process-wide threads end when it does, before main returns.
  const qm::ProgramLifetime lifetime;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const qm::CommandLine::Context context{.out = std::cout, .err = std::cerr, .infoFileName = infoFileName(argv[0])};
  return qm::CommandLine::run(arguments, context);
}
