/*
 * Checks how fileProviderError turns an exception, held in an exception_ptr, into an fp::Error
 * with the right domain, code and text, and what it logs on the way. A table pairs many kinds of
 * failure with their results: cloud and transport errors, cancellations, errors that are already
 * fp errors, and a plain runtime_error. The loop converts one case at a time and drains a
 * LogCapture right after it, so a log line is charged to the case that wrote it. A second test
 * covers a transport error that has no code of its own.
 */
#include "QuillmereFileProvider/FileProviderError.h"

#include <gtest/gtest.h>

#include <vector>

#include "Platform/Task.h"
#include "Platform/TransportError.h"
#include "QuillmereKit/Model/CloudError.h"
#include "tests/support/LogLines.h"

namespace qm {
namespace {

// Takes the lines logged since the last take, each as "category E message" (an error) or
// "category - message".
class LogCapture {
 public:
  std::vector<std::string> take() {
    std::vector<std::string> taken;
    for (const auto& line : log_.all()) {
      taken.push_back(line.category + (line.level == LogLevel::error ? " E " : " - ") + line.message);
    }
    // Without this, the next take() would return the old lines again, and a case that expects
    // silence would fail because of an earlier one.
    log_.clear();
    return taken;
  }

 private:
  testing::LogLines log_;
};

// The error is taken by value and stored under its static type E, so pass the concrete type:
// through a base reference, the derived part would be cut off and the mapping would see another
// type.
template <class E>
std::exception_ptr ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(FileProviderErrorTest, Table) {
  const std::string fpd(fp::kFileProviderErrorDomain), cocoa(fp::kCocoaErrorDomain);
  // A nullopt description is an expectation too: the error must carry no text. A nullopt log means
  // nothing may be logged; just the two sign-in cases, notConfigured and reauth, expect a line.
  const struct {
    const char* name;
    std::exception_ptr error;
    std::string domain;
    int code;
    std::optional<std::string> description;
    std::optional<std::string> log;
  } cases[] = {
      {"notConfigured", ptr(CloudError::notConfigured(ProviderKind::dropbox)), fpd, -1000, std::nullopt,
       "diag E reporting notAuthenticated for notConfigured(dropbox)"},
      {"reauth", ptr(CloudError::reauthenticationRequired(ProviderKind::oneDrive)), fpd, -1000, std::nullopt,
       "diag E reporting notAuthenticated for reauthenticationRequired(oneDrive)"},
      {"conflict", ptr(CloudError::conflict("taken")), fpd, -1001, std::nullopt, std::nullopt},
      {"invalid name", ptr(CloudError::invalidName("Bad name.")), cocoa, 514, "Bad name.", std::nullopt},
      {"expired", ptr(CloudError::changeTokenExpired()), fpd, -1002, std::nullopt, std::nullopt},
      {"quota", ptr(CloudError::quotaExceeded()), fpd, -1003, std::nullopt, std::nullopt},
      {"rate", ptr(CloudError::rateLimited()), fpd, -1004, std::nullopt, std::nullopt},
      {"offline", ptr(CloudError::offline()), fpd, -1004, std::nullopt, std::nullopt},
      {"offline url", ptr(TransportError(TransportError::Code::notConnectedToInternet)), fpd, -1004, std::nullopt,
       std::nullopt},
      {"notFound", ptr(CloudError::notFound()), fpd, -1005, std::nullopt, std::nullopt},
      {"authFailed", ptr(CloudError::authorizationFailed("denied")), cocoa, 3328, "Sign-in failed: denied",
       std::nullopt},
      {"unsupported", ptr(CloudError::unsupported("Nope.")), cocoa, 3328, "Nope.", std::nullopt},
      {"http", ptr(CloudError::http(503, "")), cocoa, 3328, "The server returned an error (503).", std::nullopt},
      {"invalid", ptr(CloudError::invalidResponse("Bad reply.")), cocoa, 3328, "Unexpected response from the server. Bad reply.", std::nullopt},
      {"task cancelled", ptr(CancellationError()), cocoa, 3072, std::nullopt, std::nullopt},
      {"sign-in cancelled", ptr(CloudError::authorizationCancelled()), cocoa, 3072, std::nullopt, std::nullopt},
      {"url cancelled", ptr(TransportError(TransportError::Code::cancelled)), cocoa, 3072, std::nullopt, std::nullopt},
      {"fp error", ptr(fp::Error::fileProvider(fp::FileProviderErrorCode::noSuchItem)), fpd, -1005, std::nullopt,
       std::nullopt},
      {"fp domain", ptr(fp::Error(fpd, -2001)), fpd, -2001, std::nullopt, std::nullopt},
      {"own refusal", ptr(refusalError("No.")), cocoa, 3328, "No.", std::nullopt},
      {"unknown", ptr(std::runtime_error("Something odd.")), cocoa, 3328, "Something odd.", std::nullopt},
  };
  // One capture serves the whole table, which works because every pass through the loop empties
  // it.
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fp::Error e = fileProviderError(c.error);
    EXPECT_EQ(e.domain(), c.domain);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.localizedDescription(), c.description);
    const auto lines = log.take();
    if (c.log) {
      EXPECT_EQ(lines, std::vector<std::string>{*c.log});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // Written again at every report.
  fileProviderError(ptr(CloudError::notConfigured(ProviderKind::dropbox)));
  // The first table row already reported this same error, so a count of one here shows that
  // repeats are not suppressed.
  EXPECT_EQ(log.take().size(), 1u);
}

TEST(FileProviderErrorTest, UrlErrorsWithoutAMappingBecomeRefusals) {
  // Unlike notConnectedToInternet and cancelled in the table, badURL has no code of its own. It
  // falls back to the Cocoa refusal and keeps the transport error's text as the description.
  const auto e = fileProviderError(ptr(TransportError(TransportError::Code::badURL, "The URL is bad.")));
  EXPECT_TRUE(e.isCocoa(fp::CocoaErrorCode::featureUnsupported));
  EXPECT_EQ(e.localizedDescription(), "The URL is bad.");
}

}  // namespace
}  // namespace qm
