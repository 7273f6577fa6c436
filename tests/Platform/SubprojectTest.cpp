// The project can be included by another one with add_subdirectory: its libraries then hold their
// sources (found from the project's own folder, not the including project's) and its tests stay out.

// An including project may build with GNU extensions, where `unix` is a predefined macro: the
// headers must still compile.
#define unix 1
#include "Platform/Date.h"
#undef unix

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform/FileIO.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// This file is tests/Platform/SubprojectTest.cpp of the source tree. A compiler cache may compile it
// by a path relative to the build folder, which is where ctest runs the tests.
fs::path sourceRoot() {
  return fs::absolute(__FILE__).lexically_normal().parent_path().parent_path().parent_path();
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST(SubprojectTest, AnOuterProjectGetsFullLibrariesAndNoTests) {
  if (std::system("cmake --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "cmake is not installed";
  ASSERT_TRUE(fs::exists(sourceRoot() / "CMakeLists.txt")) << sourceRoot();
  testing::TempDir dir;
  const fs::path outer = dir / "outer";
  createDirectories(outer);
  writeFileAtomically(outer / "main.cpp", "#include \"Platform/Date.h\"\nint main() { return qm::Date(0).secondsSinceReferenceDate() == 0 ? 0 : 1; }\n");
  writeFileAtomically(outer / "CMakeLists.txt",
                      "cmake_minimum_required(VERSION 3.25)\n"
                      "project(Outer LANGUAGES CXX)\n"
                      "set(CMAKE_CXX_STANDARD 20)\n"
                      "add_subdirectory(\"" + sourceRoot().string() + "\" quillmere)\n"
                      "foreach(lib qm_platform qm_platform_http qm_model qm_auth qm_content qm_library)\n"
                      "  get_target_property(type ${lib} TYPE)\n"
                      "  if(NOT type STREQUAL \"STATIC_LIBRARY\")\n"
                      "    message(FATAL_ERROR \"${lib} has no sources\")\n"
                      "  endif()\n"
                      "endforeach()\n"
                      "if(TARGET qm_platform_tests)\n"
                      "  message(FATAL_ERROR \"the tests were added\")\n"
                      "endif()\n"
                      "add_executable(outer main.cpp)\n"
                      "target_link_libraries(outer PRIVATE QuillmereKit)\n");
  const std::string command = "cmake -S " + quoted(outer) + " -B " + quoted(dir / "build") + " > " +
                              quoted(dir / "log") + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << readFileIfExists(dir / "log").value_or("");
}

}  // namespace
}  // namespace qm
