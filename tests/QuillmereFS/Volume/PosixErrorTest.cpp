/*
 * Pins down how posixError turns an exception into an errno and a log line. Each case wraps an
 * exception in an exception_ptr, passes it with a text naming the operation, and compares the
 * returned number and the lines LogLines captured meanwhile. A std::system_error keeps its own
 * number and is not logged; the other kinds in the table are translated and leave one error line.
 */
#include "QuillmereFS/Volume/PosixError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/FileSystem/ErrorNumbers.h"
#include "Platform/Task.h"
#include "Platform/TransportError.h"
#include "QuillmereKit/Model/CloudError.h"
#include "tests/support/LogLines.h"

namespace qm::fs {
namespace {

// E is deduced from the argument, so the pointer holds the exception under its concrete type,
// which handlers that choose by type depend on.
template <class E>
std::exception_ptr errorOf(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(PosixErrorTest, MappingTable) {
  struct Case {
    const char* label;
    std::exception_ptr error;
    int number;
    bool logged;
  };
  // An HTTP 404 is not taken for a missing item: it gives EIO, like a timeout or a plain
  // runtime_error, while notFound gives ENOENT.
  const Case cases[] = {
      {"posix ENOTEMPTY", errorOf(std::system_error(ENOTEMPTY, std::generic_category())), ENOTEMPTY, false},
      {"posix ENOTDIR", errorOf(std::system_error(ENOTDIR, std::system_category())), ENOTDIR, false},
      {"notConfigured", errorOf(CloudError::notConfigured(ProviderKind::oneDrive)), fsk::kEAUTH, true},
      {"reauthenticationRequired", errorOf(CloudError::reauthenticationRequired(ProviderKind::dropbox)), fsk::kEAUTH,
       true},
      {"unsupported", errorOf(CloudError::unsupported("no")), ENOTSUP, true},
      {"conflict", errorOf(CloudError::conflict("taken")), EEXIST, true},
      {"invalidName", errorOf(CloudError::invalidName("bad")), EINVAL, true},
      {"notFound", errorOf(CloudError::notFound()), ENOENT, true},
      {"rateLimited", errorOf(CloudError::rateLimited()), EAGAIN, true},
      {"offline", errorOf(CloudError::offline()), ENETDOWN, true},
      {"offline transport", errorOf(TransportError(TransportError::Code::notConnectedToInternet)), ENETDOWN, true},
      {"authorizationCancelled", errorOf(CloudError::authorizationCancelled()), ECANCELED, true},
      {"task cancellation", errorOf(CancellationError()), ECANCELED, true},
      {"cancelled transfer", errorOf(TransportError(TransportError::Code::cancelled)), ECANCELED, true},
      {"authorizationFailed", errorOf(CloudError::authorizationFailed("bad")), EIO, true},
      {"http 404", errorOf(CloudError::http(404, "gone")), EIO, true},
      {"invalidResponse", errorOf(CloudError::invalidResponse("short")), EIO, true},
      {"quotaExceeded", errorOf(CloudError::quotaExceeded()), ENOSPC, true},
      {"changeTokenExpired", errorOf(CloudError::changeTokenExpired()), EIO, true},
      {"timed out", errorOf(TransportError(TransportError::Code::timedOut)), EIO, true},
      {"plain error", errorOf(std::runtime_error("boom")), EIO, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh capture for each case keeps the count below to this one call.
    qm::testing::LogLines log;
    EXPECT_EQ(posixError(c.error, "lookup Notes.txt"), c.number);
    const auto lines = log.all();
    // A wrong count must stop the test here, because lines[0] does not exist in an empty list.
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(lines[0].level, LogLevel::error);
      EXPECT_EQ(lines[0].category, "fskit");
      // With position 0, rfind can match only at the start, so this tests the prefix and leaves
      // the rest of the message open.
      EXPECT_EQ(lines[0].message.rfind("lookup Notes.txt failed (" + std::to_string(c.number) + "): ", 0), 0u)
          << lines[0].message;
    }
  }
}

// A failed sign-in must stay distinguishable from missing rights on a file, hence the comparison
// with both refusal numbers.
TEST(PosixErrorTest, SignInFailureIsNotAPermissionRefusal) {
  EXPECT_EQ(fsk::kEAUTH, EKEYEXPIRED);
  EXPECT_NE(fsk::kEAUTH, EACCES);
  EXPECT_NE(fsk::kEAUTH, EPERM);
}

// One capture spans all three calls, so the lines must come in call order. A case without values,
// such as notFound, is printed without parentheses.
TEST(PosixErrorTest, LogLineShowsTheCaseWithItsValues) {
  qm::testing::LogLines log;
  posixError(errorOf(CloudError::http(503, "Service Unavailable")), "read a.txt at 4096");
  posixError(errorOf(CloudError::notFound()), "delete b");
  posixError(errorOf(CloudError::reauthenticationRequired(ProviderKind::dropbox)), "open c");
  const auto lines = log.all();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "read a.txt at 4096 failed (" + std::to_string(EIO) + "): http(503, \"Service Unavailable\")");
  EXPECT_EQ(lines[1].message, "delete b failed (" + std::to_string(ENOENT) + "): notFound");
  // An expired sign-in says how to reconnect.
  EXPECT_EQ(lines[2].message, "open c failed (" + std::to_string(fsk::kEAUTH) +
                                  "): reauthenticationRequired(dropbox). Reconnect the account with: quillmere "
                                  "account add dropbox");
}

}  // namespace
}  // namespace qm::fs
