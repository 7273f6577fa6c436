// The volume through a real mount while the service trickles its folder listings, a byte every half
// second: a caller that is killed goes at once, and one that waits gets an error by the request's
// deadline instead of waiting as long as the service keeps trickling.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Http/CurlTransport.h"
#include "QuillmereKit/Library/ProviderFactory.h"
#include "tests/QuillmereFS/Mount/VolumeMountFixture.h"
#include "tests/support/LogLines.h"

namespace qm::fs {
namespace {

using namespace mounttest;
using namespace std::chrono_literals;

// The process's session with every overall deadline cut to a test's length; idle limits unchanged.
class ShortDeadlines final : public HttpTransport {
 public:
  explicit ShortDeadlines(double seconds) : seconds_(seconds) {}
  HttpResponse send(const HttpRequest& request, const TransferOptions& options) override {
    HttpRequest shortened = request;
    if (shortened.deadlineSeconds > 0) shortened.deadlineSeconds = seconds_;
    return CurlTransport::shared()->send(shortened, options);
  }

 private:
  const double seconds_;
};

// The log lines that mention a time-out.
class TimeoutLines {
 public:
  bool any(std::string_view piece) const {
    for (const auto& line : log_.messages()) {
      if (line.find("timed out") != std::string::npos && line.find(piece) != std::string::npos) return true;
    }
    return false;
  }

 private:
  qm::testing::LogLines log_;
};

// True while the process waits in the kernel for an answer of a FUSE file system.
bool waitsOnFuse(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  in >> where;
  return where.find("request_wait_answer") != std::string::npos || where.find("fuse") != std::string::npos;
}

class SlowServiceMountTest : public VolumeMountTest {
 protected:
  static constexpr double kDeadlineSeconds = 6;

  void configure(QuillmereVolume::Options& options) override {
    options.tree.makeProvider = [](const CloudAccount& account,
                                   std::shared_ptr<TokenManager> tokens) -> std::shared_ptr<CloudProvider> {
      if (account.provider != ProviderKind::googleDrive) return ProviderFactory::make(account, std::move(tokens));
      return ProviderFactory::make(account, std::move(tokens), std::make_shared<ShortDeadlines>(kDeadlineSeconds));
    };
  }

  // The Google Drive account's folder, found by name: looking inside would wait for the service.
  stdfs::path googleFolder() const {
    for (const auto& entry : stdfs::directory_iterator(root())) {
      if (entry.path().filename().string().starts_with("Google")) return entry.path();
    }
    ADD_FAILURE() << "no Google Drive folder";
    return root() / "missing";
  }
};

TEST_F(SlowServiceMountTest, AKilledCallerGoesAtOnceAndAWaitingOneFailsByTheDeadline) {
  drive_.addFault(FakeGoogleDrive::Route::filesList,
                  FakeGoogleDrive::Fault{.kind = FakeGoogleDrive::Fault::Kind::slowBody,
                                         .count = FakeGoogleDrive::Fault::kEveryRequest,
                                         .pacing = {.pieceBytes = 1, .pause = 500ms}});
  const TimeoutLines log;
  mount();
  const stdfs::path folder = googleFolder();

  const std::string path = (folder / "README.txt").string();
  const pid_t killed = fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    struct stat st {};
    _exit(::stat(path.c_str(), &st) == 0 ? 0 : 1);
  }
  const bool blocked = eventually([&] { return waitsOnFuse(killed); });
  ::kill(killed, SIGKILL);
  int status = 0;
  // Well before the deadline, which would end the wait without the interrupt.
  const bool gone = eventually([&] { return ::waitpid(killed, &status, WNOHANG) == killed; },
                               std::chrono::milliseconds(static_cast<int>(kDeadlineSeconds * 1000 / 2)));
  if (!gone) ::waitpid(killed, &status, 0);
  ASSERT_TRUE(blocked) << "the caller never waited on the volume";
  EXPECT_TRUE(gone) << "the killed caller was still waiting";

  const std::string other = (folder / "other.txt").string();
  auto waiting = std::async(std::launch::async, [other] {
    struct stat st {};
    errno = 0;
    return ::stat(other.c_str(), &st) == 0 ? 0 : errno;
  });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(static_cast<int>(kDeadlineSeconds * 5))), std::future_status::ready)
      << "the caller waited well past the deadline";
  EXPECT_EQ(waiting.get(), EIO);
  EXPECT_TRUE(log.any("listing Google Drive failed"));
}

}  // namespace
}  // namespace qm::fs
