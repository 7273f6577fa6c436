/*
 * Translates libcurl results into the transport's own error codes and gives each code a default
 * English message. A failed transfer can enter through fromCurlFailure, which first settles the
 * cases that need the OS error or a finer reading, then leaves the rest to the table in
 * fromCurlCode. The functions keep no state, so the same input gives the same code every time.
 */
#include "Platform/TransportError.h"

#include <curl/curl.h>

#include <cerrno>

namespace qm {

// The switch has no default label, so a compiler can warn when a new code lacks a message. The
// unknown code, and a number outside the enum, reach the sentence after the switch.
std::string TransportError::defaultMessage(Code code) {
  switch (code) {
    case Code::cancelled: return "The request was cancelled.";
    case Code::badURL: return "The URL is not valid.";
    case Code::timedOut: return "The request timed out.";
    case Code::unsupportedURL: return "The URL is not supported.";
    case Code::cannotFindHost: return "A server with the specified hostname could not be found.";
    case Code::cannotConnectToHost: return "Could not connect to the server.";
    case Code::networkConnectionLost: return "The network connection was lost.";
    case Code::dnsLookupFailed: return "The host name could not be resolved.";
    case Code::httpTooManyRedirects: return "Too many HTTP redirects.";
    case Code::resourceUnavailable: return "The requested resource is unavailable.";
    case Code::notConnectedToInternet: return "The Internet connection appears to be offline.";
    case Code::badServerResponse: return "The server returned a bad response.";
    case Code::userAuthenticationRequired: return "Authentication is required.";
    case Code::zeroByteResource: return "The resource is empty.";
    case Code::cannotDecodeRawData:
    case Code::cannotDecodeContentData: return "The content could not be decoded.";
    case Code::cannotParseResponse: return "The response could not be parsed.";
    case Code::internationalRoamingOff: return "International roaming is off.";
    case Code::dataNotAllowed: return "Data use is not allowed.";
    case Code::dataLengthExceedsMaximum: return "The resource exceeds the maximum size.";
    case Code::secureConnectionFailed: return "A secure connection to the server could not be made.";
    case Code::serverCertificateUntrusted: return "The server's certificate is not trusted.";
    case Code::clientCertificateRejected: return "The client certificate was rejected.";
    case Code::cannotCreateFile: return "The file could not be created.";
    case Code::cannotOpenFile: return "The file could not be opened.";
    case Code::cannotWriteToFile: return "The file could not be written.";
    case Code::unknown: break;
  }
  return "An unknown network error occurred.";
}

// Takes a plain int so that the header does not need curl's own. Codes not listed, CURLE_OK among
// them, become unknown, so call it only for a transfer that failed.
TransportError::Code TransportError::fromCurlCode(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_UNSUPPORTED_PROTOCOL: return Code::unsupportedURL;
    case CURLE_URL_MALFORMAT: return Code::badURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return Code::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return Code::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return Code::timedOut;
    case CURLE_TOO_MANY_REDIRECTS: return Code::httpTooManyRedirects;
    // libcurl reports this when a callback, such as the progress callback, asks it to stop the
    // transfer.
    case CURLE_ABORTED_BY_CALLBACK: return Code::cancelled;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    // A body that ends before its announced length counts as a lost connection, like a failed send
    // or receive, not as a bad response.
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return Code::networkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_RANGE_ERROR: return Code::badServerResponse;
    case CURLE_BAD_CONTENT_ENCODING: return Code::cannotDecodeContentData;
    case CURLE_FILESIZE_EXCEEDED: return Code::dataLengthExceedsMaximum;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return Code::secureConnectionFailed;
    // These concern the server's certificate or key, while the group above covers failures to set
    // up or close TLS itself.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return Code::serverCertificateUntrusted;
    case CURLE_SSL_CERTPROBLEM: return Code::clientCertificateRejected;
    // Also what libcurl reports when the write callback accepts fewer bytes than it was given, so
    // the cause need not be a disk file.
    case CURLE_WRITE_ERROR: return Code::cannotWriteToFile;
    case CURLE_READ_ERROR: return Code::cannotOpenFile;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR: return Code::userAuthenticationRequired;
    default: return Code::unknown;
  }
}

TransportError::Code TransportError::fromCurlFailure(int curlCode, long osErrno) {
  // Overrides the table, which would give cannotFindHost. A proxy name that does not resolve is
  // not caught here and still gets that code.
  if (curlCode == CURLE_COULDNT_RESOLVE_HOST) return Code::dnsLookupFailed;
  // ENETUNREACH gives notConnectedToInternet, while ECONNREFUSED, or 0 for no OS error, falls
  // through to the table and gives cannotConnectToHost. The errno counts only together with a
  // failed connect.
  if (curlCode == CURLE_COULDNT_CONNECT && (osErrno == ENETUNREACH || osErrno == ENETDOWN || osErrno == EHOSTUNREACH)) {
    return Code::notConnectedToInternet;
  }
  return fromCurlCode(curlCode);
}

}  // namespace qm
