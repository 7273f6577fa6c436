/*
 * Runs openInBrowser and showInBrowser with PATH pointed at a temporary folder that holds a small
 * shell script named xdg-open, or nothing. Output goes to a string stream, so each test can
 * compare the exact text printed. openInBrowser is expected to print only when it finds no opener,
 * showInBrowser even when one starts.
 */
#include "Platform/OpenInBrowser.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "Platform/FileIO.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

// Points PATH at one folder for the test's lifetime.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  // Empty when PATH was unset, which the destructor restores by unsetting it, not by setting an
  // empty value.
  std::optional<std::string> old_;
};

TEST(OpenInBrowserTest, StartsTheOpenerWithTheUrlAsItsOnlyArgumentWithoutWaiting) {
  testing::TempDir dir;
  const auto record = dir / "arguments";
  const auto release = dir / "release";
  const auto finished = dir / "finished";
  // The opener records its arguments one per line, then blocks until told to go (for ten seconds at
  // most), as xdg-open may until the browser exits.
  const std::string q = "'";
  // The record is written under a .tmp name and then moved, so the polling loop below never reads
  // half of it.
  writeFileAtomically(dir / "xdg-open",
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + q + record.string() +
                          ".tmp" + q + "\nmv " + q + record.string() + ".tmp" + q + " " + q + record.string() + q +
                          "\ni=0\nwhile [ $i -lt 200 ] && [ ! -e " + q + release.string() + q +
                          " ]; do sleep 0.05; i=$((i+1)); done\ntouch " + q + finished.string() + q + "\n",
                      0700);
  // The script's folder comes first to win the lookup; the system folders supply mv, sleep and
  // touch.
  ScopedPath path(dir.path().string() + ":/usr/bin:/bin");
  // A shell given this unquoted would split it at the space and act on $(...), ; and |.
  const std::string url = "https://example.test/a?b=c d&e=$(touch x);f='g'|h";
  std::ostringstream fallback;
  openInBrowser(url, fallback);
  EXPECT_FALSE(pathExists(finished)) << "waited for the opener to exit";

  std::optional<std::string> arguments;
  for (int i = 0; i < 500 && !arguments; ++i) {
    arguments = readFileIfExists(record);
    if (!arguments) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  writeFileAtomically(release, "");
  // With one line per argument, a URL split in two would add a newline and fail here.
  EXPECT_EQ(arguments, url + "\n");
  for (int i = 0; i < 500 && !pathExists(finished); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fallback.str(), "");
}

TEST(OpenInBrowserTest, PrintsTheUrlWhenNoOpenerIsInstalled) {
  testing::TempDir empty;
  ScopedPath path(empty.path().string());
  std::ostringstream fallback;
  openInBrowser("https://example.test/sign-in?state=1", fallback);
  EXPECT_EQ(fallback.str(), "Open this address in your web browser:\nhttps://example.test/sign-in?state=1\n");
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(ShowInBrowserTest, PrintsTheUrlEvenWhenAnOpenerStartsAndFails) {
  testing::TempDir dir;
  // Like xdg-open without a desktop: it starts, then exits 3 ("no method available").
  writeFileAtomically(dir / "xdg-open", "#!/bin/sh\nexit 3\n", 0700);
  ScopedPath path(dir.path().string() + ":/usr/bin:/bin");
  std::ostringstream out;
  showInBrowser("https://example.test/sign-in?state=2", out);
  EXPECT_EQ(out.str(), "Open this address in your web browser:\nhttps://example.test/sign-in?state=2\n");

  testing::TempDir empty;
  // Destroyed before the outer ScopedPath, so PATH steps back through both values in order.
  ScopedPath none(empty.path().string());
  std::ostringstream once;
  showInBrowser("https://example.test/x", once);
  EXPECT_EQ(once.str(), "Open this address in your web browser:\nhttps://example.test/x\n");
}

}  // namespace
}  // namespace qm
