/*
 * Pins the texts that users see for errors and the rules that sort errors into kinds. The first
 * two tests work on CloudError itself: its message, its suggestion and its equality. The last
 * passes exceptions of several types as std::exception_ptr to asCloudError, isCancellation and
 * userMessage, which must agree on each one. Both tables compare whole strings, so a change of
 * wording has to be made here too.
 */
#include "QuillmereKit/Model/CloudError.h"

#include <gtest/gtest.h>

#include "Platform/Json.h"
#include "Platform/Task.h"
#include "Platform/TransportError.h"

namespace qm {
namespace {

TEST(CloudErrorTest, MessagesAndSuggestions) {
  struct Case {
    CloudError error;
    std::string message;
    // Empty when there is no advice to give, which is not the same as an empty string.
    std::optional<std::string> suggestion;
  };
  // An HTTP error shows the server's text unchanged when there is some, as with 404. With empty
  // text, as with 502, it falls back to a sentence that contains the status code.
  const Case cases[] = {
      {CloudError::notConfigured(ProviderKind::dropbox), "Dropbox is not set up yet.",
       "This service isn't available in this version of Quillmere yet. Updating Quillmere may add it."},
      {CloudError::authorizationFailed(""), "Sign-in failed: ", std::nullopt},
      {CloudError::reauthenticationRequired(ProviderKind::googleDrive), "Your Google Drive sign-in has expired.",
       "Reconnect the account with: quillmere account add google"},
      {CloudError::reauthenticationRequired(ProviderKind::dropbox), "Your Dropbox sign-in has expired.",
       "Reconnect the account with: quillmere account add dropbox"},
      {CloudError::unsupported("No."), "No.", std::nullopt},
      {CloudError::conflict("Exists."), "Exists.", std::nullopt},
      {CloudError::invalidName("Bad name."), "Bad name.", std::nullopt},
      {CloudError::http(404, "Not Found"), "Not Found", std::nullopt},
      {CloudError::http(502, ""), "The server returned an error (502).", std::nullopt},
      {CloudError::invalidResponse("missing id"), "Unexpected response from the server. missing id", std::nullopt},
      {CloudError::authorizationCancelled(), "Sign-in was cancelled.", std::nullopt},
      {CloudError::notFound(), "The item no longer exists.", "Refresh the folder to see its current contents."},
      {CloudError::quotaExceeded(), "There isn't enough storage space in this account.", std::nullopt},
      {CloudError::rateLimited(), "The provider is limiting requests. Try again in a moment.", std::nullopt},
      {CloudError::offline(), "You're offline.", "Check your internet connection and try again."},
      {CloudError::changeTokenExpired(), "The list of changes expired and must be reloaded.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.errorDescription(), c.message);
    // what() must carry the same text as errorDescription(), so code that catches only
    // std::exception still shows the full message.
    EXPECT_STREQ(c.error.what(), c.message.c_str());
    EXPECT_EQ(c.error.recoverySuggestion(), c.suggestion) << c.message;
    // The expected value is worked out from the kind, so it is true for the two expired sign-in
    // rows and false for the others.
    EXPECT_EQ(c.error.requiresReauthentication(), c.error.kind() == CloudError::Case::reauthenticationRequired);
  }
}

// Two errors are equal only if both the kind and its details match. The same text under another
// kind, such as conflict and invalidName, still counts as different.
TEST(CloudErrorTest, Equality) {
  EXPECT_NE(CloudError::notConfigured(ProviderKind::googleDrive), CloudError::notConfigured(ProviderKind::dropbox));
  EXPECT_EQ(CloudError::offline(), CloudError::offline());
  EXPECT_EQ(CloudError::http(500, "x"), CloudError::http(500, "x"));
  EXPECT_NE(CloudError::http(500, "x"), CloudError::http(501, "x"));
  EXPECT_NE(CloudError::conflict("x"), CloudError::unsupported("x"));
  EXPECT_NE(CloudError::conflict("x"), CloudError::invalidName("x"));
}

template <class E>
std::exception_ptr ptr(E error) {
  // make_exception_ptr stores the static type E, so pass the concrete error. Through a base type
  // the derived part would be sliced off.
  return std::make_exception_ptr(std::move(error));
}

TEST(CloudErrorTest, ClassificationOfAnyError) {
  using Code = TransportError::Code;
  struct Case {
    const char* name;
    std::exception_ptr error;
    // Empty when the error neither is a CloudError nor maps to one.
    std::optional<CloudError> cloud;
    // Independent of cloud: a cancelled sign-in is a CloudError and a cancellation, while a
    // cancelled request or task is only the latter.
    bool cancellation;
    std::string message;
  };
  // Lost connections and failed host lookups become offline, but a timeout or a refused connection
  // doesn't, since neither shows that the device has no network. The expired sign-in message joins
  // description and suggestion with a space, while the offline message leaves its suggestion out.
  const Case cases[] = {
      {"conflict", ptr(CloudError::conflict("Taken")), CloudError::conflict("Taken"), false, "Taken"},
      {"offline code", ptr(TransportError(Code::notConnectedToInternet)), CloudError::offline(), false,
       "You're offline."},
      {"dns", ptr(TransportError(Code::dnsLookupFailed)), CloudError::offline(), false, "You're offline."},
      {"host", ptr(TransportError(Code::cannotFindHost)), CloudError::offline(), false, "You're offline."},
      {"lost", ptr(TransportError(Code::networkConnectionLost)), CloudError::offline(), false, "You're offline."},
      {"timeout", ptr(TransportError(Code::timedOut)), std::nullopt, false, "The request timed out."},
      {"refused", ptr(TransportError(Code::cannotConnectToHost)), std::nullopt, false,
       "Could not connect to the server."},
      {"url cancel", ptr(TransportError(Code::cancelled)), std::nullopt, true, "The request was cancelled."},
      {"task cancel", ptr(CancellationError()), std::nullopt, true, "The operation was cancelled."},
      {"sign-in cancel", ptr(CloudError::authorizationCancelled()), CloudError::authorizationCancelled(), true,
       "Sign-in was cancelled."},
      {"reauth", ptr(CloudError::reauthenticationRequired(ProviderKind::oneDrive)),
       CloudError::reauthenticationRequired(ProviderKind::oneDrive), false,
       "Your OneDrive sign-in has expired. Reconnect the account with: quillmere account add onedrive"},
      {"decoding", ptr(DecodingError("id", "The key \"id\" is missing.")), std::nullopt, false,
       "The key \"id\" is missing."},
  };
  for (const auto& c : cases) {
    // The row name is printed on failure, because an exception_ptr has no readable form.
    EXPECT_EQ(asCloudError(c.error), c.cloud) << c.name;
    EXPECT_EQ(isCancellation(c.error), c.cancellation) << c.name;
    EXPECT_EQ(userMessage(c.error), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qm
