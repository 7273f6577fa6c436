#pragma once

#include <stdexcept>
#include <string>

namespace qm {

// The transport's error, with one stable code per kind of failure (a negative number, the same in
// every log and stored diagnostic). libcurl codes map to these once, in fromCurlCode().
class TransportError : public std::runtime_error {
 public:
  enum class Code : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    httpTooManyRedirects = -1007,
    resourceUnavailable = -1008,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    userAuthenticationRequired = -1013,
    zeroByteResource = -1014,
    cannotDecodeRawData = -1015,
    cannotDecodeContentData = -1016,
    cannotParseResponse = -1017,
    internationalRoamingOff = -1018,
    dataNotAllowed = -1020,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
    clientCertificateRejected = -1205,
    cannotCreateFile = -3000,
    cannotOpenFile = -3001,
    cannotWriteToFile = -3003,
  };

  TransportError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
  explicit TransportError(Code code) : TransportError(code, defaultMessage(code)) {}

  Code code() const { return code_; }

  static std::string defaultMessage(Code code);
  // The one table from libcurl's CURLcode values to URL-loading codes.
  static Code fromCurlCode(int curlCode);
  // fromCurlCode made finer with the OS error of the failed call (CURLINFO_OS_ERRNO, 0 for none): a
  // connection that failed for want of a route (ENETUNREACH, ENETDOWN, EHOSTUNREACH) means this
  // computer is not connected, and a failed host-name lookup is a DNS failure.
  static Code fromCurlFailure(int curlCode, long osErrno);

 private:
  Code code_;
};

}  // namespace qm
