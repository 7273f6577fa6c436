/*
 * Checks the two mappings from libcurl results to TransportError codes: one takes the curl code
 * alone, the other also weighs the socket's errno, so the same curl code can give different
 * answers.
 */
#include "Platform/TransportError.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace qm {
namespace {

TEST(TransportErrorTest, CurlCodesMapOnce) {
  using Code = TransportError::Code;
  const std::pair<CURLcode, Code> cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, Code::cannotFindHost},
      {CURLE_COULDNT_CONNECT, Code::cannotConnectToHost},
      {CURLE_OPERATION_TIMEDOUT, Code::timedOut},
      {CURLE_ABORTED_BY_CALLBACK, Code::cancelled},
      {CURLE_PARTIAL_FILE, Code::networkConnectionLost},
      {CURLE_RECV_ERROR, Code::networkConnectionLost},
      {CURLE_SSL_CONNECT_ERROR, Code::secureConnectionFailed},
      {CURLE_PEER_FAILED_VERIFICATION, Code::serverCertificateUntrusted},
      {CURLE_UNSUPPORTED_PROTOCOL, Code::unsupportedURL},
      {CURLE_URL_MALFORMAT, Code::badURL},
      {CURLE_TOO_MANY_REDIRECTS, Code::httpTooManyRedirects},
      {CURLE_WRITE_ERROR, Code::cannotWriteToFile},
      {CURLE_OUT_OF_MEMORY, Code::unknown},
  };
  // A failed row doesn't stop the loop, so the printed curl number tells which one it was.
  for (const auto& [curl, code] : cases) EXPECT_EQ(TransportError::fromCurlCode(curl), code) << curl;
  EXPECT_STREQ(TransportError(Code::timedOut).what(), "The request timed out.");
}

TEST(TransportErrorTest, AMissingRouteOrNameLookupIsBeingOffline) {
  using Code = TransportError::Code;
  struct Case {
    CURLcode curl;
    // A long, the type in which libcurl hands out CURLINFO_OS_ERRNO.
    long osErrno;
    Code code;
  };
  // A failed connect divides by errno: ENETUNREACH gives notConnectedToInternet, while
  // ECONNREFUSED, or 0 for no errno, stays cannotConnectToHost. A connection that breaks while
  // receiving stays networkConnectionLost even with ENETDOWN. A failed name lookup gives
  // dnsLookupFailed here, but cannotFindHost through fromCurlCode.
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, ENETUNREACH, Code::notConnectedToInternet},
      {CURLE_COULDNT_CONNECT, ENETDOWN, Code::notConnectedToInternet},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, Code::notConnectedToInternet},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, Code::cannotConnectToHost},
      {CURLE_COULDNT_CONNECT, 0, Code::cannotConnectToHost},
      {CURLE_COULDNT_RESOLVE_HOST, 0, Code::dnsLookupFailed},
      {CURLE_RECV_ERROR, ENETDOWN, Code::networkConnectionLost},
  };
  for (const auto& c : cases) EXPECT_EQ(TransportError::fromCurlFailure(c.curl, c.osErrno), c.code) << c.curl << " " << c.osErrno;
}

}  // namespace
}  // namespace qm
